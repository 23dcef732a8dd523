/*
 * Sends JSON requests to the account service and the VPN backend and turns their answers into
 * objects. An account request is one direct attempt whose reply comes back whatever its status,
 * while transport failures reach the caller as exceptions. A backend request goes direct while the
 * VPN is connected and otherwise through bootstrap tunnels; each attempt yields an object or adds
 * a line to a shared list. When no tunnel brings an answer, TCP probes add a last line and the
 * list becomes `lastBackendFailure`.
 */
#include "backend_requests.h"

#include "engine/relay_bootstrap.h"
#include "engine/vpn_controller.h"
#include "net/http_request.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <memory>

using nlohmann::ordered_json;

namespace {

// Drops every trailing slash of the base, so `path` has to bring its own: "base//" and "/api/link"
// give "base/api/link".
QString joinBase(QString base, const QString& path) {
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + path;
}

// dump() throws on a string that is not valid UTF-8, which is why vpnAttempt calls this inside its
// try block.
QByteArray jsonBody(const ordered_json& fields) {
    return QByteArray::fromStdString(fields.dump());
}

// Account-service bodies: decoded by their declared charset; anything but an object counts as {}.
AccountReply accountReply(const HttpResponse& response) {
    AccountReply reply;
    reply.status = response.status;
    const QString text = decodeByContentType(response.body, response.contentType);
    // With exceptions off, broken JSON comes back as a discarded value. The status is already
    // stored, so a 401 with an HTML page still reaches the caller as 401 with {}.
    ordered_json parsed = ordered_json::parse(text.toStdString(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object())
        reply.object = std::move(parsed);
    return reply;
}

// One VPN-backend attempt; its failure becomes one line in `lines`.
QCoro::Task<std::optional<ordered_json>> vpnAttempt(QUrl url, ordered_json fields, QString label,
                                                    std::optional<quint16> proxyPort, HttpLimits limits,
                                                    std::shared_ptr<QStringList> lines) {
    std::optional<ordered_json> result;
    // Set by a transport error or an unusable body and turned into a line after the client is
    // gone. A status other than 200 writes its line directly, for example "VPN: HTTP 502".
    std::optional<QString> failure;
    {
        const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient(proxyPort);
        try {
            QNetworkRequest request(url);
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            const HttpResponse response =
                co_await httpRequest(*client, request, QByteArrayLiteral("POST"), jsonBody(fields), limits);
            if (response.status != 200) {
                lines->append(label + QStringLiteral(": HTTP ") + QString::number(response.status));
            } else if (const std::optional<QString> text = decodeStrictUtf8(response.body); !text) {
                failure = QStringLiteral("ответ не в UTF-8");
            } else {
                ordered_json parsed = ordered_json::parse(text->toStdString(), nullptr, false);
                if (parsed.is_discarded())
                    failure = QStringLiteral("ответ не JSON");
                else if (!parsed.is_object())
                    failure = QStringLiteral("ответ не объект JSON");
                else
                    result = std::move(parsed);
            }
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
    } // the client goes here, its connections with it
    if (failure)
        lines->append(label + QStringLiteral(": ") + cutDescription(*failure));
    co_return std::optional<ordered_json>(result);
}

// One address to probe. The label is what the user reads: "443" for a port of the server, or "РФ
// host:port" for a relay.
struct ProbeTarget {
    QString label;
    QString host;
    quint16 port;
};

// One TCP connect with its own limit, told as "<label> ок 12мс", "<label> таймаут" or "<label> <error>".
QCoro::Task<QString> probe(ProbeTarget target, std::chrono::milliseconds limit) {
    QTcpSocket socket;
    QTimer timer;
    timer.setSingleShot(true);
    relay_detail::Wakeup settled;
    bool done = false;
    bool timedOut = false;
    // Connect, error and timer race to call this; the first one settles the probe and later ones
    // do nothing.
    const auto finish = [&done, &settled] {
        if (!done) {
            done = true;
            settled.wake();
        }
    };
    QObject::connect(&socket, &QAbstractSocket::connected, &socket, finish);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket, finish);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        timedOut = true;
        finish();
    });
    QElapsedTimer elapsed;
    elapsed.start();
    timer.start(limit);
    socket.connectToHost(target.host, target.port);
    // A signal may already have fired during connectToHost; then there is nothing left to wait
    // for.
    if (!done)
        co_await settled.wait();
    timer.stop();
    const qint64 took = elapsed.elapsed();
    // State and error text are read before abort(), which resets the socket. A connection that is
    // up counts as success even if the timer fired just before this line.
    const bool connected = socket.state() == QAbstractSocket::ConnectedState;
    // The fixed text contains "timed out", so the program's own limit and a system error worded
    // that way both end as "таймаут" below.
    const QString error = timedOut ? QStringLiteral("connect timed out") : socket.errorString();
    // This is QObject's disconnect, which cuts the signal connections, not the network one;
    // abort() can then no longer call `finish`.
    socket.disconnect();
    socket.abort();
    if (connected)
        co_return target.label + QStringLiteral(" ок ") + QString::number(took) + QStringLiteral("мс");
    if (error.contains(QLatin1String("timed out")))
        co_return target.label + QStringLiteral(" таймаут");
    co_return target.label + QLatin1Char(' ') + error;
}

