#pragma once

#include "common/user_error.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

class Platform;
class QProcess;

// Thrown by a start that a stop or a newer start overtook: nothing it started is left running.
class StartSuperseded : public UserError {
public:
    StartSuperseded() : UserError(QStringLiteral("Подключение прервано")) {}
};

// How a child ended on its own: its exit code and its trimmed error output.
struct CoreExit {
    int code = 0;
    QString errorOutput;
};

// Starts, watches and stops the main core as a child process. A child that ends without being
// asked to is reported as "crashed:<code>:<trimmed error output>" on `event`.
class CoreProcess : public QObject {
    Q_OBJECT
public:
    // `executable` is the full path of the core; leftovers of its file name are killed first.
    CoreProcess(Platform& platform, QString executable,
                std::chrono::milliseconds stopGrace = std::chrono::seconds(3));
    ~CoreProcess() override;

    // Stops a running child, ends leftovers, then starts "run -c <config> --disable-color" in the
    // config's folder. Returns once the child has started, not when the core is ready. A stop
    // or another start while this one waits ends it with StartSuperseded, without a child.
    QCoro::Task<> start(QString configPath);
    // Ends the child: a termination request, then a kill after the grace period.
    QCoro::Task<> stop();
    bool isRunning() const { return m_child != nullptr || m_adopted; }
    // Takes over a core this object did not start (left by an earlier run of the program): it
    // counts as running until stopped, and stopping it ends every process of the core's name.
    void adoptLeftover() { m_adopted = true; }
    // The child of the latest start, when it has ended without being asked to.
    const std::optional<CoreExit>& unexpectedExit() const { return m_exit; }
    QString executable() const { return m_executable; }

signals:
    void event(const QString& text);

private:
    Platform& m_platform;
    QString m_executable;
    std::chrono::milliseconds m_stopGrace;
    QProcess* m_child = nullptr;
    bool m_stopping = false;
    // Moves on with every stop: a start that sees it move was overtaken.
    quint64 m_epoch = 0;
    bool m_adopted = false;
    std::optional<CoreExit> m_exit;
};
