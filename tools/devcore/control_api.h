/*
 * Declares a control server in two parts: ControlApi holds a listening QTcpServer with references
 * to the configuration, outbounds and connection tracker, and ApiConnection serves one socket. A
 * connection keeps a ControlApi reference, through whose accessors it can reach that shared state.
 */
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>
#include <qcoro/qcorotask.h>

class ConnectionTracker;
class Outbounds;
struct CoreConfig;

// The clash-style control API on `external_controller`, with the bearer secret checked.
class ControlApi : public QObject {
    Q_OBJECT
public:
    ControlApi(const CoreConfig& config, Outbounds& outbounds, ConnectionTracker& tracker,
               QObject* parent = nullptr);
    QString listen();
    quint16 port() const { return m_server.serverPort(); }

    const CoreConfig& config() const { return m_config; }
    Outbounds& outbounds() { return m_outbounds; }
    ConnectionTracker& tracker() { return m_tracker; }

private:
    // References, not copies: the caller keeps ownership, and all three objects must outlive this
    // one.
    const CoreConfig& m_config;
    Outbounds& m_outbounds;
    ConnectionTracker& m_tracker;
    QTcpServer m_server;
};

// One client connection of the control API: requests one after another, or an endless /traffic body.
class ApiConnection : public QObject {
    Q_OBJECT
public:
    ApiConnection(QTcpSocket* socket, ControlApi& api);

private:
    struct Request {
        QByteArray method, path, query, body;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray header(const char* name) const;
    };

    void readRequests();
    void handle(const Request& request);
    void respond(int status, const QByteArray& body);
    void respondJson(int status, const std::string& json) {
        respond(status, QByteArray::fromStdString(json));
    }
    void startTraffic();
    // Static, with a QPointer in place of `this`: the pointer turns null if the connection is
    // deleted while the coroutine is suspended, so it needs testing after each wait.
    static QCoro::Task<> answerDelay(QPointer<ApiConnection> self, Outbounds* outbounds, QString name,
                                     QUrl url, int timeoutMs);

    QTcpSocket* m_socket;
    ControlApi& m_api;
    QByteArray m_buffer;
    bool m_busy = false;
    bool m_closeAfter = false;
    bool m_streaming = false;
};