// Shared by the probes of one line and the coroutine waiting for them; `pending` counts the probes
// still running.
struct ProbeRound {
    QStringList results;
    int pending = 0;
    relay_detail::Wakeup settled;
};

QCoro::Task<> probeInto(ProbeTarget target, std::chrono::milliseconds limit,
                        std::shared_ptr<ProbeRound> round, qsizetype index) {
    // Each probe writes to its own slot, so the line keeps the order of the targets whichever
    // finishes first.
    round->results[index] = co_await probe(std::move(target), limit);
    // Counted down before the wake, or the waiter could see the old number and go back to waiting.
    --round->pending;
    round->settled.wake();
}

} // namespace

QString cutDescription(QString text) {
    // The prefix goes first, so the 160 characters are all spent on the description itself.
    if (text.startsWith(QLatin1String("Exception: ")))
        text.remove(0, 11);
    if (text.size() > 160)
        text.truncate(160);
    return text;
}

QCoro::Task<QString> tcpReachabilityLine(BuildConfig config, std::chrono::milliseconds limit) {
    QList<ProbeTarget> targets;
    for (const quint16 port : {443, 2053, 2096})
        targets.append({QString::number(port), config.vpnServerAddress, port});
    // mid() stops at the end of the list, so fewer than three relays simply make a shorter line.
    for (const RelayEntry& relay : config.relay.relays.mid(0, 3))
        targets.append({QStringLiteral("РФ ") + relay.server + QLatin1Char(':') + QString::number(relay.port),
                        relay.server, quint16(relay.port)});

    // All at once: the line takes as long as the slowest connect.
    auto round = std::make_shared<ProbeRound>();
    round->results = QStringList(targets.size(), QString());
    // Set, like the slots, before the first probe starts: a task runs at once up to its first
    // suspension and may even finish there.
    round->pending = int(targets.size());
    std::vector<QCoro::Task<>> running;
    for (qsizetype i = 0; i < targets.size(); ++i)
        running.push_back(probeInto(targets[i], limit, round, i));
    // Every finished probe wakes this loop, so the count decides when to stop. An empty list of
    // targets never waits.
    while (round->pending > 0)
        co_await round->settled.wait();
    co_return QStringLiteral("TCP до сервера: ") + round->results.join(QStringLiteral(", "));
}

QCoro::Task<AccountReply> postAccountJson(VpnController& controller, QString path, ordered_json fields,
                                          std::chrono::milliseconds limit) {
    const QUrl url(joinBase(controller.config().accountApiBase, path));
    // Declared outside the block so that the client and its connections are gone before the reply
    // is returned.
    AccountReply reply;
    {
        const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient();
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        // The account service has no connect limit of its own: the whole request is the limit.
        const HttpResponse response = co_await httpRequest(*client, request, QByteArrayLiteral("POST"),
                                                           jsonBody(fields), {limit, limit});
        reply = accountReply(response);
    }
    co_return reply;
}

