/*
 * Serves a small clash-style HTTP/1.1 JSON API on raw TCP sockets: proxies, delay tests,
 * connections and a traffic stream. ControlApi gives each accepted socket its own ApiConnection,
 * which buffers bytes, cuts out one request at a time and passes it to handle(). m_busy holds the
 * next request back until respond() clears it, so answers keep the order of the requests even when
 * a delay test takes long. Once startTraffic() sets m_streaming, that connection parses no further
 * requests.
 */
#include "control_api.h"

#include "connection_tracker.h"
#include "core_config.h"
#include "core_log.h"
#include "outbounds.h"
#include "socket_wait.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// kMaxHead limits what is buffered while the end of the head has not arrived; kMaxBody limits the
// declared Content-Length.
constexpr qsizetype kMaxHead = 64 * 1024;
constexpr qsizetype kMaxBody = 1024 * 1024;

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}

// The real core probes https://www.gstatic.com/generate_204 (common/urltest/urltest.go); tests
// name a local server instead.
QString defaultProbeUrl() {
    const QString configured = qEnvironmentVariable("TORVEX_DEVCORE_PROBE_URL");
    return configured.isEmpty() ? QStringLiteral("https://www.gstatic.com/generate_204") : configured;
}

std::string message(const char* text) {
    return ordered_json{{"message", text}}.dump();
}

} // namespace

ControlApi::ControlApi(const CoreConfig& config, Outbounds& outbounds, ConnectionTracker& tracker,
                       QObject* parent)
    : QObject(parent), m_config(config), m_outbounds(outbounds), m_tracker(tracker) {
    // One signal can stand for several waiting sockets, hence the loop.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection())
            new ApiConnection(socket, *this);
    });
}

QString ControlApi::listen() {
    // QHostAddress parses numeric addresses only and resolves no names, so a host name ends in the
    // "invalid controller address" error. An empty host listens on all interfaces.
    QHostAddress address(m_config.controllerHost);
    if (m_config.controllerHost.isEmpty())
        address = QHostAddress::Any;
    const QString where = hostPort(m_config.controllerHost, quint16(m_config.controllerPort));
    if (address.isNull())
        return QStringLiteral("listen tcp %1: invalid controller address").arg(where);
    if (!m_server.listen(address, quint16(m_config.controllerPort))) {
        const QString why = m_server.serverError() == QAbstractSocket::AddressInUseError
                                ? QStringLiteral("bind: address already in use")
                                : m_server.errorString();
        return QStringLiteral("listen tcp %1: %2").arg(where, why);
    }
    // The port is asked from the server, since a configured port 0 lets the system choose one.
    CoreLog::instance().info(QStringLiteral("clash-api: restful api listening at %1")
                                 .arg(hostPort(m_config.controllerHost, m_server.serverPort())));
    return {};
}

// The first match wins and case is ignored. A missing header gives an empty value, so callers
// cannot tell it from one sent empty.
QByteArray ApiConnection::Request::header(const char* name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

ApiConnection::ApiConnection(QTcpSocket* socket, ControlApi& api)
    : QObject(&api), m_socket(socket), m_api(api) {
    // The socket is deleted together with this object, which itself belongs to the ControlApi.
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &ApiConnection::readRequests);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // Data may have arrived before readyRead was connected, and no signal would come for it; this
    // call picks it up.
    QTimer::singleShot(0, this, &ApiConnection::readRequests);
}

