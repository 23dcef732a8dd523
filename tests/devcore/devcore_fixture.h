/*
 * Starts the devcore binary as a child process in a temporary folder and gives a test what it
 * needs to drive it. Ports picked beforehand go into a JSON config, the core is started on that
 * file, and the start counts once "devcore ready" appears on its standard output. The test then
 * sends traffic through the core's inbounds to a local web server and asks the control API over
 * HTTP what came of it. The web server answers from Qt signals on the test's own thread, so a wait
 * that blocks without running events also keeps it from answering.
 */
#pragma once

// Runs devcore as a child process on a document, and talks to it the way the program does.

#include "support/await.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace devcore_test {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// A port that was free a moment ago. Another process may take it before the core binds it, so a
// core started on such ports goes through Devcore::startRetrying.
inline quint16 freePort() {
    // Port 0 lets the system choose; the server closes on return, which frees the number for the
    // core.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

struct HttpResult {
    int status = 0; // 0: no reply
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // With exceptions off, an empty or malformed body becomes a discarded value, on which
    // contains() is false, instead of a throw.
    json parsed() const { return json::parse(body.toStdString(), nullptr, false); }
};

// One request with a limit; `proxy` for requests through an inbound.
inline HttpResult httpRequest(const QByteArray& method, const QUrl& url,
                              const QList<QPair<QByteArray, QByteArray>>& headers = {},
                              const QByteArray& body = {},
                              const QNetworkProxy& proxy = QNetworkProxy::NoProxy) {
    QNetworkAccessManager manager;
    manager.setProxy(proxy);
    QNetworkRequest request(url);
    for (const auto& [key, value] : headers)
        request.setRawHeader(key, value);
    // Declared after the manager, so it is destroyed first and does not outlive the object that
    // made it.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
    // A request that runs past 15 seconds yields a default result whose error is still NoError, so
    // status 0 is the sign to test for.
    if (!test::runUntil([&] { return reply->isFinished(); }, 15s)) {
        reply->abort();
        return {};
    }
    HttpResult result;
    // With no HTTP response the attribute is an invalid QVariant and toInt() gives 0, so a refused
    // connection also ends as status 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.error = reply->error();
    return result;
}

// A local web server: every request gets `body` and the connection is closed.
class WebServer : public QObject {
public:
    explicit WebServer(QByteArray body) : m_body(std::move(body)) {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting clients, so the queue is drained until it
            // returns null.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // peek() copies the bytes without taking them, because the readAll() below
                    // consumes them. The raw requests of all connections pile up here in order of
                    // arrival.
                    m_seen += socket->peek(socket->bytesAvailable());
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    ++m_requests;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  m_body);
                    // The socket closes after its pending data has been written, so a large body
                    // is not cut short.
                    socket->disconnectFromHost();
                });
                // Deletion is left to the event loop because the socket is still emitting a signal
                // at this point.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int requests() const { return m_requests; }
    const QByteArray& seen() const { return m_seen; }
    QString url(const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("http://%1:%2/page?x=1").arg(host).arg(port());
    }

private:
    QTcpServer m_server;
    QByteArray m_body;
    QByteArray m_seen;
    int m_requests = 0;
};

// Holds one core process at a time. The folder outlives the single run, so files written in one
// run are there for the next start on the same object.
class Devcore {
public:
    Devcore() { m_conditions = m_dir.filePath(QStringLiteral("conditions.json")); }
    ~Devcore() {
        // The process must be gone before the members are destroyed, since that removes the folder
        // it works in.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    QString dir() const { return m_dir.path(); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    void setConditions(const json& conditions) {
        // Written whole in one rename so the core never reads half a file.
        QFile file(m_conditions + QStringLiteral(".tmp"));
        // A failed ASSERT leaves just this function, which has to return void for it; the caller
        // carries on with the failure recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(conditions.dump()));
        file.close();
        // QFile::rename does not replace an existing file, so the old one has to go first.
        QFile::remove(m_conditions);
        ASSERT_TRUE(QFile::rename(file.fileName(), m_conditions));
    }

    // One more variable in the environment of every later start.
    void setEnvironment(const QString& name, const QString& value) { m_environment.insert(name, value); }

    // Ends the core as the program does (SIGTERM), and waits for it.
    void stop() {
        m_process.terminate();
        m_process.waitForFinished(10000);
    }

