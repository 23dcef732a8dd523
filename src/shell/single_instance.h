#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

class QLocalServer;
class QLockFile;

// One running program per user. The first start holds a lock file in the per-user local data
// directory and listens on a local socket that only this user can find (inside that directory, or
// named by a random key kept there); a later start leaves its links in "pending-link.txt", wakes the
// running one through the socket, and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `directory`: the per-user local data directory (created, readable by the user only, when missing).
    explicit SingleInstance(QString directory, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the running instance and listens for later starts; false
    // when another instance holds the lock. A lock left by a crashed instance is taken over.
    bool claim();
    // For a later start: hands the links over one at a time through the pending-link file (the
    // next is written once the running instance has taken the previous) and wakes it. Returns
    // whether the running instance answered.
    QCoro::Task<bool> handOver(QStringList links);

    // Read afresh on every call: empty while the running instance has not written its key yet.
    QString serverName() const;
    QString lockPath() const;
    QString keyPath() const;
    QString pendingLinkPath() const;

    // How long a later start waits for the running instance to answer and to take a link.
    std::chrono::milliseconds answerLimit{10'000};

signals:
    // A later start asked this instance to show its window and read the pending-link file now.
    void woken();

private:
    QCoro::Task<bool> wake();
    QString socketPath() const;
    bool namedByKey() const;
    bool writeFreshKey();
    bool leftByEarlierProcessWithOurId() const;

    QString m_directory;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};