// The body is empty for POST as well; the token travels only in the header. The status is not
// judged here, so callers must check for 401 and 403 themselves.
QCoro::Task<AccountReply> bearerAccountRequest(VpnController& controller, QByteArray method, QString path,
                                               QString token, std::chrono::milliseconds limit) {
    const QUrl url(joinBase(controller.config().accountApiBase, path));
    AccountReply reply;
    {
        const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient();
        QNetworkRequest request(url);
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             QByteArrayLiteral("Bearer ") + token.toUtf8());
        const HttpResponse response =
            co_await httpRequest(*client, request, method, QByteArray(), {limit, limit});
        reply = accountReply(response);
    }
    co_return reply;
}

QCoro::Task<std::optional<ordered_json>> postVpnApi(VpnController& controller, QString path,
                                                    ordered_json fields) {
    // The fourth argument selects the other overload; without it this function would call itself.
    co_return co_await postVpnApi(controller, std::move(path), std::move(fields), QString());
}

QCoro::Task<std::optional<ordered_json>> postVpnApi(VpnController& controller, QString path,
                                                    ordered_json fields, QString bootstrapCore) {
    const QUrl url(joinBase(controller.config().vpnApiBase, path));
    const Timings& timings = controller.timings();
    // Shared with the tunnel attempts, which may finish after this request has returned.
    auto lines = std::make_shared<QStringList>();

    // The route is chosen once, from the status at the start; a tunnel that comes up later does
    // not move a running request to the direct way.
    if (controller.state().status == VpnStatus::Connected) {
        // The tunnel is up: one direct attempt, whose lines nobody needs.
        co_return co_await vpnAttempt(url, fields, QStringLiteral("VPN"), std::nullopt,
                                      {timings.vpnDirectConnectLimit, timings.vpnAttemptLimit}, lines);
    }

    // Tunnel attempts get their own connect limit but share the overall attempt limit with the
    // direct one.
    const HttpLimits tunnelLimits{timings.vpnTunnelConnectLimit, timings.vpnAttemptLimit};
    const BootstrapAttempt<ordered_json> attempt =
        [url, fields, tunnelLimits, lines](quint16 port) -> QCoro::Task<std::optional<ordered_json>> {
        // Returns the task directly instead of being a coroutine, so nothing refers back to the
        // lambda's captures later: vpnAttempt takes its own copies, and the shared pointer keeps
        // `lines` alive.
        return vpnAttempt(url, fields, QStringLiteral("туннель :") + QString::number(port), port,
                          tunnelLimits, lines);
    };
    std::optional<ordered_json> answer = co_await runBootstrap<ordered_json>(
        attempt, *lines, BootstrapSetup::forController(controller, bootstrapCore));
    if (answer)
        co_return answer;

    // A copy, because late attempts may still append to the shared list while the probes run; the
    // stored text then holds only what was known here.
    QStringList diagnosis = *lines;
    diagnosis << co_await tcpReachabilityLine(controller.config(), timings.reachabilityConnectLimit);
    controller.mutableState().lastBackendFailure = diagnosis.join(QLatin1Char('\n'));
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> refreshSession(VpnController& controller, QString token) {
    AccountReply reply;
    try {
        reply = co_await bearerAccountRequest(controller, QByteArrayLiteral("POST"),
                                              QStringLiteral("/api/auth/refresh"), token,
                                              controller.timings().accountRefreshLimit);
    } catch (const std::exception&) {
        co_return std::optional<QString>(token); // no answer: keep what we have
    }
    // Only these two statuses count as a refusal. A 500, or a 200 without a string "token", falls
    // through to the end and keeps the old token, so trouble at the service does not sign the user
    // out.
    if (reply.status == 401 || reply.status == 403)
        co_return std::nullopt;
    const auto renewed = reply.object.find("token");
    if (renewed != reply.object.end() && renewed->is_string())
        co_return std::optional<QString>(QString::fromStdString(renewed->get<std::string>()));
    co_return std::optional<QString>(token);
}
