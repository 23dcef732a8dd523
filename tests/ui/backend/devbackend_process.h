#pragma once

#include "support/await.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <gtest/gtest.h>

namespace test {

// Starts devbackend (`program`) on the state `state`, written to `stateFile`, and returns the base
// address it listens on; empty, with the test failed, when it did not come up.
inline QString startDevbackend(QProcess& backend, const QString& program, const QString& stateFile,
                               const QByteArray& state) {
    QFile file(stateFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(state) != state.size()) {
        ADD_FAILURE() << "cannot write " << stateFile.toStdString();
        return {};
    }
    file.close();
    backend.start(program, {QStringLiteral("--state"), stateFile});
    if (!runUntil([&] { return backend.canReadLine(); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "devbackend did not start: " << backend.readAllStandardError().data();
        return {};
    }
    const QByteArray line = backend.readLine().trimmed();
    if (!line.startsWith("listening ")) {
        ADD_FAILURE() << line.data();
        return {};
    }
    return QString::fromUtf8(line.mid(10));
}

} // namespace test
