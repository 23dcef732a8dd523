#include "single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <cstdio>
#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

namespace {

const QByteArray kWake = QByteArrayLiteral("wake\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");

// The lock files this process holds, so that a lock naming this process is told apart from one
// an earlier process with the same id left behind.
QSet<QString>& heldLocks() {
    static QSet<QString> held;
    return held;
}

} // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), m_directory(std::move(directory)) {}

SingleInstance::~SingleInstance() {
    if (m_server)
        m_server->close();
    if (m_lock && m_lock->isLocked())
        heldLocks().remove(lockPath());
}

QString SingleInstance::lockPath() const {
    return QDir(m_directory).filePath(QStringLiteral("instance.lock"));
}

QString SingleInstance::pendingLinkPath() const {
    return QDir(m_directory).filePath(QStringLiteral("pending-link.txt"));
}

QString SingleInstance::keyPath() const {
    return QDir(m_directory).filePath(QStringLiteral("instance.key"));
}

QString SingleInstance::socketPath() const {
    return QDir(m_directory).filePath(QStringLiteral("instance.socket"));
}

bool SingleInstance::namedByKey() const {
#ifdef Q_OS_WIN
    return true;
#else
    return socketPath().toUtf8().size() >= 100; // sockaddr_un holds 108 bytes
#endif
}

QString SingleInstance::serverName() const {
    // A socket inside the user's own directory: no other user can take the name or connect.
    if (!namedByKey())
        return socketPath();
    // Pipe names on Windows, like socket names in the shared temporary folder, are open to every
    // user: one who knew the name could take it before this user's program does and answer its
    // later starts. So the name is a random key that the running instance writes into the user's
    // own folder, new at every claim (a name seen while it was taken says nothing about the next).
    QFile file(keyPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray key = file.read(64).trimmed();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    if (!hex.match(QString::fromLatin1(key)).hasMatch())
        return {};
    return QStringLiteral("TORVEX-") + QString::fromLatin1(key);
}

bool SingleInstance::writeFreshKey() {
    quint32 random[4];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray key = QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex();
    QSaveFile file(keyPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return file.write(key) == key.size() && file.commit();
}

bool SingleInstance::leftByEarlierProcessWithOurId() const {
    // Process ids come round again: after a crash and a restart of the system (or of Wine, which
    // hands them out in the same order every time) the program may get the very id its lock file
    // names, and the lock then looks held by a live process of the same name, forever.
    qint64 pid = 0;
    return !heldLocks().contains(lockPath()) && m_lock->getLockInfo(&pid, nullptr, nullptr) &&
           pid == QCoreApplication::applicationPid();
}

bool SingleInstance::claim() {
    QDir dir(m_directory);
    if (!dir.exists() && dir.mkpath(QStringLiteral(".")))
        QFile::setPermissions(m_directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a lock whose process is gone is stale, however old it is.
    m_lock->setStaleLockTime(0);
    bool locked = m_lock->tryLock(0);
    if (!locked && m_lock->error() == QLockFile::LockFailedError && leftByEarlierProcessWithOurId()) {
        m_lock->removeStaleLockFile();
        locked = m_lock->tryLock(0);
    }
    if (!locked) {
        if (m_lock->error() == QLockFile::LockFailedError)
            return false;
        std::fprintf(stderr, "TORVEX: cannot create %s; a second start will not be recognised\n",
                     qPrintable(QDir::toNativeSeparators(lockPath())));
        m_lock.reset();
    }

    if (m_lock)
        heldLocks().insert(lockPath());

    if (namedByKey() && !writeFreshKey())
        std::fprintf(stderr, "TORVEX: cannot write %s; a second start will not be recognised\n",
                     qPrintable(QDir::toNativeSeparators(keyPath())));
    m_server = new QLocalServer(this);
    // On Windows this gives the pipe an access list that admits this user's account alone, so a
    // start without administrator rights still reaches an elevated instance; it does not reserve
    // the name, which is what the key is for.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so a socket left behind by a crashed instance is stale.
    QLocalServer::removeServer(serverName());
    if (!m_server->listen(serverName())) {
        std::fprintf(stderr, "TORVEX: cannot listen on %s: %s\n", qPrintable(serverName()),
                     qPrintable(m_server->errorString()));
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            const auto answer = [this, socket] {
                if (!socket->canReadLine())
                    return;
                const bool isWake = socket->readLine() == kWake;
                socket->write(kAnswer);
                socket->disconnectFromServer();
                if (isWake)
                    emit woken();
            };
            connect(socket, &QLocalSocket::readyRead, this, answer);
            answer(); // the request may have arrived with the connection
        }
    });
    return true;
}

QCoro::Task<bool> SingleInstance::wake() {
    QElapsedTimer elapsed;
    elapsed.start();
    // The running instance may still be starting: retry until it listens.
    while (true) {
        QLocalSocket socket;
        const bool connected = co_await qCoro(socket).connectToServer(serverName(), QIODevice::ReadWrite, 2s);
        if (connected) {
            socket.write(kWake);
            QByteArray answer;
            while (!answer.endsWith('\n') && elapsed.elapsed() < answerLimit.count()) {
                const QByteArray chunk = co_await qCoro(socket).read(16, 2s);
                if (chunk.isEmpty() && socket.state() != QLocalSocket::ConnectedState)
                    break;
                answer += chunk;
            }
            if (answer == kAnswer)
                co_return true;
        }
        if (elapsed.elapsed() >= answerLimit.count())
            co_return false;
        co_await QCoro::sleepFor(200ms);
    }
}

QCoro::Task<bool> SingleInstance::handOver(QStringList links) {
    if (links.isEmpty()) {
        const bool answered = co_await wake();
        co_return answered;
    }
    bool answered = true;
    for (const QString& link : std::as_const(links)) {
        // One link at a time: the file holds a single link, so wait until the previous one is taken.
        QElapsedTimer waited;
        waited.start();
        while (QFileInfo::exists(pendingLinkPath()) && waited.elapsed() < answerLimit.count())
            co_await QCoro::sleepFor(100ms);
        // Written whole or not at all, so the running instance never reads half a link.
        QSaveFile file(pendingLinkPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(link.toUtf8()) < 0 ||
            !file.commit()) {
            std::fprintf(stderr, "TORVEX: cannot write %s\n",
                         qPrintable(QDir::toNativeSeparators(pendingLinkPath())));
            co_return false;
        }
        const bool ok = co_await wake();
        answered = answered && ok;
    }
    co_return answered;
}
