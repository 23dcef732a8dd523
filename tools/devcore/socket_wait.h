#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Wakes a waiting coroutine; any socket signal is routed to it.
class Poke : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void poked();
};

struct DeleteLater {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};
class QTcpSocket;
using SocketPtr = std::unique_ptr<QTcpSocket, DeleteLater>;

// Resumes when `ready` holds (true), or when the socket is gone, unconnected without `ready`
// holding, or `limit` has passed (false). `ready` is re-checked after every socket event, so
// events that arrive while the coroutine is being resumed are never missed.
QCoro::Task<bool> waitSocket(QAbstractSocket* socket, std::function<bool(QAbstractSocket*)> ready,
                             std::chrono::milliseconds limit);

QCoro::Task<bool> connectSocket(QAbstractSocket* socket, QString host, quint16 port,
                                std::chrono::milliseconds limit);

// Reads exactly `size` bytes; none on close or time-out.
QCoro::Task<std::optional<QByteArray>> readExactly(QAbstractSocket* socket, qint64 size,
                                                   std::chrono::milliseconds limit);

// Reads up to and including `delimiter`, leaving later bytes in the socket; none when the
// delimiter does not come within `maxSize` bytes, on close or on time-out.
QCoro::Task<std::optional<QByteArray>> readUntil(QAbstractSocket* socket, QByteArray delimiter,
                                                 qint64 maxSize, std::chrono::milliseconds limit);

// Bracketed form of an IPv6 literal for "host:port" texts.
QString hostPort(const QString& host, quint16 port);