void ApiConnection::readRequests() {
    // Bytes are collected even while a request is in work; only the parsing waits.
    m_buffer += m_socket->readAll();
    while (!m_busy && !m_streaming) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > kMaxHead)
                m_socket->abort();
            return;
        }
        Request request;
        // Lines are split at LF, and trimmed() removes the CR left at the end. The first must have
        // three parts, as in "GET /version HTTP/1.1".
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() != 3) {
            // Without a usable request line there is no telling where the next request begins, so
            // the connection ends after the answer.
            m_closeAfter = true;
            respondJson(400, message("Bad Request"));
            return;
        }
        request.method = first[0];
        const QByteArray target = first[1];
        const qsizetype question = target.indexOf('?');
        request.path = question < 0 ? target : target.left(question);
        request.query = question < 0 ? QByteArray() : target.mid(question + 1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers << qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
        bool ok = true;
        const QByteArray lengthText = request.header("Content-Length");
        // No Content-Length means no body; text that is not a number clears `ok`.
        const qsizetype length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
        if (!ok || length < 0 || length > kMaxBody) {
            // The end of the body is unknown here, so the connection cannot be used for another
            // request.
            m_closeAfter = true;
            respondJson(400, message("Bad Request"));
            return;
        }
        // The 4 is the blank line's CR LF CR LF: with the head ending at 100 and a length of 20,
        // 124 bytes are needed. Until then the buffer is left as it is and the head is parsed
        // again when more arrives.
        if (m_buffer.size() < end + 4 + length)
            return;
        request.body = m_buffer.mid(end + 4, length);
        m_buffer.remove(0, end + 4 + length);
        m_closeAfter = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
        // Must be set before handle(): most answers are written inside that call, and respond()
        // clears the flag there. Set afterwards, it would stay true and block the connection.
        m_busy = true;
        handle(request);
    }
}

void ApiConnection::respond(int status, const QByteArray& body) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    // A 204 answer has no body, so it gets neither a type nor a length, and `body` is ignored.
    if (status != 204)
        head +=
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (m_closeAfter)
        head += "Connection: close\r\n";
    m_socket->write(head + "\r\n" + (status == 204 ? QByteArray() : body));
    m_busy = false;
    if (m_closeAfter) {
        // Closes only after the queued answer has been written.
        m_socket->disconnectFromHost();
        return;
    }
    // A request that arrived during a slow one is already in m_buffer and brings no new readyRead,
    // so parsing has to be started again. Going through the event loop avoids calling
    // readRequests() from within itself.
    QTimer::singleShot(0, this, &ApiConnection::readRequests);
}

