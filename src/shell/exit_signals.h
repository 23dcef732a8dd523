#pragma once

#include <QObject>

class QSocketNotifier;

// Turns the system's requests to end the program into one signal on the event loop: SIGTERM,
// SIGINT and SIGHUP on Linux; console close, log-off and shutdown and the end-of-session
// messages on Windows. Only one object may exist at a time.
class ExitSignals : public QObject {
    Q_OBJECT
public:
    explicit ExitSignals(QObject* parent = nullptr);
    ~ExitSignals() override;

    // Windows only: called once the exit sequence is done, so an end of session that waits for
    // it may go on. Does nothing elsewhere.
    void exitDone();

signals:
    // Emitted on the event loop for every request; the receiver ignores repeats.
    void exitRequested();

private:
    QSocketNotifier* m_notifier = nullptr;
};
