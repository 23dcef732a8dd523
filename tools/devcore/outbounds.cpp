/*
 * Resolves an outbound tag to a real connection or a measured delay. A tag is first followed
 * through its groups to a leaf, and the leaf is then dialled directly, through a socks or http
 * server, or treated as simulated. Two maps are shared by these paths: m_now holds the member each
 * group uses, and m_history holds the last good delay per tag. Probes and periodic checks write
 * the history, urltest groups choose from it, and a changed choice is announced with
 * memberChanged.
 */
#include "outbounds.h"

#include "conditions.h"
#include "core_log.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// Bounds the walk through nested groups, so groups that refer to each other cannot loop forever; a
// chain holds at most 17 tags, the starting one and 16 steps.
constexpr int kMaxDepth = 16;
constexpr std::chrono::milliseconds kGroupProbeLimit = 5s;

std::chrono::milliseconds remaining(const QElapsedTimer& clock, std::chrono::milliseconds limit) {
    // Lets several waits share one limit: with 5000 ms allowed and 1200 gone, 3800 are left. The
    // floor of 1 ms keeps the value positive once the limit is used up.
    return std::max(1ms, limit - std::chrono::milliseconds(clock.elapsed()));
}

// Encodes a host as SOCKS5 address type plus address. An IP literal goes out in binary, while a
// name goes out as text with a length byte, which leaves resolving it to the server: "example.com"
// becomes 03, 0b and the 11 letters.
QByteArray socksAddress(const QString& host) {
    QHostAddress address(host);
    QByteArray out;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        out.append('\x01');
        const quint32 ip = address.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char((ip >> shift) & 0xff));
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        out.append('\x04');
        const Q_IPV6ADDR ip = address.toIPv6Address();
        out.append(reinterpret_cast<const char*>(ip.c), 16);
    } else {
        const QByteArray name = host.toUtf8();
        out.append('\x03');
        out.append(char(name.size()));
        out.append(name);
    }
    return out;
}

// SOCKS5 CONNECT over an open connection to the server; returns an error text or empty.
QCoro::Task<QString> socksConnect(QTcpSocket* socket, const OutboundConfig* outbound, QString host,
                                  quint16 port, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    const bool auth = !outbound->username.isEmpty();
    // Only one method is offered, password if a username is set and none otherwise, so the reply
    // must name exactly that one. The explicit length is needed because the second literal
    // contains a zero byte.
    socket->write(auth ? QByteArray("\x05\x01\x02", 3) : QByteArray("\x05\x01\x00", 3));
    auto choice = co_await readExactly(socket, 2, remaining(clock, limit));
    if (!choice || choice->at(0) != 0x05)
        co_return QStringLiteral("socks5: no greeting reply");
    if (quint8(choice->at(1)) != (auth ? 0x02 : 0x00))
        co_return QStringLiteral("socks5: no acceptable authentication method");
    if (auth) {
        const QByteArray user = outbound->username.toUtf8(), password = outbound->password.toUtf8();
        // The login message is a version byte, then each field behind its length: user "ab" with
        // password "c" gives 01 02 61 62 01 63.
        QByteArray request("\x01", 1);
        request.append(char(user.size())).append(user).append(char(password.size())).append(password);
        socket->write(request);
        auto status = co_await readExactly(socket, 2, remaining(clock, limit));
        if (!status || status->at(1) != 0)
            co_return QStringLiteral("socks5: authentication failed");
    }
    QByteArray request("\x05\x01\x00", 3);
    request.append(socksAddress(host));
    // The port goes high byte first: 443 is sent as 01 bb.
    request.append(char(port >> 8)).append(char(port & 0xff));
    socket->write(request);
    // Only the fixed part is read here, because its fourth byte decides how long the rest is.
    auto head = co_await readExactly(socket, 4, remaining(clock, limit));
    if (!head)
        co_return QStringLiteral("socks5: no reply to connect");
    if (head->at(1) != 0)
        co_return QStringLiteral("socks5: server refused the connection (code %1)").arg(int(head->at(1)));
    qint64 addressSize = 0;
    switch (head->at(3)) {
    case 0x01:
        addressSize = 4;
        break;
    case 0x04:
        addressSize = 16;
        break;
    case 0x03: {
        auto size = co_await readExactly(socket, 1, remaining(clock, limit));
        if (!size)
            co_return QStringLiteral("socks5: truncated reply");
        // The cast to unsigned keeps a length above 127 from turning negative where char is
        // signed.
        addressSize = quint8(size->at(0));
        break;
    }
    default:
        co_return QStringLiteral("socks5: bad address type in reply");
    }
    // The bound address and its two port bytes are not used but must be consumed, 6 bytes for
    // IPv4; otherwise they would appear as the first bytes of the tunnelled stream.
    const std::optional<QByteArray> bound =
        co_await readExactly(socket, addressSize + 2, remaining(clock, limit));
    if (!bound)
        co_return QStringLiteral("socks5: truncated reply");
    co_return QString();
}

