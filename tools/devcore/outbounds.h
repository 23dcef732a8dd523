#pragma once

#include "cache_file.h"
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
// Delay history and group choices follow sing-box: one entry per outbound, stored under the
// name a group uses now (protocol/group RealTag), deleted when a test fails; a URL-test group has
// no member until its first check; a selector starts on its stored choice, then on "default".
class Outbounds : public QObject {
    Q_OBJECT
public:
    explicit Outbounds(const CoreConfig& config, QObject* parent = nullptr);

    // Starts the URL-test groups: a first round at once, then one every interval.
    void start();

    // Why the cache file could not be opened, or empty.
    QString cacheError() const { return m_cache.openError(); }

    bool contains(const QString& tag) const { return m_config.outbound(tag) != nullptr; }
    QStringList chainOf(const QString& tag) const;
    QString typeOf(const QString& tag) const;

    // `tls`: the socket handed back can start TLS on the connection to the target (a probe).
    QCoro::Task<DialResult> dial(QString tag, QString host, quint16 port, std::chrono::milliseconds limit,
                                 bool tls = false);
    // The control API's delay test: requests `url` through the outbound, then keeps the delay as
    // the history of the name it tested (a group's current member), or deletes that history when
    // the test failed.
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

    QCoro::Task<DialResult> dialLeaf(QString tag, QString host, quint16 port, std::chrono::milliseconds limit,
                                     bool tls = false);
    QCoro::Task<ProbeResult> measure(QString tag, QUrl url, std::chrono::milliseconds limit);
    QCoro::Task<ProbeResult> probeLeaf(QString tag, QUrl url, std::chrono::milliseconds limit);
    QCoro::Task<> checkGroup(QString tag);
    // The member a group routes through: its choice, or for a URL-test group before its first
    // check the member its selection would take.
    QString memberInUse(const QString& group) const;
    // A group's current member (one level), or the tag itself.
    QString realTag(const QString& tag) const;
    // The URL-test group's pick by history; `measured` false when no member has any.
    QString pickByHistory(const OutboundConfig& group, bool* measured) const;
    void keep(const QString& name, const ProbeResult& result);

    const CoreConfig& m_config;
    CacheFile m_cache;
    std::map<QString, QString> m_now;
    std::map<QString, HistoryEntry> m_history;
    std::set<QString> m_checking;
};
