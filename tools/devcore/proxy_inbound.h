#pragma once

#include "core_config.h"
#include "outbounds.h"

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <qcoro/qcorotask.h>

class ConnectionTracker;

struct CoreServices {
    const CoreConfig& config;
    Outbounds& outbounds;
    ConnectionTracker& tracker;
};

// A "mixed" (or "socks"/"http") inbound: HTTP CONNECT and plain-HTTP proxy plus SOCKS5 on one port.
class ProxyInbound : public QObject {
    Q_OBJECT
public:
    ProxyInbound(const InboundConfig& config, CoreServices services, QObject* parent = nullptr);
    // Returns the error text the core prints when it cannot listen, or an empty string.
    QString listen();
    quint16 port() const { return m_server.serverPort(); }

private:
    void accept();

    const InboundConfig& m_config;
    CoreServices m_services;
    QTcpServer m_server;
};

// One accepted client connection: the handshake, then bytes relayed both ways.
class ProxySession : public QObject {
    Q_OBJECT
public:
    ProxySession(QTcpSocket* client, const InboundConfig& inbound, CoreServices services);
    QCoro::Task<> run();
    void abort();

private:
    QCoro::Task<> serveSocks();
    QCoro::Task<> serveHttp();
    QCoro::Task<DialResult> open(QString host, quint16 port);
    void startRelay();
    void pump();
    void finish();

    QTcpSocket* m_client;
    QTcpSocket* m_upstream = nullptr;
    const InboundConfig& m_inbound;
    CoreServices m_services;
    QString m_trackId;
    bool m_finished = false;
    bool m_relaying = false;
};