QCoro::Task<QString> httpConnect(QTcpSocket* socket, const OutboundConfig* outbound, QString host,
                                 quint16 port, std::chrono::milliseconds limit) {
    const QByteArray target = hostPort(host, port).toUtf8();
    QByteArray request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!outbound->username.isEmpty())
        request += "Proxy-Authorization: Basic " +
                   (outbound->username + QLatin1Char(':') + outbound->password).toUtf8().toBase64() + "\r\n";
    request += "\r\n";
    socket->write(request);
    auto head = co_await readUntil(socket, "\r\n\r\n", 65536, limit);
    if (!head)
        co_return QStringLiteral("http: no reply to CONNECT");
    // "HTTP/1.1 200 OK" splits into version, code and reason. Any code that starts with 2 opens
    // the tunnel, and the size check covers a status line without a space.
    const QList<QByteArray> status = head->left(head->indexOf("\r\n")).split(' ');
    if (status.size() < 2 || !status[0].startsWith("HTTP/") || !status[1].startsWith('2'))
        co_return QStringLiteral("http: proxy answered %1")
            .arg(QString::fromLatin1(head->left(head->indexOf("\r\n"))));
    co_return QString();
}

// With `tls` the socket can later turn to TLS (startClientEncryption) over whatever it reaches.
QCoro::Task<DialResult> connectDirect(QString host, quint16 port, std::chrono::milliseconds limit,
                                      bool tls = false) {
    DialResult result;
    // The class has to be chosen before connecting, as a plain QTcpSocket cannot be upgraded to
    // TLS afterwards.
    SocketPtr socket(tls ? new QSslSocket : new QTcpSocket);
    const bool connected = co_await connectSocket(socket.get(), host, port, limit);
    if (!connected) {
        // UnknownSocketError is also the value of a socket that has reported no error, so a
        // failure without a cause is put down to the time limit.
        result.error =
            socket->error() == QAbstractSocket::UnknownSocketError || socket->errorString().isEmpty()
                ? QStringLiteral("dial tcp %1: i/o timeout").arg(hostPort(host, port))
                : QStringLiteral("dial tcp %1: %2").arg(hostPort(host, port), socket->errorString());
        co_return result;
    }
    result.socket = std::move(socket);
    co_return result;
}

} // namespace

Outbounds::Outbounds(const CoreConfig& config, QObject* parent)
    : QObject(parent), m_config(config), m_cache(config.cacheFile) {
    // Every selector and urltest gets an entry in m_now, even an empty one: chainOf and realTag
    // recognise a group by the presence of its key.
    for (const OutboundConfig& outbound : m_config.outbounds) {
        if (outbound.type == QLatin1String("urltest")) {
            m_now[outbound.tag] = QString(); // none until the first check
        } else if (outbound.type == QLatin1String("selector")) {
            // protocol/group/selector.go, Start: the stored choice first, then "default".
            const QString stored = m_cache.loadSelected(outbound.tag);
            // A stored choice counts only while the group still lists it, since the document may
            // have changed between runs.
            if (!stored.isEmpty() && outbound.members.contains(stored))
                m_now[outbound.tag] = stored;
            else
                m_now[outbound.tag] =
                    outbound.defaultMember.isEmpty() ? outbound.members.front() : outbound.defaultMember;
        }
    }
}

