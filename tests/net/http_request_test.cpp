#include "net/http_request.h"

#include "support/await.h"
#include "support/scripted_http_server.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QUrl>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using test::ScriptedHttpServer;

namespace {

TEST(HttpRequestTest, AnyStatusIsAnAnswer) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Reply reply) {
        reply.send(r.header("User-Agent") == "TORVEX/1.0 sing-box" ? 404 : 500, "missing", "text/plain; charset=utf-8");
    });
    auto client = makeHttpClient();
    const HttpResponse response = test::await(httpGet(*client, QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port())),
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
        test::await(httpGet(*client, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.port())), {2s, 300ms}));
        FAIL() << "expected a time-out";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timedOut());
        EXPECT_TRUE(e.text().contains("timed out"));
    }
    EXPECT_GE(elapsed.elapsed(), 250);
    EXPECT_LT(elapsed.elapsed(), 5000); // well before the 10 s an unlimited wait would run into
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
    const QByteArray cyrillicUtf8 = "\xd0\x96";   // Ж
    const QByteArray cyrillic1251 = "\xc6";       // Ж in windows-1251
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
