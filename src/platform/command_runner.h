#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotask.h>

struct CommandResult {
    bool started = false;  // false when the program could not be started at all
    int exitCode = -1;     // -1 when it crashed or was killed at the time limit
    QByteArray standardOutput;
    QByteArray standardError;
    QString startError;
};

// Runs a program to completion without blocking the event loop and collects its output.
// A program still running after `limit` is killed.
QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
