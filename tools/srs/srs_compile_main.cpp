// srs-compile <source.json> <out.srs>: compiles a rule-set source document into the core's
// binary form and checks the result by decoding it again.
#include "srs_codec.h"
#include "srs_source.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <cstdio>
#include <exception>

// Parses, encodes and decodes wholly in memory and opens the output only once the bytes have read
// back, exiting with 2 for wrong usage, 1 for a failed step and 0 once the file is committed.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: srs-compile <source.json> <out.srs>\n");
        return 2;
    }
    const auto fail = [&](const QString& text) {
        std::fprintf(stderr, "srs-compile: %s\n", qPrintable(text));
        return 1;
    };
    QFile source(args[1]);
    if (!source.open(QIODevice::ReadOnly))
        return fail(args[1] + ": " + source.errorString());
    QByteArray compiled;
    try {
        compiled = encodeRuleSet(ruleSetFromSource(source.readAll()));
    } catch (const std::exception& failure) {
        return fail(args[1] + ": " + QString::fromUtf8(failure.what()));
    }
    QString error;
    if (!decodeRuleSet(compiled, &error))
        return fail(QStringLiteral("the compiled rule set does not read back: ") + error);
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a short
    // write or a failed commit leaves an earlier output file as it was.
    QSaveFile out(args[2]);
    if (!out.open(QIODevice::WriteOnly) || out.write(compiled) != compiled.size() || !out.commit())
        return fail(args[2] + ": " + out.errorString());
    return 0;
}
