#pragma once

#include "core_config.h"
#include "socket_wait.h"

#include <QDateTime>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <set>

struct DialResult {
    SocketPtr socket;
    QString error;
    QStringList chain; // from the routed outbound down to the one that carries the bytes
};

struct ProbeResult {
    int delay = 0; // above 0 when the probe passed
    bool timedOut = false;
    QString error;
};

// All outbounds of the document: group state, connecting through an outbound, URL tests.
class Outbounds : public QObject {
    Q_OBJECT
public:
    explicit Outbounds(const CoreConfig& config, QObject* parent = nullptr);

    // Starts the URL-test groups: a first round at once, then one every interval.
    void start();

    bool contains(const QString& tag) const { return m_config.outbound(tag) != nullptr; }
    QStringList chainOf(const QString& tag) const;
    QString typeOf(const QString& tag) const;

    QCoro::Task<DialResult> dial(QString tag, QString host, quint16 port, std::chrono::milliseconds limit);
    // Requests `url` through the outbound and records the delay in its history (0 for a failure).
    QCoro::Task<ProbeResult> probe(QString tag, QUrl url, std::chrono::milliseconds limit);

    enum class Selection { Done, UnknownGroup, NotSelector, UnknownMember };
    Selection select(const QString& group, const QString& member);

    nlohmann::ordered_json proxyJson(const QString& tag) const;
    nlohmann::ordered_json proxiesJson() const;

signals:
    // A group now uses another member; `interrupt` when its connections should be closed.
    void memberChanged(const QString& group, bool interrupt);

private:
    struct HistoryEntry {
        QDateTime time;
        int delay = 0;
    };

    QCoro::Task<DialResult> dialLeaf(QString tag, QString host, quint16 port,
                                     std::chrono::milliseconds limit);
    QCoro::Task<ProbeResult> probeLeaf(QString tag, QUrl url, std::chrono::milliseconds limit);
    QCoro::Task<> checkGroup(QString tag);
    void record(const QString& tag, int delay);

    const CoreConfig& m_config;
    std::map<QString, QString> m_now;
    std::map<QString, std::deque<HistoryEntry>> m_history;
    std::set<QString> m_checking;
};
