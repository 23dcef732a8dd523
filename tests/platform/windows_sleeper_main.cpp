// A stand-in process for the Windows tests: "--sleep" waits a minute; "--parent" starts a sleeping
// child the way the program starts its cores (joined to the program's job), prints the child's
// process id and waits a minute too; "--claim <folder>" is a running program's single-instance
// side: prints "claimed" (or "taken"), then "woken <link>" for each later start's link.
#include "platform/child_lifetime.h"
#include "shell/single_instance.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("--claim")) {
        SingleInstance instance(app.arguments().value(2));
        if (!instance.claim()) {
            std::printf("taken\n");
            return 3;
        }
        QObject::connect(&instance, &SingleInstance::woken, [&instance] {
            QFile pending(instance.pendingLinkPath());
            const QByteArray link = pending.open(QIODevice::ReadOnly) ? pending.readAll() : QByteArray();
            pending.close();
            pending.remove();
            std::printf("woken %s\n", link.constData());
            std::fflush(stdout);
        });
        std::printf("claimed\n");
        std::fflush(stdout);
        QTimer::singleShot(60000, &app, &QCoreApplication::quit);
        return app.exec();
    }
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