void ApiConnection::handle(const Request& request) {
    // An empty secret turns the check off. Otherwise the whole header value must match, including
    // the case of "Bearer".
    const QString& secret = m_api.config().secret;
    if (!secret.isEmpty() && request.header("Authorization") != "Bearer " + secret.toUtf8()) {
        respondJson(401, message("Unauthorized"));
        return;
    }
    // Segments are split before decoding, so an encoded "/" stays inside a name.
    QList<QByteArray> raw = request.path.split('/');
    QStringList segments;
    // Empty segments are dropped, so "/proxies/" equals "/proxies", while "/proxies/a%2Fb" gives
    // "proxies" and "a/b".
    for (const QByteArray& segment : raw)
        if (!segment.isEmpty())
            segments << QUrl::fromPercentEncoding(segment);
    const QByteArray& method = request.method;
    Outbounds& outbounds = m_api.outbounds();

    if (segments.isEmpty()) {
        respondJson(200, ordered_json{{"hello", "clash"}}.dump());
    } else if (segments == QStringList{"version"} && method == "GET") {
        respondJson(
            200,
            ordered_json{{"version", "sing-box 1.12.0-devcore"}, {"premium", false}, {"meta", true}}.dump());
    } else if (segments == QStringList{"proxies"} && method == "GET") {
        respondJson(200, outbounds.proxiesJson().dump());
    } else if (segments.size() == 2 && segments[0] == QLatin1String("proxies")) {
        const QString& name = segments[1];
        if (!outbounds.contains(name)) {
            respondJson(404, message("Resource not found"));
        } else if (method == "GET") {
            respondJson(200, outbounds.proxyJson(name).dump());
        } else if (method == "PUT") {
            const json body = json::parse(request.body.constData(),
                                          request.body.constData() + request.body.size(), nullptr, false);
            // The order matters: contains() must have confirmed the key before operator[] reads it
            // from a const object.
            if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
                !body["name"].is_string()) {
                respondJson(400, message("Body invalid"));
                return;
            }
            switch (outbounds.select(name, QString::fromStdString(body["name"].get<std::string>()))) {
            case Outbounds::Selection::Done:
                respond(204, {});
                break;
            case Outbounds::Selection::NotSelector:
                respondJson(400, message("Must be a Selector"));
                break;
            default:
                respondJson(400, message("Selector update error: not found"));
                break;
            }
        } else {
            respondJson(405, message("Method Not Allowed"));
        }
    } else if (segments.size() == 3 && segments[0] == QLatin1String("proxies") &&
               segments[2] == QLatin1String("delay") && method == "GET") {
        const QString& name = segments[1];
        if (!outbounds.contains(name)) {
            respondJson(404, message("Resource not found"));
            return;
        }
        // experimental/clashapi/proxies.go, getProxyDelay: a plain-HTTP "url" is thrown away and
        // the core's own default probed instead; "timeout" is a 16-bit integer.
        const QUrlQuery query(QString::fromUtf8(request.query));
        QString link = query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
        if (link.startsWith(QLatin1String("http://")))
            link.clear();
        if (link.isEmpty())
            link = defaultProbeUrl();
        bool ok = false;
        // toShort() fails on missing text and on values outside 16 bits: 5000 passes, 40000 is
        // answered with 400.
        const short timeout = query.queryItemValue(QStringLiteral("timeout")).toShort(&ok);
        if (!ok) {
            respondJson(400, message("Body invalid"));
            return;
        }
        // Returns when the probe first has to wait; m_busy then stays set until answerDelay()
        // responds.
        answerDelay(QPointer<ApiConnection>(this), &outbounds, name, QUrl(link), timeout);
    } else if (segments == QStringList{"traffic"} && method == "GET") {
        startTraffic();
    } else if (segments == QStringList{"connections"} && method == "GET") {
        respondJson(200, m_api.tracker().json().dump());
    } else if (segments == QStringList{"connections"} && method == "DELETE") {
        m_api.tracker().closeWhere([](const TrackedConnection&) { return true; });
        respond(204, {});
    } else if (segments.size() == 2 && segments[0] == QLatin1String("connections") && method == "DELETE") {
        // The result is ignored, so an unknown id also gets 204.
        m_api.tracker().closeOne(segments[1]);
        respond(204, {});
    } else {
        respondJson(404, message("Resource not found"));
    }
}

// Arguments are taken by value because handle() and its request are gone when the probe ends. The
// client may leave in the meantime, deleting the ApiConnection, so `self` is checked after the
// wait. `outbounds` is a plain pointer and must outlive the probe.
QCoro::Task<> ApiConnection::answerDelay(QPointer<ApiConnection> self, Outbounds* outbounds, QString name,
                                         QUrl url, int timeoutMs) {
    const ProbeResult result = co_await outbounds->probe(name, url, std::chrono::milliseconds(timeoutMs));
    if (!self)
        co_return;
    // A positive delay is a success, even if timedOut were set as well; without one, timedOut
    // chooses between 504 and 503.
    if (result.delay > 0)
        self->respondJson(200, ordered_json{{"delay", result.delay}}.dump());
    else if (result.timedOut)
        self->respondJson(504, message("Timeout"));
    else
        self->respondJson(503, message("An error occurred in the delay test"));
}

// Never calls respond(), so the answer has no end of its own and lasts until the socket
// disconnects.
void ApiConnection::startTraffic() {
    m_streaming = true;
    m_socket->write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // With `this` as context, the subscription ends when this object is deleted.
    connect(&m_api.tracker(), &ConnectionTracker::sampled, this, [this](qint64 up, qint64 down) {
        const QByteArray line =
            QByteArray::fromStdString(ordered_json{{"up", up}, {"down", down}}.dump()) + '\n';
        // A chunk starts with its size in hex, counting the line's LF but not the closing CR LF:
        // {"up":0,"down":0} and its LF are 18 bytes, sent as "12".
        m_socket->write(QByteArray::number(line.size(), 16) + "\r\n" + line + "\r\n");
    });
}
