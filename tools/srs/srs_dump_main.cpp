// srs-dump <file.srs>: prints a compiled rule set as a source document.
#include "srs_codec.h"
#include "srs_source.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

// Decodes the whole file before printing, so when it cannot be opened or decoded standard output
// stays empty and the reason goes to standard error, with exit code 1, or 2 for wrong usage.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: srs-dump <file.srs>\n");
        return 2;
    }
    QFile file(args[1]);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "srs-dump: %s: %s\n", qPrintable(args[1]), qPrintable(file.errorString()));
        return 1;
    }
    QString error;
    const auto set = decodeRuleSet(file.readAll(), &error);
    if (!set) {
        std::fprintf(stderr, "srs-dump: %s: %s\n", qPrintable(args[1]), qPrintable(error));
        return 1;
    }
    const QByteArray text = ruleSetToSource(*set);
    // Written by length, as raw bytes; the text already ends in a newline.
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return 0;
}
