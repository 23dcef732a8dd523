#pragma once

#include "connection_tracker.h"
#include "control_api.h"
#include "core_config.h"
#include "outbounds.h"
#include "proxy_inbound.h"

#include <memory>
#include <vector>

// One running core: inbounds, outbounds, connection tracking and the control API of a document.
class DevCore : public QObject {
    Q_OBJECT
public:
    explicit DevCore(CoreConfig config, QObject* parent = nullptr);
    // Listens everywhere the document says; returns the failure text, or an empty string.
    QString start();

private:
    void closeBlockedConnections();

    CoreConfig m_config;
    ConnectionTracker m_tracker;
    Outbounds m_outbounds;
    std::vector<std::unique_ptr<ProxyInbound>> m_inbounds;
    std::unique_ptr<ControlApi> m_api;
};