void Outbounds::start() {
    for (const OutboundConfig& outbound : m_config.outbounds) {
        if (outbound.type != QLatin1String("urltest"))
            continue;
        const QString tag = outbound.tag;
        auto* timer = new QTimer(this);
        timer->setInterval(outbound.interval);
        connect(timer, &QTimer::timeout, this, [this, tag] { checkGroup(tag); });
        timer->start();
        // The first check runs as soon as the event loop does, instead of after a whole interval,
        // which is three minutes by default.
        QTimer::singleShot(0, this, [this, tag] { checkGroup(tag); });
    }
}

// Follows the members in use down to a leaf: if "select" uses "auto" and that uses "node-a", the
// result is all three in this order. A tag that is no group comes back alone, so the last entry is
// what gets dialled.
QStringList Outbounds::chainOf(const QString& tag) const {
    QStringList chain{tag};
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (!m_now.count(chain.back()))
            break;
        chain << memberInUse(chain.back());
    }
    return chain;
}

QString Outbounds::memberInUse(const QString& group) const {
    const QString& now = m_now.at(group);
    if (!now.isEmpty())
        return now;
    // A urltest group has no choice before its first check ends, yet traffic may already arrive;
    // it then uses the best measured member or, without any history, the first one. The flag is
    // not needed here.
    bool measured = false;
    return pickByHistory(*m_config.outbound(group), &measured);
}

// Takes one step only, unlike chainOf: for a selector on "auto" it gives "auto", not the member of
// "auto". It is the key under which delays are stored and looked up, and it is empty for a urltest
// group without a choice.
QString Outbounds::realTag(const QString& tag) const {
    const auto it = m_now.find(tag);
    return it == m_now.end() ? tag : it->second;
}

// protocol/group/urltest.go, URLTestGroup.Select: the current member keeps its place unless
// another is faster by more than the tolerance.
QString Outbounds::pickByHistory(const OutboundConfig& group, bool* measured) const {
    QString best;
    int bestDelay = 0;
    const QString& current = m_now.at(group.tag);
    // The current member starts as the one to beat, but only if it has a delay on record; after a
    // failed measurement it loses that advantage.
    if (!current.isEmpty()) {
        if (const auto it = m_history.find(realTag(current)); it != m_history.end()) {
            best = current;
            bestDelay = it->second.delay;
        }
    }
    for (const QString& member : group.members) {
        const auto it = m_history.find(realTag(member));
        if (it == m_history.end())
            continue;
        // With a tolerance of 50 and a best of 120 ms, a member at 80 does not win (120 > 130 is
        // false) but one at 60 does (120 > 110). A bestDelay of 0 means nothing is picked yet,
        // which works because keep stores positive delays only.
        if (bestDelay == 0 || bestDelay > it->second.delay + group.tolerance) {
            bestDelay = it->second.delay;
            best = member;
        }
    }
    *measured = !best.isEmpty();
    // The first member is only a fallback, and measured stays false so that checkGroup can tell it
    // from a real result.
    return best.isEmpty() ? group.members.front() : best;
}

QString Outbounds::typeOf(const QString& tag) const {
    const OutboundConfig* outbound = m_config.outbound(tag);
    return outbound ? outbound->type : QString();
}

QCoro::Task<DialResult> Outbounds::dial(QString tag, QString host, quint16 port,
                                        std::chrono::milliseconds limit, bool tls) {
    // The chain is fixed before the wait, so the result names the path really dialled even if a
    // group switches meanwhile.
    const QStringList chain = chainOf(tag);
    DialResult result = co_await dialLeaf(chain.back(), host, port, limit, tls);
    // Set on failure too, and it replaces the chain of a detour that dialLeaf may have returned.
    result.chain = chain;
    co_return result;
}

