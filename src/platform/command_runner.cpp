#include "command_runner.h"

#include <QProcess>
#include <qcoro/qcoroprocess.h>
#include "common/wait_until.h"

QCoro::Task<bool> startProcess(QProcess& process) {
    bool started = false;
    bool failed = false;
    const auto onStarted = QObject::connect(&process, &QProcess::started, &process, [&started] { started = true; });
    const auto onError = QObject::connect(&process, &QProcess::errorOccurred, &process,
                                          [&failed](QProcess::ProcessError e) { failed = failed || e == QProcess::FailedToStart; });
    process.start();
    co_await waitUntil([&] { return started || failed; });
    QObject::disconnect(onStarted);
    QObject::disconnect(onError);
    co_return started;
}

QCoro::Task<> stopProcess(QProcess& process, std::chrono::milliseconds grace) {
    if (process.state() == QProcess::NotRunning)
        co_return;
    process.terminate();
    const bool exited = co_await qCoro(process).waitForFinished(grace);
    if (!exited) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
    }
}

QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments, std::chrono::milliseconds limit) {
    CommandResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    const bool started = co_await startProcess(process);
    if (!started) {
        result.startError = process.errorString();
        co_return result;
    }
    result.started = true;
    const bool finished = co_await qCoro(process).waitForFinished(limit);
    if (!finished) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}
