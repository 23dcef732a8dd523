/*
 * Turns Qt socket signals into coroutine waits with a time limit. waitSocket re-tests a caller's
 * condition after each wake-up, and the other coroutines build on it: they pass a condition and
 * act once the wait has ended. The read helpers only look at buffered data while waiting, so a
 * failed wait consumes no bytes.
 */
#include "socket_wait.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <qcoro/qcorosignal.h>

QCoro::Task<bool> waitSocket(QAbstractSocket* target, std::function<bool(QAbstractSocket*)> ready,
                             std::chrono::milliseconds limit) {
    // The socket can be deleted while the coroutine is suspended; QPointer then turns null and the
    // loop ends with false.
    QPointer<QAbstractSocket> socket(target);
    Poke poke;
    QTimer timer;
    timer.setSingleShot(true);
    bool expired = false;
    // With `poke` as context, the connections end with this coroutine's frame, which also holds
    // the captured locals.
    QObject::connect(&timer, &QTimer::timeout, &poke, [&expired, &poke] {
        expired = true;
        emit poke.poked();
    });
    if (socket) {
        QObject::connect(socket, &QAbstractSocket::readyRead, &poke, &Poke::poked);
        QObject::connect(socket, &QAbstractSocket::bytesWritten, &poke, &Poke::poked);
        QObject::connect(socket, &QAbstractSocket::stateChanged, &poke, &Poke::poked);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, &poke, &Poke::poked);
        QObject::connect(socket, &QObject::destroyed, &poke, &Poke::poked);
        if (auto* secure = qobject_cast<QSslSocket*>(target))
            QObject::connect(secure, &QSslSocket::encrypted, &poke, &Poke::poked);
    }
    timer.start(limit);
    for (;;) {
        if (!socket)
            co_return false;
        // Tested before state and expiry, so bytes still buffered after the peer has closed count
        // as success.
        if (ready(socket))
            co_return true;
        if (socket->state() == QAbstractSocket::UnconnectedState || expired)
            co_return false;
        co_await qCoro(&poke, &Poke::poked);
    }
}

QCoro::Task<bool> connectSocket(QAbstractSocket* socket, QString host, quint16 port,
                                std::chrono::milliseconds limit) {
    socket->connectToHost(host, port);
    const bool connected = co_await waitSocket(
        socket, [](QAbstractSocket* s) { return s->state() == QAbstractSocket::ConnectedState; }, limit);
    if (!connected)
        socket->abort();
    co_return connected;
}

QCoro::Task<std::optional<QByteArray>> readExactly(QAbstractSocket* socket, qint64 size,
                                                   std::chrono::milliseconds limit) {
    const bool ok = co_await waitSocket(
        socket, [size](QAbstractSocket* s) { return s->bytesAvailable() >= size; }, limit);
    if (!ok)
        co_return std::nullopt;
    co_return socket->read(size);
}

QCoro::Task<std::optional<QByteArray>> readUntil(QAbstractSocket* socket, QByteArray delimiter,
                                                 qint64 maxSize, std::chrono::milliseconds limit) {
    qint64 end = -1;
    bool tooLong = false;
    const bool ok = co_await waitSocket(
        socket,
        [&](QAbstractSocket* s) {
            // Peeking leaves the bytes in place for the final read. A full window without the
            // delimiter also ends the wait, but `end` stays -1 and the result is none.
            const QByteArray seen = s->peek(maxSize);
            const qsizetype at = seen.indexOf(delimiter);
            if (at >= 0) {
                end = at + delimiter.size();
                return true;
            }
            tooLong = seen.size() >= maxSize;
            return tooLong;
        },
        limit);
    if (!ok || end < 0)
        co_return std::nullopt;
    co_return socket->read(end);
}

QString hostPort(const QString& host, quint16 port) {
    QHostAddress address(host);
    // "::1" with port 443 gives "[::1]:443"; domains and IPv4 addresses stay bare.
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(host).arg(port);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}
