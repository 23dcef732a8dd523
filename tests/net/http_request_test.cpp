#include "net/http_request.h"

#include "support/await.h"
#include "support/scripted_http_server.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using test::ScriptedHttpServer;

namespace {

TEST(HttpRequestTest, AnyStatusIsAnAnswer) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Reply reply) {
        reply.send(r.header("User-Agent") == "TORVEX/1.0 sing-box" ? 404 : 500, "missing",
                   "text/plain; charset=utf-8");
    });
    auto client = makeHttpClient();
    const HttpResponse response =
        test::await(httpGet(*client, QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port())),
                            {1s, 2s}, {{"User-Agent", "TORVEX/1.0 sing-box"}}));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "missing");
    EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
}

TEST(HttpRequestTest, TotalLimitEndsASilentServer) {
    ScriptedHttpServer silent([](const auto&, auto) {});
    auto client = makeHttpClient();
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        test::await(
            httpGet(*client, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.port())), {2s, 300ms}));
        FAIL() << "expected a time-out";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timedOut());
        EXPECT_TRUE(e.text().contains("timed out"));
    }
    EXPECT_GE(elapsed.elapsed(), 250);
    EXPECT_LT(elapsed.elapsed(), 5000); // well before the 10 s an unlimited wait would run into
}

// Called off while the server stays silent: the request ends at once, as no answer and not as a
// time-out; one called off before it starts is never sent.
TEST(HttpRequestTest, CancelEndsTheRequestAtOnce) {
    ScriptedHttpServer silent([](const auto&, auto) {});
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(silent.port()));
    auto client = makeHttpClient();
    auto cancel = std::make_shared<Cancellation>();
    QTimer::singleShot(300ms, [cancel] { cancel->cancel(); });
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        test::await(httpGet(*client, url, {10s, 10s}, {}, cancel));
        FAIL() << "expected the request to be called off";
    } catch (const HttpError& e) {
        EXPECT_FALSE(e.timedOut());
    }
    EXPECT_LT(elapsed.elapsed(), 3000);
    ASSERT_EQ(silent.requests.size(), 1);

    EXPECT_THROW(test::await(httpGet(*client, url, {10s, 10s}, {}, cancel)), HttpError);
    test::runFor(100ms);
    EXPECT_EQ(silent.requests.size(), 1);
}

TEST(HttpRequestTest, ConnectLimitCoversAProxyThatNeverOpensTheTunnel) {
    ScriptedHttpServer proxy([](const auto&, auto) {}); // accepts CONNECT and stays silent
    auto client = makeHttpClient(proxy.port());
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_THROW(test::await(httpGet(*client, QUrl("https://example.invalid/"), {300ms, 5s})), HttpError);
    EXPECT_LT(elapsed.elapsed(), 4000); // the connect limit, not the total limit of 5 s
    ASSERT_FALSE(proxy.requests.isEmpty());
    EXPECT_EQ(proxy.requests[0].method, "CONNECT");
}

TEST(HttpRequestTest, RefusedConnectionIsAnError) {
    const quint16 port = [] {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }();
    auto client = makeHttpClient();
    try {
        test::await(httpGet(*client, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), {1s, 1s}));
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_FALSE(e.timedOut());
        EXPECT_FALSE(e.text().isEmpty());
    }
}

TEST(TextDecoding, StrictUtf8RejectsMalformedBytes) {
    EXPECT_EQ(decodeStrictUtf8("Привет"), QString("Привет"));
    EXPECT_EQ(decodeStrictUtf8(""), QString(""));
    EXPECT_EQ(decodeStrictUtf8("ab\xff"), std::nullopt);
    EXPECT_EQ(decodeStrictUtf8("\xd0"), std::nullopt); // cut in the middle of a character
}

TEST(TextDecoding, CharsetFollowsTheContentType) {
    const QByteArray cyrillicUtf8 = "\xd0\x96"; // Ж
    const QByteArray cyrillic1251 = "\xc6";     // Ж in windows-1251
    struct Case {
        QByteArray body, contentType;
        QString expected;
    };
    const Case cases[] = {
        {cyrillicUtf8, "application/json", "Ж"},
        {cyrillicUtf8, "application/json; charset=utf-8", "Ж"},
        {cyrillic1251, "text/plain; charset=windows-1251", "Ж"},
        {cyrillic1251, "application/json; charset=\"windows-1251\"", "Ж"},
        {cyrillicUtf8, "text/plain", QString::fromLatin1("\xd0\x96")},
        {cyrillicUtf8, "", QString::fromLatin1("\xd0\x96")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeByContentType(c.body, c.contentType), c.expected) << c.contentType.constData();
}

} // namespace

namespace {

// Answers every connection with `reply` as raw bytes, then closes it a moment later. (Qt 6.4 can take
// a chunked body cut off by a close that arrives in the same read as its last bytes for a whole
// one; the tests here are about what the client does with what Qt reports.)
class RawServer {
public:
    explicit RawServer(QByteArray reply) : m_reply(std::move(reply)) {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                socket->write(m_reply);
                socket->flush();
                QTimer::singleShot(50, socket, [socket] { socket->disconnectFromHost(); });
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    int connections = 0;

private:
    QTcpServer m_server;
    QByteArray m_reply;
};

// Only a complete body counts as an answer; a redirect is a status like any other.
TEST(HttpRequestTest, CutBodiesFailAndRedirectsAreNotFollowed) {
    struct Case {
        const char* name;
        QByteArray reply;
        std::optional<QByteArray> body; // none: the request fails
    };
    const QList<Case> cases = {
        {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", std::nullopt},
        {"chunks cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n",
         std::nullopt},
        {"ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nwhole",
         QByteArray("whole")},
        {"complete chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nwhole\r\n0\r\n\r\n",
         QByteArray("whole")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.reply);
        auto client = makeHttpClient();
        std::optional<QByteArray> body;
        try {
            body = test::await(httpGet(*client, server.url("/x"), {2s, 5s})).body;
        } catch (const HttpError& e) {
            EXPECT_FALSE(e.timedOut());
        }
        EXPECT_EQ(body, c.body);
    }

    RawServer redirect("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    auto client = makeHttpClient();
    QNetworkRequest request(redirect.url("/api/link"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const HttpResponse response = test::await(httpRequest(*client, request, "POST", "{}", {2s, 5s}));
    EXPECT_EQ(response.status, 302);
    test::runFor(100ms);
    EXPECT_EQ(redirect.connections, 1);
}

// Failure texts reach the screen and the support report: the path and query of the address, which
// may be a personal subscription link, never show.
TEST(HttpRequestTest, FailureTextsDoNotCarryTheAddress) {
    ScriptedHttpServer silent([](const auto&, auto) {});
    const quint16 closed = [] {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }();
    for (const quint16 port : {silent.port(), closed}) {
        auto client = makeHttpClient();
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/sub/SECRET-LINK?token=SECRET-TOKEN").arg(port));
        try {
            test::await(httpGet(*client, url, {2s, 300ms}));
            ADD_FAILURE() << "expected a failure";
        } catch (const HttpError& e) {
            EXPECT_FALSE(e.text().contains("SECRET")) << e.text().toStdString();
            EXPECT_FALSE(e.text().isEmpty());
        }
    }
}

} // namespace
