/*
 * Starts, stops and runs child processes as coroutines that leave the event loop free while they
 * wait. startConsoleProcess marks its child with a property on Windows, and stopProcess reads that
 * mark to choose a console break over terminate(). runCommand is for short commands: it starts,
 * waits and collects the output in one call.
 */
#include "command_runner.h"

#include "common/wait_until.h"
#include "windows_parsers.h"

#include <QProcess>
#include <QVariant>
#include <qcoro/qcoroprocess.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

#ifdef Q_OS_WIN
constexpr bool kOnWindows = true;

// This program never reacts to console events itself (it is a window program).
BOOL WINAPI ignoreConsoleBreak(DWORD event) {
    // TRUE counts the event as handled; passed on, the default handler would end this program.
    return event == CTRL_BREAK_EVENT || event == CTRL_C_EVENT;
}

// A window program has no console: borrow the child's for the moment of the signal. The event
// goes to the child's process group only.
bool sendCtrlBreak(qint64 pid) {
    // A process can be attached to one console only, so AttachConsole would fail while another is
    // held.
    FreeConsole();
    if (!AttachConsole(DWORD(pid)))
        return false;
    SetConsoleCtrlHandler(ignoreConsoleBreak, TRUE);
    // The call takes a process group id, which equals the pid only for a child that leads its own
    // group.
    const BOOL sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(pid));
    FreeConsole();
    return sent != 0;
}
#else
constexpr bool kOnWindows = false;
#endif

} // namespace

QCoro::Task<bool> startProcess(QProcess& process) {
    bool started = false;
    bool failed = false;
    // Connected before start(), which may report a failure before it returns.
    const auto onStarted =
        QObject::connect(&process, &QProcess::started, &process, [&started] { started = true; });
    const auto onError =
        QObject::connect(&process, &QProcess::errorOccurred, &process, [&failed](QProcess::ProcessError e) {
            // Other errors, such as a crash soon after the start, do not count as a failed start.
            failed = failed || e == QProcess::FailedToStart;
        });
    process.start();
    co_await waitUntil([&] { return started || failed; });
    // The process lives on after this frame, and a later signal would write to locals that no
    // longer exist.
    QObject::disconnect(onStarted);
    QObject::disconnect(onError);
    co_return started;
}

QCoro::Task<bool> startConsoleProcess(QProcess& process) {
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
        arguments->flags = windows::consoleChildCreationFlags(arguments->flags);
    });
    // Read by stopProcess; without it the child only gets terminate().
    process.setProperty("torvexConsoleGroup", true);
#endif
    co_return co_await startProcess(process);
}

int childExitCode(const QProcess& process) {
    return windows::reportedExitCode(process.exitCode(), process.exitStatus() == QProcess::CrashExit,
                                     kOnWindows);
}

QCoro::Task<> stopProcess(QProcess& process, std::chrono::milliseconds grace) {
    if (process.state() == QProcess::NotRunning)
        co_return;
#ifdef Q_OS_WIN
    // terminate() posts WM_CLOSE, which console programs never see.
    if (!process.property("torvexConsoleGroup").toBool() || !sendCtrlBreak(process.processId()))
        process.terminate();
#else
    process.terminate();
#endif
    const bool exited = co_await qCoro(process).waitForFinished(grace);
    if (!exited) {
        process.kill();
        // This wait is bounded too: with a grace of 3 seconds a stop takes about 8 at most.
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
    }
}

// Program and arguments are taken by value, so the frame keeps its own copies while suspended.
QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments,
                                      std::chrono::milliseconds limit) {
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
    // The limit counts from the successful start; time spent starting is not included.
    const bool finished = co_await qCoro(process).waitForFinished(limit);
    if (!finished) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
    }
    // A child that crashed or was killed at the limit gives -1 with `started` still true, and what
    // it had written until then is kept below.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}
