/*
 * Accepts connections from the event loop, collects bytes per socket until a whole request is
 * there, records it and hands it to the handler together with a Reply. The handler answers either
 * with send(), or with startStream(), then chunk() as often as needed, then end(), and may keep
 * the Reply to do so later. Both ways close the connection after the answer.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

namespace test {

// A tiny HTTP/1.1 server on 127.0.0.1 whose answers the test scripts per request. Handlers may
// answer at once, later, in pieces, or never.
class ScriptedHttpServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray target; // path and query exactly as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Ignores case, takes the first match and returns an empty value when the header is
        // missing.
        QByteArray header(const QByteArray& name) const {
            for (const auto& [key, value] : headers)
                if (key.compare(name, Qt::CaseInsensitive) == 0)
                    return value;
            return {};
        }
        QByteArray path() const { return target.split('?').first(); }
    };

    // Writes one reply; `close` ends the connection after it.
    class Reply {
    public:
        explicit Reply(QTcpSocket* socket) : m_socket(socket) {}
        void send(int status, const QByteArray& body, const QByteArray& contentType = "application/json") {
            if (!m_socket)
                return;
            QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
            if (!contentType.isEmpty())
                head += "Content-Type: " + contentType + "\r\n";
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
            m_socket->write(head + body);
            // Closes only after the pending bytes are written, so the answer is not cut off.
            m_socket->disconnectFromHost();
        }
        // A body of unknown length, sent in pieces; end() closes it.
        void startStream(int status = 200, const QByteArray& contentType = "application/json") {
            if (!m_socket)
                return;
            m_socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + contentType +
                            "\r\nTransfer-Encoding: chunked\r\n\r\n");
        }
        // The size line is hexadecimal, so 26 bytes are announced as 1a. Empty data would produce
        // the same bytes as end() and finish the body early.
        void chunk(const QByteArray& data) {
            if (m_socket)
                m_socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        }
        void end() {
            if (!m_socket)
                return;
            m_socket->write("0\r\n\r\n");
            m_socket->disconnectFromHost();
        }
        bool alive() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

    private:
        // Becomes null when the socket is deleted, which turns a late answer to a departed client
        // into a no-op.
        QPointer<QTcpSocket> m_socket;
    };

    using Handler = std::function<void(const Request&, Reply)>;

    // On a system-chosen port unless one is given (a fixed port of the program's).
    explicit ScriptedHttpServer(Handler handler, quint16 port = 0) : m_handler(std::move(handler)) {
        m_server.listen(QHostAddress::LocalHost, port);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Several connections may be waiting when the signal arrives.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    // Filled before the handler runs, so it already holds the current request.
    QList<Request> requests;

private:
    void readFrom(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // The first colon splits the line, so a Host value keeps its port.
            const qsizetype colon = lines[i].indexOf(':');
            if (colon < 0)
                continue;
            request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
            if (lines[i].left(colon).trimmed().toLower() == "content-length")
                length = lines[i].mid(colon + 1).trimmed().toLongLong();
        }
        // The four bytes are the blank line: with end at 100 and a length of 20, this waits for
        // 124 bytes. Until then only the buffer is kept, and the headers are parsed again on the
        // next read.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        // buffer refers into this map, so the body has to be copied out first.
        m_buffers.remove(socket);
        requests.append(request);
        m_handler(request, Reply(socket));
    }

    QTcpServer m_server;
    Handler m_handler;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

} // namespace test
