#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <qcoro/qcorotask.h>

class Platform;
class QProcess;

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
    // config's folder. Returns once the child has started, not when the core is ready.
    QCoro::Task<> start(QString configPath);
    // Ends the child: a termination request, then a kill after the grace period.
    QCoro::Task<> stop();
    bool isRunning() const { return m_child != nullptr; }
    QString executable() const { return m_executable; }

signals:
    void event(const QString& text);

private:
    Platform& m_platform;
    QString m_executable;
    std::chrono::milliseconds m_stopGrace;
    QProcess* m_child = nullptr;
    bool m_stopping = false;
};
