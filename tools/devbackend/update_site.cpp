/*
 * Builds the update manifest from the state's "update" object and sends the installer over a raw
 * socket. manifest() takes hash and size from digestOf(), which keeps its results in a cache
 * shared by the whole process, and then lets the state override them, so the published values can
 * differ from the file. streamInstaller() starts an object that owns itself, writes the HTTP head
 * by hand and refills the socket as it drains.
 */
#include "update_site.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QTcpSocket>

namespace update_site {

namespace {

constexpr qint64 kChunk = 256 * 1024;
// A new chunk is queued only while less than this is waiting, so one response holds under 1 MiB +
// 256 KiB in the socket's buffer.
constexpr qint64 kHighWater = 1024 * 1024;

struct CachedDigest {
    // -1 matches no real file size, so a new entry is hashed on first use.
    qint64 size = -1;
    QDateTime modified;
    FileDigest digest;
};

// Feeds one response from a file as the socket drains; deletes itself at the end.
class InstallerStream : public QObject {
public:
    InstallerStream(QTcpSocket* socket, const QString& path, bool corrupt, bool withLength, QObject* parent)
        : QObject(parent), m_socket(socket), m_file(path) {
        if (!m_file.open(QIODevice::ReadOnly)) {
            m_socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
            m_socket->disconnectFromHost();
            deleteLater();
            return;
        }
        m_size = m_file.size();
        // -1 falls in no chunk, so nothing is flipped. A 10-byte file flips index 5, a 1-byte file
        // index 0.
        m_flipAt = corrupt && m_size > 0 ? m_size / 2 : -1;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        if (withLength)
            head += "Content-Length: " + QByteArray::number(m_size) + "\r\n";
        head += "Connection: close\r\n\r\n";
        m_socket->write(head);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &InstallerStream::pump);
        connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        // Covers a socket deleted without a disconnected signal; m_socket, a QPointer, is null by
        // then.
        connect(m_socket, &QObject::destroyed, this, &QObject::deleteLater);
        pump();
    }

private:
    void pump() {
        if (!m_socket || m_done)
            return;
        while (m_socket->bytesToWrite() < kHighWater && m_sent < m_size) {
            QByteArray chunk = m_file.read(std::min(kChunk, m_size - m_sent));
            if (chunk.isEmpty())
                break;
            // m_flipAt counts from the start of the file, so it is made relative to the chunk:
            // with 600000 bytes the flip is at 300000, which is index 37856 of the second chunk
            // (starting at 262144).
            if (m_flipAt >= m_sent && m_flipAt < m_sent + chunk.size())
                chunk[m_flipAt - m_sent] = char(chunk[m_flipAt - m_sent] ^ 0x5a);
            m_sent += chunk.size();
            m_socket->write(chunk);
        }
        if (m_sent >= m_size || m_file.atEnd()) {
            // bytesWritten keeps firing while the queue drains; the flag makes those calls return
            // at once.
            m_done = true;
            m_socket->disconnectFromHost(); // after what is queued has gone out
        }
    }

    QPointer<QTcpSocket> m_socket;
    QFile m_file;
    qint64 m_size = 0;
    qint64 m_sent = 0;
    qint64 m_flipAt = -1;
    bool m_done = false;
};

QString str(const nlohmann::ordered_json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

FileDigest digestOf(const QString& path) {
    static QHash<QString, CachedDigest> cache;
    const QFileInfo info(path);
    if (!info.isFile())
        return {};
    CachedDigest& entry = cache[path];
    // "Unchanged" means same size and same modification time; the content is not read again. If
    // opening fails below, the entry stays as it was and the next call tries again.
    if (entry.size == info.size() && entry.modified == info.lastModified())
        return entry.digest;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    entry = {info.size(), info.lastModified(), {hash.result().toHex(), info.size()}};
    return entry.digest;
}

QByteArray manifest(const nlohmann::ordered_json& update, const QString& installerPath,
                    const QString& installerUrl) {
    using json = nlohmann::ordered_json;
    // Sent as it stands, so the body need not be valid JSON; the other switches are then ignored.
    if (update.contains("manifest_raw"))
        return QByteArray::fromStdString(str(update, "manifest_raw").toStdString());
    json reply{{"build", update.value("build", 0)},
               {"version", update.value("version", "")},
               {"min_build", update.value("min_build", 0)}};
    if (update.value("no_windows", false))
        return QByteArray::fromStdString(reply.dump());
    const FileDigest digest = digestOf(installerPath);
    QByteArray sha = digest.sha256Hex;
    if (update.contains("sha256"))
        sha = str(update, "sha256").toLatin1();
    // Applied after the override, so it changes a hash given by the state too.
    if (update.value("sha256_upper", false))
        sha = sha.toUpper();
    // An unreadable file has size -1 and an empty hash; it is published with size 0. A "size" in
    // the state is copied with whatever JSON type it has.
    reply["windows"] = {
        {"url", installerUrl.toStdString()},
        {"sha256", sha.toStdString()},
        {"size", update.contains("size") ? update["size"] : json(std::max<qint64>(0, digest.size))}};
    return QByteArray::fromStdString(reply.dump());
}

void streamInstaller(QTcpSocket* socket, const QString& path, bool corrupt, bool withLength,
                     QObject* parent) {
    new InstallerStream(socket, path, corrupt, withLength, parent);
}

} // namespace update_site
