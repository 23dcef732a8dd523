/*
 * Finds out whether the default gateway is a phone that offers the proxies, by logging in to it
 * over SOCKS5. detectPhone asks the platform for the gateway and hands its address with the
 * derived login to probePhoneProxy, which runs negotiate on a socket of its own. The dialogue
 * waits through waitFor under a time limit at each step, and failures on the way become false or
 * an empty result.
 */
#include "phone_route.h"

#include "common/build_config.h"
#include "platform/platform.h"
#include "settings/settings_store.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <qcoro/qcorotimer.h>

namespace {
// Shared with the phone application; both sides derive the same password from the seed.
constexpr char kPasswordPrefix[] = "torvex-lan:1";
// sizeof counts the closing zero byte, hence the minus one; only the 12 characters themselves are
// hashed.
static_assert(sizeof(kPasswordPrefix) - 1 == 12);

// Waits without blocking until `ready` holds, the socket is gone or `limit` passes. Every socket
// event restarts `wake` at zero, so the wait ends as soon as something happened; the connections
// end with `wake`.
QCoro::Task<bool> waitFor(QTcpSocket& socket, std::function<bool()> ready, std::chrono::milliseconds limit) {
    QTimer wake;
    wake.setSingleShot(true);
    const auto poke = [&wake] {
        wake.start(0);
    };
    QObject::connect(&socket, &QTcpSocket::readyRead, &wake, poke);
    QObject::connect(&socket, &QTcpSocket::stateChanged, &wake, poke);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &wake, poke);
    const QDeadlineTimer deadline(limit);
    // `ready` is asked before the socket's state, so a reply that arrived just before the peer
    // closed still counts.
    while (!ready()) {
        if (socket.state() == QAbstractSocket::UnconnectedState || deadline.hasExpired())
            co_return false;
        wake.start(int(std::max<qint64>(1, deadline.remainingTime())));
        co_await qCoro(wake).waitForTimeout();
    }
    co_return true;
}

// Exactly two bytes; whatever came beyond them stays in the socket for the next read.
QCoro::Task<std::optional<QByteArray>> readTwo(QTcpSocket& socket, std::chrono::milliseconds limit) {
    const bool arrived = co_await waitFor(socket, [&socket] { return socket.bytesAvailable() >= 2; }, limit);
    if (!arrived)
        co_return std::nullopt;
    co_return socket.read(2);
}

QCoro::Task<bool> negotiate(QTcpSocket& socket, QString address, quint16 port, LanCredentials credentials,
                            Timings timings) {
    socket.connectToHost(address, port);
    const bool connected = co_await waitFor(
        socket, [&socket] { return socket.state() == QAbstractSocket::ConnectedState; }, timings.phoneConnectLimit);
    if (!connected)
        co_return false;

    // SOCKS5 greeting: version 5, one method on offer, method 2 for user and password. A proxy
    // that picks another method is refused, since it would not check the credentials.
    socket.write(QByteArray("\x05\x01\x02", 3));
    const std::optional<QByteArray> method = co_await readTwo(socket, timings.phoneReadLimit);
    if (!method || *method != QByteArray("\x05\x02", 2))
        co_return false;

    const QByteArray user = credentials.user.toUtf8();
    const QByteArray password = credentials.password.toUtf8();
    // The login gives each length in a single byte, so more than 255 UTF-8 bytes cannot be sent.
    if (user.size() > 255 || password.size() > 255)
        co_return false;
    QByteArray login("\x01", 1);
    // User torvex with a 24-character password makes 33 bytes: 1, 6, the name, 24, the password.
    login.append(char(user.size())).append(user).append(char(password.size())).append(password);
    socket.write(login);
    const std::optional<QByteArray> status = co_await readTwo(socket, timings.phoneReadLimit);
    // The second byte is the verdict, zero meaning accepted; without a reply the optional is empty
    // and the result false.
    co_return status && status->at(1) == 0;
}

} // namespace

LanCredentials lanCredentials(const SettingsStore& settings, const BuildConfig& config) {
    // Trimmed so that stray spaces around a stored seed do not change the password.
    const QString seed = settings.get(keys::lanSeed).value_or(config.vpnApiBase).trimmed();
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray(kPasswordPrefix) + seed.toUtf8(), QCryptographicHash::Sha256);
    return LanCredentials{QStringLiteral("torvex"), QString::fromLatin1(digest.toHex().left(24))};
}

QCoro::Task<std::optional<QString>> defaultGateway(Platform& platform) {
    try {
        co_return co_await platform.defaultGateway();
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> probePhoneProxy(QString address, LanCredentials credentials, quint16 port,
                                  Timings timings) {
    QTcpSocket socket;
    bool accepted = false;
    try {
        accepted = co_await negotiate(socket, address, port, credentials, timings);
    } catch (...) {
        accepted = false;
    }
    // Reached after success, refusal and exception alike; abort drops the connection at once
    // instead of waiting for unsent data.
    socket.abort();
    co_return accepted;
}

QCoro::Task<std::optional<PhoneHost>> detectPhone(Platform& platform, LanCredentials credentials,
                                                  quint16 port, Timings timings) {
    const std::optional<QString> gateway = co_await defaultGateway(platform);
    if (!gateway)
        co_return std::nullopt;
    const bool accepted = co_await probePhoneProxy(*gateway, credentials, port, timings);
    if (!accepted)
        co_return std::nullopt;
    co_return PhoneHost{*gateway};
}

QCoro::Task<std::optional<PhoneHost>> GatewayPhoneRoute::detectPhone(LanCredentials credentials) {
    co_return co_await ::detectPhone(m_platform, credentials, m_port, m_timings);
}
