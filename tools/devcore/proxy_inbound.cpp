/*
 * Accepts TCP clients on one listening address and carries each client's SOCKS5 or HTTP proxy
 * request to its target through a routed outbound. Each accepted socket gets its own session,
 * whose coroutine picks the protocol from the first byte, reads the handshake and calls open() to
 * route, dial and register the connection. On success the session takes over the upstream socket,
 * and startRelay() hands control to pump(), which socket signals drive from then on. Every ending
 * goes through finish(), which drops the tracker entry and schedules the session's deletion. The
 * upstream must be set before the relay starts, because pump() uses it without a null check.
 */
#include "proxy_inbound.h"

#include "connection_tracker.h"
#include "core_log.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

using namespace std::chrono_literals;

namespace {

// Applies to each wait or read separately, so a handshake made of several reads can take longer
// than this in total.
constexpr auto kHandshakeLimit = 30s;
constexpr auto kDialLimit = 10s;
// Bytes that may be queued on a socket before pump() stops feeding it: 1 << 20 is 1,048,576.
constexpr qint64 kMaxBuffered = 1 << 20;

// Log prefix: type "socks" with tag "in" gives "inbound/socks[in]".
QString label(const InboundConfig& inbound) {
    return QStringLiteral("inbound/%1[%2]").arg(inbound.type, inbound.tag);
}

// Builds a reply without a body. Each line in extraHeaders must end in CRLF, since Content-Length
// is appended directly after it.
QByteArray httpError(int code, const char* reason, const QByteArray& extraHeaders = {}) {
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\n" + extraHeaders +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace

ProxyInbound::ProxyInbound(const InboundConfig& config, CoreServices services, QObject* parent)
    : QObject(parent), m_config(config), m_services(services) {
    connect(&m_server, &QTcpServer::newConnection, this, &ProxyInbound::accept);
}

// Returns an empty string on success, otherwise the text of the error.
QString ProxyInbound::listen() {
    QHostAddress address(m_config.listen);
    // In Qt, Any listens on IPv4 and IPv6 together, while the address parsed from "::" would cover
    // IPv6 only.
    if (m_config.listen == QLatin1String("::"))
        address = QHostAddress::Any;
    const QString where = hostPort(m_config.listen, quint16(m_config.listenPort));
    if (address.isNull())
        return QStringLiteral("listen tcp %1: invalid listen address").arg(where);
    if (!m_server.listen(address, quint16(m_config.listenPort))) {
        const QString reason = m_server.serverError() == QAbstractSocket::AddressInUseError
                                   ? QStringLiteral("bind: address already in use")
                                   : m_server.errorString();
        return QStringLiteral("listen tcp %1: %2").arg(where, reason);
    }
    // The port comes from the server rather than the config, so a configured port of 0 is logged
    // as the one the system assigned.
    CoreLog::instance().info(QStringLiteral("%1: tcp server started at %2")
                                 .arg(label(m_config), hostPort(m_config.listen, m_server.serverPort())));
    return {};
}

void ProxyInbound::accept() {
    // One newConnection signal may stand for several waiting clients, so the queue is drained.
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        CoreLog::instance().info(
            QStringLiteral("%1: inbound connection from %2")
                .arg(label(m_config), hostPort(client->peerAddress().toString(), client->peerPort())));
        auto* session = new ProxySession(client, m_config, m_services);
        session->run(); // runs to its end by itself; the session deletes itself when done
    }
}

ProxySession::ProxySession(QTcpSocket* client, const InboundConfig& inbound, CoreServices services)
    : m_client(client), m_inbound(inbound), m_services(services) {
    // Qt makes an accepted socket a child of its server; reparenting ties its lifetime to the
    // session instead.
    m_client->setParent(this);
}

// Cuts both sides at once, dropping unsent data. This is what the tracker's close callback runs.
void ProxySession::abort() {
    m_client->abort();
    if (m_upstream)
        m_upstream->abort();
    // A final pass from the event loop finds both sockets closed and ends the session; if the
    // sockets' own signals already led to finish(), it returns at once. Before the relay starts
    // m_upstream may still be null, so pump() must not run then.
    if (m_relaying)
        QTimer::singleShot(0, this, &ProxySession::pump);
}

QCoro::Task<> ProxySession::run() {
    const bool ready = co_await waitSocket(
        m_client, [](QAbstractSocket* s) { return s->bytesAvailable() > 0; }, kHandshakeLimit);
    if (!ready) {
        finish();
        co_return;
    }
    // Peeking leaves the byte in the buffer, because the handlers read their messages from the
    // start. 0x05 opens SOCKS5 and 0x04 SOCKS4, which is closed without a reply; an HTTP method
    // starts with a letter, so it cannot collide with either. An inbound type other than "http" or
    // "socks" accepts both protocols.
    const char first = m_client->peek(1).at(0);
    const bool socksAllowed = m_inbound.type != QLatin1String("http");
    const bool httpAllowed = m_inbound.type != QLatin1String("socks");
    if (first == 0x05 && socksAllowed)
        co_await serveSocks();
    else if (first != 0x04 && first != 0x05 && httpAllowed)
        co_await serveHttp();
    else
        finish();
}

// Reads greeting, optional login and request in turn, each of a length given by the bytes before
// it. A failed read leaves its optional empty and the reads depending on it are skipped, so one
// check at the end of a group covers them all.
QCoro::Task<> ProxySession::serveSocks() {
    // (No co_await inside ?: here: GCC 12 miscompiles it.)
    const std::optional<QByteArray> greeting = co_await readExactly(m_client, 2, kHandshakeLimit);
    // The second greeting byte counts the offered methods. The quint8 cast matters where char is
    // signed: 0xC8 means 200, not -56.
    std::optional<QByteArray> methods;
    if (greeting)
        methods = co_await readExactly(m_client, quint8(greeting->at(1)), kHandshakeLimit);
    if (!methods) {
        finish();
        co_return;
    }
    const bool needAuth = !m_inbound.users.isEmpty();
    // 0x02 is username/password and 0x00 no authentication. Exactly one is acceptable: with users
    // configured, a client offering only 0x00 is turned away with 0xFF.
    const char wanted = needAuth ? 0x02 : 0x00;
    if (!methods->contains(wanted)) {
        m_client->write(QByteArray("\x05\xff", 2));
        m_client->disconnectFromHost();
        finish();
        co_return;
    }
    // The method byte is built with an explicit count because it may be 0x00, which would end a C
    // string.
    m_client->write(QByteArray("\x05", 1) + QByteArray(1, wanted));
    if (needAuth) {
        // Login message: version, name length, name, password length, password. Status 0x00
        // accepts and 0x01 refuses; no status is sent if the message breaks off.
        std::optional<QByteArray> user, size, password;
        const std::optional<QByteArray> head = co_await readExactly(m_client, 2, kHandshakeLimit);
        if (head)
            user = co_await readExactly(m_client, quint8(head->at(1)), kHandshakeLimit);
        if (user)
            size = co_await readExactly(m_client, 1, kHandshakeLimit);
        if (size)
            password = co_await readExactly(m_client, quint8(size->at(0)), kHandshakeLimit);
        // A password is read only after a name was, so *user holds a value whenever password does.
        const bool valid = password && m_inbound.users.contains(
                                           qMakePair(QString::fromUtf8(*user), QString::fromUtf8(*password)));
        if (password)
            m_client->write(valid ? QByteArray("\x01\x00", 2) : QByteArray("\x01\x01", 2));
        if (!valid) {
            CoreLog::instance().warn(
                QStringLiteral("%1: socks5 authentication failed").arg(label(m_inbound)));
            m_client->disconnectFromHost();
            finish();
            co_return;
        }
    }
    // Four fixed bytes: version, command, reserved, address type.
    const std::optional<QByteArray> request = co_await readExactly(m_client, 4, kHandshakeLimit);
    if (!request || request->at(0) != 0x05) {
        finish();
        co_return;
    }
    QString host;
    const char type = request->at(3);
    if (type == 0x01 || type == 0x04) {
        const qint64 length = type == 0x01 ? 4 : 16;
        const std::optional<QByteArray> raw = co_await readExactly(m_client, length, kHandshakeLimit);
        if (raw) {
            if (type == 0x01)
                host = QHostAddress(qFromBigEndian<quint32>(raw->constData())).toString();
            else
                host = QHostAddress(reinterpret_cast<const quint8*>(raw->constData())).toString();
        }
    } else if (type == 0x03) {
        const std::optional<QByteArray> size = co_await readExactly(m_client, 1, kHandshakeLimit);
        std::optional<QByteArray> name;
        if (size)
            name = co_await readExactly(m_client, quint8(size->at(0)), kHandshakeLimit);
        if (name)
            host = QString::fromUtf8(*name);
    }
    std::optional<QByteArray> portBytes;
    if (!host.isEmpty())
        portBytes = co_await readExactly(m_client, 2, kHandshakeLimit);
    // An empty host skips the port read, so an unknown address type, an empty name and a
    // broken-off read all end here with reply 0x08.
    if (!portBytes) {
        m_client->write(QByteArray("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
        m_client->disconnectFromHost();
        finish();
        co_return;
    }
    // Network byte order: 01 BB is port 443.
    const quint16 port = qFromBigEndian<quint16>(portBytes->constData());
    // Checked only after address and port are read, so the whole request has been consumed before
    // the refusal.
    if (request->at(1) != 0x01) {
        // Only CONNECT: this core carries no UDP.
        m_client->write(QByteArray("\x05\x07\x00\x01\0\0\0\0\0\0", 10));
        m_client->disconnectFromHost();
        finish();
        co_return;
    }
    DialResult upstream = co_await open(host, port);
    if (!upstream.socket) {
        // Reply codes: 0x02 not allowed by the rules, 0x05 connection refused, 0x04 host
        // unreachable, which also serves for other dial errors.
        const char code =
            upstream.error == QLatin1String("rejected") || upstream.error == QLatin1String("blocked") ? 0x02
            : upstream.error.contains(QLatin1String("refused"))                                       ? 0x05
                                                                                                      : 0x04;
        // The 8-byte tail is the reserved byte, address type IPv4, four address bytes and two port
        // bytes, making 10 in all. Explicit lengths keep the zero bytes.
        m_client->write(QByteArray("\x05", 1) + QByteArray(1, code) + QByteArray("\x00\x01\0\0\0\0\0\0", 8));
        m_client->disconnectFromHost();
        finish();
        co_return;
    }
    // Ownership passes from the smart pointer to the session as QObject parent.
    m_upstream = upstream.socket.release();
    m_upstream->setParent(this);
    // Must be queued before the relay starts, so that it reaches the client ahead of any upstream
    // bytes.
    m_client->write(QByteArray("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    startRelay();
}

// Handles CONNECT as a blind tunnel and other methods as a plain HTTP request, whose head is
// rewritten before it goes upstream.
QCoro::Task<> ProxySession::serveHttp() {
    auto head = co_await readUntil(m_client, "\r\n\r\n", 65536, kHandshakeLimit);
    if (!head) {
        m_client->write(httpError(400, "Bad Request"));
        m_client->disconnectFromHost();
        finish();
        co_return;
    }
    // Drops the closing blank line's 4 bytes; splitting at '\n' leaves a '\r' on the lines, which
    // trimming removes.
    QList<QByteArray> lines = head->left(head->size() - 4).split('\n');
    for (QByteArray& line : lines)
        line = line.trimmed();
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    if (requestLine.size() != 3) {
        m_client->write(httpError(400, "Bad Request"));
        m_client->disconnectFromHost();
        finish();
        co_return;
    }
    const QByteArray method = requestLine[0], target = requestLine[1];
    QList<QPair<QByteArray, QByteArray>> headers;
    for (int i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Only the first colon separates, so "Host: a:8080" keeps the value "a:8080". Lines with
        // no colon or no name are dropped.
        if (colon > 0)
            headers << qMakePair(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed());
    }
    // Names match without regard to case and the first match wins; a missing header gives an empty
    // value, which fails the login check below.
    auto headerValue = [&headers](const char* name) {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return QByteArray();
    };

    if (!m_inbound.users.isEmpty()) {
        const QByteArray credentials = headerValue("Proxy-Authorization");
        bool valid = false;
        if (credentials.startsWith("Basic ")) {
            const QByteArray decoded = QByteArray::fromBase64(credentials.mid(6));
            // Splitting at the first colon lets a password contain colons: "bob:a:b" is user "bob"
            // with password "a:b".
            const qsizetype colon = decoded.indexOf(':');
            valid =
                colon >= 0 && m_inbound.users.contains(qMakePair(QString::fromUtf8(decoded.left(colon)),
                                                                 QString::fromUtf8(decoded.mid(colon + 1))));
        }
        if (!valid) {
            m_client->write(httpError(407, "Proxy Authentication Required",
                                      "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"));
            m_client->disconnectFromHost();
            finish();
            co_return;
        }
    }

    QString host;
    quint16 port = 0;
    QByteArray forwardHead;
    if (method == "CONNECT") {
        // A CONNECT target is just host:port, so a scheme is put in front for QUrl to parse it. A
        // missing port becomes 0 and is refused below.
        const QUrl url(QStringLiteral("tcp://") + QString::fromUtf8(target));
        host = url.host();
        port = quint16(url.port(0));
    } else {
        // Other methods need a full http URL: a bare "/index.html" has no scheme or host and gets
        // a 400.
        const QUrl url(QString::fromUtf8(target));
        if (url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
            m_client->write(httpError(400, "Bad Request"));
            m_client->disconnectFromHost();
            finish();
            co_return;
        }
        host = url.host();
        port = quint16(url.port(80));
        QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
        if (path.isEmpty())
            path = "/";
        if (url.hasQuery())
            path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
        // One request per upstream connection: the next request may name another host.
        forwardHead = method + ' ' + path + ' ' + requestLine[2] + "\r\n";
        for (const auto& [key, value] : headers) {
            // These headers concern the hop between client and proxy; forwarding
            // proxy-authorization would disclose the proxy login to the target.
            const QByteArray lowerKey = key.toLower();
            if (lowerKey == "proxy-authorization" || lowerKey == "proxy-connection" ||
                lowerKey == "connection" || lowerKey == "keep-alive")
                continue;
            forwardHead += key + ": " + value + "\r\n";
        }
        forwardHead += "Connection: close\r\n\r\n";
    }
    if (host.isEmpty() || port == 0) {
        m_client->write(httpError(400, "Bad Request"));
        m_client->disconnectFromHost();
        finish();
        co_return;
    }

    DialResult upstream = co_await open(host, port);
    if (!upstream.socket) {
        // 403 means the rules turned the target down, 502 that it could not be reached.
        const bool refused =
            upstream.error == QLatin1String("rejected") || upstream.error == QLatin1String("blocked");
        m_client->write(refused ? httpError(403, "Forbidden") : httpError(502, "Bad Gateway"));
        m_client->disconnectFromHost();
        finish();
        co_return;
    }
    m_upstream = upstream.socket.release();
    m_upstream->setParent(this);
    if (method == "CONNECT") {
        m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
        m_upstream->write(forwardHead);
        // pump() counts only bytes it moves itself, so the rewritten head is added here. open()
        // has set m_trackId by now.
        m_services.tracker.count(m_trackId, forwardHead.size(), 0);
    }
    startRelay();
}

// Picks an outbound by the rules, dials it and registers the connection. m_trackId is set only on
// success; on failure the result has no socket and its error selects the caller's reply.
QCoro::Task<DialResult> ProxySession::open(QString host, quint16 port) {
    const Destination destination = makeDestination(host, port, m_inbound.tag);
    CoreLog& log = CoreLog::instance();
    log.info(QStringLiteral("%1: inbound connection to %2").arg(label(m_inbound), hostPort(host, port)));
    const RouteDecision decision =
        routeConnection(m_services.config.rules, m_services.config.finalOutbound, destination);
    if (decision.rejected) {
        log.info(QStringLiteral("router: rejected connection to %1 by rule %2")
                     .arg(hostPort(host, port), decision.rule));
        DialResult rejected;
        rejected.error = QStringLiteral("rejected");
        co_return rejected;
    }
    // Becomes null when the session is destroyed, which the code after the dial and the tracker's
    // close callback both test.
    QPointer<ProxySession> self(this);
    DialResult result = co_await m_services.outbounds.dial(decision.outbound, host, port, kDialLimit);
    if (!self)
        co_return result;
    // The last chain entry carries the bytes. With an empty chain the index is -1, so value()
    // falls back to the routed outbound.
    const QString leaf = result.chain.value(result.chain.size() - 1, decision.outbound);
    const QString outboundLabel =
        QStringLiteral("outbound/%1[%2]").arg(m_services.outbounds.typeOf(leaf), leaf);
    if (!result.socket) {
        log.error(QStringLiteral("connection: open connection to %1 using %2: %3")
                      .arg(hostPort(host, port), outboundLabel, result.error));
        co_return result;
    }
    log.info(QStringLiteral("%1: outbound connection to %2").arg(outboundLabel, hostPort(host, port)));

    TrackedConnection tracked;
    tracked.inboundType = m_inbound.type;
    tracked.inboundTag = m_inbound.tag;
    tracked.sourceIp = m_client->peerAddress().toString();
    tracked.sourcePort = m_client->peerPort();
    // For a named target the name is kept and the IP is the upstream socket's peer; for a literal
    // IP the host stays empty and the literal is the destination IP.
    tracked.host = destination.address.isNull() ? destination.host : QString();
    tracked.destinationIp =
        destination.address.isNull() ? result.socket->peerAddress().toString() : destination.host;
    tracked.destinationPort = port;
    tracked.chain = result.chain;
    tracked.rule = decision.rule;
    tracked.close = [self] {
        if (self)
            self->abort();
    };
    m_trackId = m_services.tracker.add(std::move(tracked));
    co_return result;
}

void ProxySession::startRelay() {
    m_relaying = true;
    for (QTcpSocket* socket : {m_client, m_upstream}) {
        connect(socket, &QTcpSocket::readyRead, this, &ProxySession::pump);
        connect(socket, &QTcpSocket::bytesWritten, this, &ProxySession::pump);
        connect(socket, &QTcpSocket::disconnected, this, &ProxySession::pump);
        connect(socket, &QTcpSocket::errorOccurred, this, &ProxySession::pump);
    }
    // Bytes may have arrived before the signals were connected, and no new readyRead is due for
    // those.
    pump();
}

// Moves what it can both ways, then advances the shutdown. It can run at any time and repeatedly,
// as it works from the sockets' current state.
void ProxySession::pump() {
    if (m_finished)
        return;
    auto forward = [](QTcpSocket* from, QTcpSocket* to) {
        qint64 moved = 0;
        // The limit is tested before each chunk, so a queue can exceed it by almost 64 KiB.
        // Unmoved data waits in the source until bytesWritten calls pump() again.
        while (from->bytesAvailable() > 0 && to->state() == QAbstractSocket::ConnectedState &&
               to->bytesToWrite() < kMaxBuffered) {
            const QByteArray chunk = from->read(64 * 1024);
            if (chunk.isEmpty())
                break;
            to->write(chunk);
            moved += chunk.size();
        }
        return moved;
    };
    const qint64 up = forward(m_client, m_upstream);
    const qint64 down = forward(m_upstream, m_client);
    if (up || down)
        m_services.tracker.count(m_trackId, up, down);

    // When one side has gone, flush what is left to the other side and close it.
    const bool clientGone = m_client->state() == QAbstractSocket::UnconnectedState;
    const bool upstreamGone = m_upstream->state() == QAbstractSocket::UnconnectedState;
    if (clientGone && m_upstream->state() == QAbstractSocket::ConnectedState)
        m_upstream->disconnectFromHost();
    // Waiting until the upstream buffer is empty keeps the end of a response from being lost when
    // the client reads slowly.
    if (upstreamGone && m_upstream->bytesAvailable() == 0 &&
        m_client->state() == QAbstractSocket::ConnectedState)
        m_client->disconnectFromHost();
    // The states are read again because disconnectFromHost() can close a socket at once when
    // nothing is queued.
    if (m_client->state() == QAbstractSocket::UnconnectedState &&
        m_upstream->state() == QAbstractSocket::UnconnectedState)
        finish();
}

void ProxySession::finish() {
    if (m_finished)
        return;
    // Set before the sockets are aborted: abort() emits disconnected, which calls pump() again
    // during the relay.
    m_finished = true;
    if (!m_trackId.isEmpty())
        m_services.tracker.remove(m_trackId);
    if (m_upstream)
        m_upstream->abort();
    // Let a last reply (an error code, a 407) reach the client before the socket goes away.
    if (m_client->state() != QAbstractSocket::UnconnectedState && m_client->bytesToWrite() > 0) {
        connect(m_client, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        // Upper bound of five seconds for a client that never takes its last bytes.
        QTimer::singleShot(5000, this, &QObject::deleteLater);
        m_client->disconnectFromHost();
        return;
    }
    m_client->abort();
    // Deferred deletion, because a socket signal or the session's own coroutine may still be
    // running further up the stack.
    deleteLater();
}