QCoro::Task<DialResult> Outbounds::dialLeaf(QString tag, QString host, quint16 port,
                                            std::chrono::milliseconds limit, bool tls) {
    const OutboundConfig* outbound = m_config.outbound(tag);
    DialResult result;
    if (!outbound) {
        result.error = QStringLiteral("outbound not found: %1").arg(tag);
        co_return result;
    }
    // A simulated outbound contacts no server of its own: unless the conditions block it, traffic
    // goes straight to the target.
    if (outbound->isSimulated()) {
        if (conditionFor(tag).blocked) {
            result.error = QStringLiteral("dial tcp %1: connection refused").arg(hostPort(host, port));
            co_return result;
        }
        co_return co_await connectDirect(host, port, limit, tls);
    }
    if (outbound->type == QLatin1String("direct"))
        co_return co_await connectDirect(host, port, limit, tls);
    if (outbound->type == QLatin1String("block")) {
        result.error = QStringLiteral("blocked");
        co_return result;
    }
    // socks or http: reach the server (directly or through the detour), then ask it for the target.
    QElapsedTimer clock;
    // Started before the server is reached, so connecting and the proxy handshake together share
    // the limit.
    clock.start();
    DialResult base;
    // One socket serves the whole path, so the tls choice must be handed down to where it is
    // created, even though the TLS handshake with the target comes later.
    if (outbound->detour.isEmpty())
        base = co_await connectDirect(outbound->server, quint16(outbound->serverPort), limit, tls);
    else
        base = co_await dial(outbound->detour, outbound->server, quint16(outbound->serverPort), limit, tls);
    if (!base.socket)
        co_return base;
    QString error;
    if (outbound->type == QLatin1String("socks"))
        error = co_await socksConnect(base.socket.get(), outbound, host, port, remaining(clock, limit));
    else
        error = co_await httpConnect(base.socket.get(), outbound, host, port, remaining(clock, limit));
    if (!error.isEmpty()) {
        // A refused or half-finished handshake leaves the stream unusable for the target, so it is
        // dropped at once.
        base.socket->abort();
        result.error = error;
        co_return result;
    }
    result.socket = std::move(base.socket);
    co_return result;
}

QCoro::Task<ProbeResult> Outbounds::measure(QString tag, QUrl url, std::chrono::milliseconds limit) {
    // Stores nothing; checkGroup records the result under the name it chose.
    co_return co_await probeLeaf(chainOf(tag).back(), url, limit);
}

// experimental/clashapi/proxies.go, getProxyDelay: the result is kept under RealTag.
QCoro::Task<ProbeResult> Outbounds::probe(QString tag, QUrl url, std::chrono::milliseconds limit) {
    const QStringList chain = chainOf(tag);
    ProbeResult result;
    if (limit > 0ms) {
        result = co_await probeLeaf(chain.back(), url, limit);
    } else {
        result.timedOut = true; // a limit of 0 or less has passed before the test begins
        result.error = QStringLiteral("context deadline exceeded");
    }
    keep(realTag(tag), result);
    // A delay of 0 marks failure. The checks started here are not awaited, so the caller gets its
    // answer without waiting for a full round.
    if (result.delay == 0) {
        // A failed member is looked at again at once instead of waiting for the next round.
        for (const QString& name : chain)
            if (typeOf(name) == QLatin1String("urltest"))
                checkGroup(name);
    }
    co_return result;
}

