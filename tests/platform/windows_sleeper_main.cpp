// A stand-in process for the Windows tests: "--sleep" waits a minute; "--parent" starts a sleeping
// child the way the program starts its cores (joined to the program's job), prints the child's
// process id and waits a minute too.
#include "platform/child_lifetime.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("--parent")) {
        QProcess child;
        endWithThisProgram(child);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--sleep")});
        if (!child.waitForStarted(10000))
            return 2;
        std::printf("%lld\n", static_cast<long long>(child.processId()));
        std::fflush(stdout);
        QThread::sleep(60);
        child.kill();
        return 0;
    }
    QThread::sleep(60);
    return 0;
}