    // Starts the core and returns once it has bound every listener (or has ended).
    bool start(const ordered_json& config, QStringList extra = {}) {
        writeConfig(config);
        // Later inserts win: a variable from setEnvironment overrides an inherited one, but not
        // the two set below.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(m_environment);
        environment.insert(QStringLiteral("TORVEX_DEVCORE_CONDITIONS"), m_conditions);
        environment.insert(QStringLiteral("TORVEX_DEVCORE_ANNOUNCE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        QStringList arguments{QStringLiteral("run"), QStringLiteral("-c"),
                              path(QStringLiteral("config.json"))};
        // For extra = {"-D", dir} the command line is: run -c dir/config.json -D dir
        // --disable-color.
        arguments << extra << QStringLiteral("--disable-color");
        // Without this, the ready line of an earlier run would make the new start look finished at
        // once.
        m_stdout.clear();
        m_process.start(QStringLiteral(DEVCORE_BINARY), arguments);
        if (!m_process.waitForStarted(10000))
            return false;
        test::runUntil(
            [&] {
                // The output is gathered because the ready line may arrive in pieces. A core that
                // exits ends the wait early.
                m_stdout += m_process.readAllStandardOutput();
                return m_stdout.contains("devcore ready\n") || m_process.state() == QProcess::NotRunning;
            },
            30s);
        // Both are needed: a core may print the line and then end, or run on without having
        // printed it in 30 seconds.
        return m_stdout.contains("devcore ready\n") && m_process.state() == QProcess::Running;
    }

    // Starts the core on a document made by `document`, which picks its ports anew on each call:
    // a start that lost one of its ports to another process is tried again.
    bool startRetrying(const std::function<ordered_json()>& document, QStringList extra = {}) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (start(document(), extra))
                return true;
            // start() can give up on a core that is still running, and the QProcess cannot be
            // started again until that one has ended.
            if (m_process.state() != QProcess::NotRunning) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
            // A port clash is the one failure worth another try. For others the error text is
            // kept, so the test can print it.
            if (!standardError().contains(QLatin1String("address already in use")))
                return false;
            // An old clash message left here would make a different failure in the next attempt
            // pass for another clash.
            m_stderr.clear();
        }
        return false;
    }

    // Runs the core to its end on a document it should refuse; returns the exit code.
    int runToEnd(const QByteArray& document, QStringList arguments = {}) {
        QFile file(path(QStringLiteral("config.json")));
        file.open(QIODevice::WriteOnly);
        file.write(document);
        file.close();
        if (arguments.isEmpty())
            arguments = {QStringLiteral("run"), QStringLiteral("-c"), file.fileName(),
                         QStringLiteral("--disable-color")};
        m_process.start(QStringLiteral(DEVCORE_BINARY), arguments);
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
            // Lies outside the range of real exit codes, so a hang is not mistaken for a refusal.
            return -1000;
        }
        m_stderr += m_process.readAllStandardError();
        return m_process.exitCode();
    }

    bool running() const { return m_process.state() == QProcess::Running; }
    QString standardError() {
        // Reading drains the pipe, so the text is added to what came before and repeated calls
        // return all of it.
        m_stderr += m_process.readAllStandardError();
        return QString::fromUtf8(m_stderr);
    }

private:
    void writeConfig(const ordered_json& config) {
        QFile file(path(QStringLiteral("config.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(config.dump(2)));
    }

    // Declared before m_process and so destroyed after it.
    QTemporaryDir m_dir;
    QString m_conditions;
    QProcessEnvironment m_environment;
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
};

// The control API as the program calls it.
class Api {
public:
    Api(quint16 port, QString secret) : m_port(port), m_secret(std::move(secret)) {}
    // encodedPath must already be percent-encoded. The default secret is a marker for the object's
    // own one; an empty string sends no Authorization header, and other text is sent as given.
    HttpResult call(const QByteArray& method, const QByteArray& encodedPath, const QByteArray& body = {},
                    const QString& secret = QStringLiteral("<own>")) const {
        QList<QPair<QByteArray, QByteArray>> headers;
        const QString used = secret == QLatin1String("<own>") ? m_secret : secret;
        if (!used.isEmpty())
            headers << qMakePair(QByteArray("Authorization"), "Bearer " + used.toUtf8());
        if (!body.isEmpty())
            headers << qMakePair(QByteArray("Content-Type"), QByteArray("application/json"));
        // fromEncoded keeps the escapes, so a name such as "a/b", encoded as a%2Fb, stays one path
        // segment.
        const QUrl url = QUrl::fromEncoded("http://127.0.0.1:" + QByteArray::number(m_port) + encodedPath);
        return httpRequest(method, url, headers, body);
    }
    json proxy(const QString& name) const {
        return call("GET", "/proxies/" + QUrl::toPercentEncoding(name)).parsed();
    }
    // An empty result means either that the group has no current member or that the reply had no
    // "now" at all.
    QString now(const QString& group) const {
        const json entry = proxy(group);
        return entry.contains("now") ? QString::fromStdString(entry["now"].get<std::string>()) : QString();
    }
    HttpResult select(const QString& group, const QString& member) const {
        return call("PUT", "/proxies/" + QUrl::toPercentEncoding(group),
                    QByteArray::fromStdString(json{{"name", member.toStdString()}}.dump()));
    }
    HttpResult delay(const QString& name, int timeout = 6000,
                     const QString& url = QStringLiteral("http://127.0.0.1:9/generate_204")) const {
        return call("GET", "/proxies/" + QUrl::toPercentEncoding(name) + "/delay?url=" +
                               QUrl::toPercentEncoding(url) + "&timeout=" + QByteArray::number(timeout));
    }

private:
    quint16 m_port;
    QString m_secret;
};

inline QNetworkProxy httpProxy(quint16 port) {
    return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", port);
}
inline QNetworkProxy socksProxy(quint16 port, const QString& user = {}, const QString& password = {}) {
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", port, user, password);
}

// A CONNECT tunnel through an inbound, left open; empty reply line when refused.
struct Tunnel {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray status;
    bool open(quint16 proxyPort, const QString& target) {
        socket->connectToHost(QHostAddress::LocalHost, proxyPort);
        if (!socket->waitForConnected(10000))
            return false;
        socket->write("CONNECT " + target.toUtf8() + " HTTP/1.1\r\nHost: " + target.toUtf8() + "\r\n\r\n");
        QByteArray head;
        // A proxy that hangs up without a full head ends the wait too.
        test::runUntil([&] {
            head += socket->readAll();
            return head.contains("\r\n\r\n") || socket->state() != QAbstractSocket::ConnectedState;
        });
        // Keeps the first line, so a test can tell a 403 from a dropped connection. With no line
        // end indexOf gives -1 and the status is empty.
        status = head.left(head.indexOf("\r\n"));
        return status.startsWith("HTTP/1.1 200");
    }
    // Holds at once for a socket that never connected, so call it after a successful open().
    bool closedByPeer(std::chrono::milliseconds limit) {
        return test::runUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, limit);
    }
};

} // namespace devcore_test