QCoro::Task<ProbeResult> Outbounds::probeLeaf(QString tag, QUrl url, std::chrono::milliseconds limit) {
    ProbeResult result;
    const OutboundConfig* outbound = m_config.outbound(tag);
    if (!outbound) {
        result.error = QStringLiteral("outbound not found: %1").arg(tag);
        co_return result;
    }
    if (outbound->isSimulated()) {
        const Condition condition = conditionFor(tag);
        if (condition.blocked) {
            result.error = QStringLiteral("connection refused");
            co_return result;
        }
        // A delay equal to the limit already counts as a timeout: 3000 ms against a limit of 2000
        // waits 2000 and fails.
        if (condition.delayMs >= limit.count()) {
            co_await QCoro::sleepFor(limit);
            result.timedOut = true;
            result.error = QStringLiteral("context deadline exceeded");
            co_return result;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(condition.delayMs));
        // Reports the configured delay rather than the time slept, so timer jitter does not show
        // in the result.
        result.delay = condition.delayMs;
        co_return result;
    }
    // common/urltest/urltest.go, URLTest: a HEAD request, over TLS for https; any answer passes.
    const bool secure = url.scheme() == QLatin1String("https");
    if (!secure && url.scheme() != QLatin1String("http")) {
        result.error = QStringLiteral("unsupported probe URL scheme: %1").arg(url.scheme());
        co_return result;
    }
    QElapsedTimer clock;
    clock.start();
    const QString host = url.host();
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    // Callers have already followed the groups, so the leaf is dialled directly. The clock is
    // running by now, and the delay therefore includes connecting.
    DialResult connection = co_await dialLeaf(tag, host, port, limit, secure);
    if (!connection.socket) {
        result.timedOut = clock.elapsed() >= limit.count();
        result.error = connection.error;
        co_return result;
    }
    if (secure) {
        // The cast relies on secure having been passed to dialLeaf, which makes connectDirect
        // create a QSslSocket.
        auto* tls = qobject_cast<QSslSocket*>(connection.socket.get());
        // The TCP peer may be a proxy server, so the certificate has to be checked against the
        // host of the URL, and this must be set before encryption starts.
        tls->setPeerVerifyName(host);
        tls->startClientEncryption();
        const bool encrypted = co_await waitSocket(
            tls, [](QAbstractSocket* s) { return static_cast<QSslSocket*>(s)->isEncrypted(); },
            remaining(clock, limit));
        if (!encrypted) {
            result.timedOut = clock.elapsed() >= limit.count();
            result.error = result.timedOut ? QStringLiteral("context deadline exceeded")
                                           : QStringLiteral("tls: %1").arg(tls->errorString());
            tls->abort();
            co_return result;
        }
    }
    QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty())
        path = QStringLiteral("/");
    if (url.hasQuery())
        path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    const QString hostHeader = url.port() < 0 ? host : hostPort(host, port);
    connection.socket->write("HEAD " + path.toUtf8() + " HTTP/1.1\r\nHost: " + hostHeader.toUtf8() +
                             "\r\nUser-Agent: devcore\r\nConnection: close\r\n\r\n");
    auto line = co_await readUntil(connection.socket.get(), "\r\n", 8192, remaining(clock, limit));
    // The status line is all the measurement needs, so the rest of the answer is discarded.
    connection.socket->abort();
    if (!line || !line->startsWith("HTTP/")) {
        result.timedOut = clock.elapsed() >= limit.count();
        result.error =
            result.timedOut ? QStringLiteral("context deadline exceeded") : QStringLiteral("unexpected EOF");
        co_return result;
    }
    // At least 1, because 0 would be taken for a failure by keep and probe.
    result.delay = int(std::max<qint64>(1, clock.elapsed()));
    co_return result;
}

