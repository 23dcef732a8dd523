/*
 * Keeps the open connections and counts their bytes in three ways: in total, since the last tick
 * and per connection. add() returns the id that count(), remove() and closeOne() take, and a
 * one-second timer reports the tick counters and resets them. m_open finds entries by id and
 * m_order keeps the same ids in order of arrival, so both must change together.
 */
#include "connection_tracker.h"

#include <QUuid>

using nlohmann::ordered_json;

ConnectionTracker::ConnectionTracker(QObject* parent) : QObject(parent) {
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Copied and zeroed before the signal, so bytes counted by a slot while it runs go into
        // the next sample instead of being lost.
        const qint64 up = m_upSinceTick, down = m_downSinceTick;
        m_upSinceTick = m_downSinceTick = 0;
        emit sampled(up, down);
        emit ticked();
    });
    m_timer.start();
}

QString ConnectionTracker::add(TrackedConnection connection) {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    connection.start = QDateTime::currentDateTimeUtc();
    m_open.emplace(id, std::move(connection));
    m_order.push_back(id);
    return id;
}

void ConnectionTracker::remove(const QString& id) {
    m_open.erase(id);
    std::erase(m_order, id);
}

void ConnectionTracker::count(const QString& id, qint64 up, qint64 down) {
    // Totals and tick counters grow even when the id is no longer open, so bytes reported after
    // remove() still count.
    m_uploadTotal += up;
    m_downloadTotal += down;
    m_upSinceTick += up;
    m_downSinceTick += down;
    if (auto it = m_open.find(id); it != m_open.end()) {
        it->second.upload += up;
        it->second.download += down;
    }
}

// Entries without a close callback are skipped and not counted. Nothing is erased here; an entry
// stays listed until remove() is called for it.
int ConnectionTracker::closeWhere(const std::function<bool(const TrackedConnection&)>& which) {
    std::vector<std::function<void()>> closers;
    for (const auto& [id, connection] : m_open)
        if (which(connection) && connection.close)
            closers.push_back(connection.close);
    // Closing may remove entries, so collect first.
    for (auto& close : closers)
        close();
    return int(closers.size());
}

bool ConnectionTracker::closeOne(const QString& id) {
    auto it = m_open.find(id);
    if (it == m_open.end())
        return false;
    // Run from a copy: if the callback leads to remove(), the entry and its own std::function are
    // destroyed while the call is still running.
    auto close = it->second.close;
    if (close)
        close();
    return true;
}

ordered_json ConnectionTracker::json() const {
    ordered_json list = ordered_json::array();
    for (const QString& id : m_order) {
        // at() throws for an id that is in m_order but not in m_open.
        const TrackedConnection& c = m_open.at(id);
        ordered_json chains = ordered_json::array();
        // Stored with the routed outbound first, sent in reverse: [select, auto, node] becomes
        // ["node", "auto", "select"].
        for (auto it = c.chain.crbegin(); it != c.chain.crend(); ++it)
            chains.push_back(it->toStdString());
        list.push_back(
            ordered_json{{"id", id.toStdString()},
                         {"metadata",
                          {{"network", "tcp"},
                           {"type", (c.inboundType + QLatin1Char('/') + c.inboundTag).toStdString()},
                           {"sourceIP", c.sourceIp.toStdString()},
                           {"destinationIP", c.destinationIp.toStdString()},
                           {"sourcePort", QString::number(c.sourcePort).toStdString()},
                           {"destinationPort", QString::number(c.destinationPort).toStdString()},
                           {"host", c.host.toStdString()},
                           {"dnsMode", "normal"},
                           {"processPath", ""}}},
                         {"upload", c.upload},
                         {"download", c.download},
                         {"start", c.start.toString(Qt::ISODateWithMs).toStdString()},
                         {"chains", chains},
                         {"rule", c.rule.toStdString()},
                         {"rulePayload", ""}});
    }
    return ordered_json{{"downloadTotal", m_downloadTotal},
                        {"uploadTotal", m_uploadTotal},
                        {"connections", list},
                        {"memory", 0}};
}
