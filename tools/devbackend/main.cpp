// devbackend: a stand-in for the provider's account service, VPN backend, subscription host,
// rule files and update site, for tests and the demo. Plain HTTP on 127.0.0.1 only.
#include "dev_backend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in for the TORVEX provider's services"));
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("state"), QStringLiteral("State document (JSON)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free one)."),
                      QStringLiteral("port"), QStringLiteral("0")});
    parser.process(app);
    if (!parser.isSet(QStringLiteral("state"))) {
        std::fprintf(stderr, "devbackend: --state <file> is required\n");
        return 2;
    }
    DevBackend backend(parser.value(QStringLiteral("state")));
    QString problem;
    if (!backend.load(&problem)) {
        std::fprintf(stderr, "devbackend: %s\n", qPrintable(problem));
        return 1;
    }
    const quint16 port = backend.listenLocal(quint16(parser.value(QStringLiteral("port")).toUInt()));
    if (port == 0) {
        std::fprintf(stderr, "devbackend: cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value("port")));
        return 1;
    }
    // The first line tells starters where to reach it.
    std::printf("listening %s\n", qPrintable(backend.base()));
    std::fflush(stdout);
    return app.exec();
}
