#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotask.h>

struct CommandResult {
    bool started = false; // false when the program could not be started at all
    int exitCode = -1;    // -1 when it crashed or was killed at the time limit
    QByteArray standardOutput;
    QByteArray standardError;
    QString startError;
};

class QProcess;

// Starts `process` (program and arguments already set) and returns whether it started; a program
// that cannot start is reported at once instead of after a time-out.
QCoro::Task<bool> startProcess(QProcess& process);

// startProcess for a console core: on Windows in a process group of its own, so that
// stopProcess can ask it to end the way console programs understand (CTRL_BREAK).
QCoro::Task<bool> startConsoleProcess(QProcess& process);

// Asks `process` to end (CTRL_BREAK to a console core's group on Windows, else the usual
// termination request) and waits up to `grace` for its exit; then kills it.
QCoro::Task<> stopProcess(QProcess& process, std::chrono::milliseconds grace);

// The exit code of a child that has ended, also after a crash where the system gives one.
int childExitCode(const QProcess& process);

// Runs a program to completion without blocking the event loop and collects its output.
// A program still running after `limit` is killed.
QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
