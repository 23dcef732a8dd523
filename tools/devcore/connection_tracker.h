#pragma once

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

struct TrackedConnection {
    QString inboundType, inboundTag;
    QString sourceIp;
    quint16 sourcePort = 0;
    QString host; // the requested domain, empty for an address
    QString destinationIp;
    quint16 destinationPort = 0;
    QStringList chain; // routed outbound first
    QString rule;
    QDateTime start;
    qint64 upload = 0, download = 0;
    std::function<void()> close;
};

// Open connections and byte counts for /connections and the per-second /traffic samples.
class ConnectionTracker : public QObject {
    Q_OBJECT
public:
    explicit ConnectionTracker(QObject* parent = nullptr);

    QString add(TrackedConnection connection);
    void remove(const QString& id);
    void count(const QString& id, qint64 up, qint64 down);

    // Closes every open connection for which `which` holds; returns how many.
    int closeWhere(const std::function<bool(const TrackedConnection&)>& which);
    bool closeOne(const QString& id);

    nlohmann::ordered_json json() const;

signals:
    // Bytes that went up and down during the last second.
    void sampled(qint64 up, qint64 down);
    void ticked();

private:
    std::map<QString, TrackedConnection> m_open;
    std::vector<QString> m_order;
    qint64 m_uploadTotal = 0, m_downloadTotal = 0;
    qint64 m_upSinceTick = 0, m_downSinceTick = 0;
    QTimer m_timer;
};
