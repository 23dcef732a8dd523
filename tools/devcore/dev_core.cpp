/*
 * Wires the parts of one core together and starts them in order: signals, cache check, proxy
 * listeners, control API, then the group checks. The first failure ends the start with its text.
 * While running, it closes tracked connections whose group switched or whose simulated server
 * became blocked.
 */
#include "dev_core.h"

#include "conditions.h"
#include "core_log.h"

// m_outbounds is built from the member, since the parameter has been moved from; this needs
// m_config declared before it.
DevCore::DevCore(CoreConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_outbounds(m_config) {}

QString DevCore::start() {
    connect(&m_outbounds, &Outbounds::memberChanged, this, [this](const QString& group, bool interrupt) {
        if (!interrupt)
            return;
        // A chain lists the groups passed and the final outbound, so a switch in a nested group
        // also matches: a change of "auto" closes a connection with the chain select, auto,
        // node-a.
        const int closed = m_tracker.closeWhere(
            [&group](const TrackedConnection& connection) { return connection.chain.contains(group); });
        if (closed)
            CoreLog::instance().info(
                QStringLiteral("outbound/%1: interrupted %2 connections").arg(group).arg(closed));
    });
    connect(&m_tracker, &ConnectionTracker::ticked, this, &DevCore::closeBlockedConnections);

    if (const QString error = m_outbounds.cacheError(); !error.isEmpty())
        return QStringLiteral("initialize cache-file: %1").arg(error);
    const CoreServices services{m_config, m_outbounds, m_tracker};
    for (const InboundConfig& inbound : m_config.inbounds) {
        if (inbound.type == QLatin1String("tun"))
            continue;
        auto proxy = std::make_unique<ProxyInbound>(inbound, services);
        const QString error = proxy->listen();
        if (!error.isEmpty())
            return QStringLiteral("start service: start inbound/%1[%2]: %3")
                .arg(inbound.type, inbound.tag, error);
        m_inbounds.push_back(std::move(proxy));
    }
    if (m_config.controllerEnabled) {
        m_api = std::make_unique<ControlApi>(m_config, m_outbounds, m_tracker);
        const QString error = m_api->listen();
        if (!error.isEmpty())
            return QStringLiteral("start service: start clash-api: %1").arg(error);
    }
    // Started last, so a core that fails to bind a port never begins measuring.
    m_outbounds.start();
    return {};
}

void DevCore::closeBlockedConnections() {
    // A simulated server that the conditions now block stops carrying its open connections too.
    std::map<QString, bool> blocked;
    m_tracker.closeWhere([&](const TrackedConnection& connection) {
        const QString leaf = connection.chain.value(connection.chain.size() - 1);
        const OutboundConfig* outbound = m_config.outbound(leaf);
        if (!outbound || !outbound->isSimulated())
            return false;
        // Each leaf is looked up once per pass, so its connections all get the same verdict.
        auto it = blocked.find(leaf);
        if (it == blocked.end())
            it = blocked.emplace(leaf, conditionFor(leaf).blocked).first;
        return it->second;
    });
}