// protocol/group/urltest.go, urlTest and performUpdateCheck.
QCoro::Task<> Outbounds::checkGroup(QString tag) {
    const OutboundConfig* group = m_config.outbound(tag);
    // The timer, the first check and a failed probe can all call this, so m_checking lets only one
    // round per group run at a time.
    if (!group || group->type != QLatin1String("urltest") || m_checking.count(tag))
        co_return;
    m_checking.insert(tag);
    // Tasks start at once, so the members are measured side by side; a member that is a group
    // is measured once, under the name it uses now.
    QStringList names;
    std::vector<QCoro::Task<ProbeResult>> running;
    for (const QString& member : group->members) {
        const QString name = realTag(member);
        // Two members can lead to the same name, such as "node-a" and a selector now using
        // "node-a"; the second is skipped. names and running grow together, so one index fits
        // both.
        if (names.contains(name))
            continue;
        names << name;
        running.push_back(measure(member, group->url, kGroupProbeLimit));
    }
    // All the probes are already under way, so waiting for them in turn takes about as long as the
    // slowest one.
    for (int i = 0; i < int(running.size()); ++i)
        keep(names[i], co_await std::move(running[size_t(i)]));
    m_checking.erase(tag);

    const QString current = m_now[tag];
    bool measured = false;
    const QString chosen = pickByHistory(*group, &measured);
    // The first round always settles on a member, even if none answered. Later rounds need a
    // measured winner, so a round in which everything fails keeps the current member. Only a later
    // change is logged and announced.
    if (current.isEmpty() || (measured && chosen != current)) {
        m_now[tag] = chosen;
        if (!current.isEmpty()) {
            CoreLog::instance().info(QStringLiteral("outbound/urltest[%1]: switched to %2").arg(tag, chosen));
            emit memberChanged(tag, group->interruptExisting);
        }
    }
}

// A failure erases the old delay, so pickByHistory passes over that member until it answers again.
void Outbounds::keep(const QString& name, const ProbeResult& result) {
    if (result.delay > 0)
        m_history[name] = HistoryEntry{QDateTime::currentDateTimeUtc(), result.delay};
    else
        m_history.erase(name);
}

Outbounds::Selection Outbounds::select(const QString& group, const QString& member) {
    const OutboundConfig* outbound = m_config.outbound(group);
    if (!outbound)
        return Selection::UnknownGroup;
    if (outbound->type != QLatin1String("selector"))
        return Selection::NotSelector;
    if (!outbound->members.contains(member))
        return Selection::UnknownMember;
    // protocol/group/selector.go, SelectOutbound: only a change is stored, and interrupts.
    if (m_now[group] != member) {
        // Updated before the signal, so whoever handles it already finds the new member in use.
        m_now[group] = member;
        CoreLog::instance().info(QStringLiteral("outbound/selector[%1]: selected %2").arg(group, member));
        // A failed store is only logged: the choice still holds for this run and the call reports
        // Done.
        if (const QString error = m_cache.storeSelected(group, member); !error.isEmpty())
            CoreLog::instance().error(QStringLiteral("store selected: %1").arg(error));
        emit memberChanged(group, outbound->interruptExisting);
    }
    return Selection::Done;
}

ordered_json Outbounds::proxyJson(const QString& tag) const {
    const OutboundConfig* outbound = m_config.outbound(tag);
    if (!outbound)
        return nullptr;
    ordered_json entry;
    entry["type"] = outboundDisplayType(outbound->type).toStdString();
    entry["name"] = tag.toStdString();
    entry["udp"] = outbound->type != QLatin1String("block") && outbound->type != QLatin1String("http");
    // A group shows the history of the member it uses now (adapter/experimental.go, OutboundTag).
    ordered_json history = ordered_json::array();
    if (auto it = m_history.find(realTag(tag)); it != m_history.end())
        history.push_back(ordered_json{{"time", it->second.time.toString(Qt::ISODateWithMs).toStdString()},
                                       {"delay", it->second.delay}});
    entry["history"] = history;
    if (outbound->isGroup()) {
        // This is the recorded choice, so a urltest group shows an empty name until its first
        // check ends, even while memberInUse already falls back to a member.
        entry["now"] = m_now.at(tag).toStdString();
        ordered_json all = ordered_json::array();
        for (const QString& member : outbound->members)
            all.push_back(member.toStdString());
        entry["all"] = all;
    }
    return entry;
}

ordered_json Outbounds::proxiesJson() const {
    // ordered_json keeps the insertion order, so clients see the proxies in the order of the
    // document.
    ordered_json proxies = ordered_json::object();
    for (const OutboundConfig& outbound : m_config.outbounds)
        proxies[outbound.tag.toStdString()] = proxyJson(outbound.tag);
    return ordered_json{{"proxies", proxies}};
}
