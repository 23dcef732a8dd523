#include "command_runner.h"

#include <QProcess>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments, std::chrono::milliseconds limit) {
    CommandResult result;
    QProcess process;
    // Not qCoro(process).start(): it waits its full time-out for a program that cannot start.
    bool started = false;
    bool failedToStart = false;
    QObject::connect(&process, &QProcess::started, &process, [&started] { started = true; });
    QObject::connect(&process, &QProcess::errorOccurred, &process, [&failedToStart](QProcess::ProcessError error) {
        failedToStart = failedToStart || error == QProcess::FailedToStart;
    });
    process.start(program, arguments);
    while (!started && !failedToStart)
        co_await qCoro(&process, &QProcess::stateChanged);
    if (!started) {
        result.startError = process.errorString();
        co_return result;
    }
    result.started = true;
    if (!co_await qCoro(process).waitForFinished(limit)) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}
