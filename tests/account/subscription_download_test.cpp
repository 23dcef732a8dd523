/*
 * Runs subscription downloads against a local scripted HTTP server and checks what comes back,
 * what lands on disk and how failures read. A test builds a controller on the server's port, puts
 * the link into the settings, awaits the download, then looks at the recorded requests and at
 * subscription.json or cdn.json. A download asks for the JSON document and also for an ".xray"
 * document, and the second request may still be on its way when the first is done, so several
 * tests wait before they look or end. When the controller is not connected, a tunnel stage comes
 * into play and the failure text covers it beside the direct request.
 */
#include "account/subscription_download.h"

#include "account/device_link.h"
#include "account_fixture.h"
#include "common/user_error.h"
#include "engine/subscription_store.h"

#include <QDir>
#include <QFile>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

using Reply = test::ScriptedHttpServer::Reply;
using Request = test::ScriptedHttpServer::Request;

// Compared byte for byte with dump() and with the stored file, so it must stay compact, without
// spaces. "type" stands before "tag" here, an order that ordered_json keeps and plain json would
// sort away.
const QByteArray kDocument = R"({"outbounds":[{"type":"vless","tag":"NL"}],"route":{"final":"proxy"}})";

TEST(SubscriptionAddress, JsonGoesBeforeTheQuery) {
    const QList<QPair<QString, QString>> cases = {
        {"http://h/s/abc", "http://h/s/abc.json"},
        {"http://h/s?id=1", "http://h/s.json?id=1"},
        {"http://h/s.json", "http://h/s.json"},
        {"  http://h/s/abc \n", "http://h/s/abc.json"},
        {"http://h/s?a=1?b=2", "http://h/s.json?a=1?b=2"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(subscriptionDownloadAddress(in).toStdString(), out.toStdString());
}

// Turns the outcome of a download into text that can be compared. Only UserError is caught, so
// another kind of exception leaves the helper and fails the test. A download that succeeds yields
// the placeholder, which matches none of the expected messages.
QString failureOf(QCoro::Task<ordered_json> task) {
    try {
        // A QCoro task can be moved but not copied, hence the move into await.
        test::await(std::move(task), 15s);
    } catch (const UserError& e) {
        return e.text();
    }
    return QStringLiteral("(no failure)");
}

class SubscriptionDownloadTest : public test::AccountFixture {
protected:
    QString storePath() const { return platform.appDataDir() + "/subscription.json"; }
    // "(none)" keeps a missing file apart from one that exists but is empty.
    QByteArray stored() const {
        QFile file(storePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }
    QByteArray cdnFile() const {
        QFile file(platform.appDataDir() + "/cdn.json");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }
    // Counts by the end of the whole target, query included, because the suffix comes after the
    // query: "/s/abc?id=1.xray" counts.
    int xrayRequests(const test::ScriptedHttpServer& server) const {
        return int(std::count_if(server.requests.begin(), server.requests.end(),
                                 [](const Request& r) { return r.target.endsWith(".xray"); }));
    }
};

TEST_F(SubscriptionDownloadTest, ConnectedDownloadStoresTheDocument) {
    // The 404 for ".xray" shows that the main download succeeds even when that second document is
    // not there.
    test::ScriptedHttpServer server([](const Request& request, Reply reply) {
        if (request.target.endsWith(".xray"))
            reply.send(404, "");
        else
            reply.send(200, kDocument);
    });
    makeController(server.port());
    setConnected();
    settings->set(keys::subUrl, QStringLiteral("http://127.0.0.1:%1/s/abc?id=1").arg(server.port()));

    const ordered_json document = test::await(downloadSubscription(*controller));
    EXPECT_EQ(document.dump(), kDocument.toStdString());
    EXPECT_EQ(stored(), kDocument);
    // The await above may return before the ".xray" request reaches the server, so the count is
    // waited for and not read at once.
    ASSERT_TRUE(test::runUntil([&] { return server.requests.size() == 2; }, 20s));
    // The two requests may arrive in either order, so the main one is found by its target and not
    // by its position.
    const auto main = std::find_if(server.requests.begin(), server.requests.end(),
                                   [](const Request& r) { return !r.target.endsWith(".xray"); });
    EXPECT_EQ(main->method, "GET");
    EXPECT_EQ(main->target, "/s/abc.json?id=1");
    EXPECT_EQ(main->header("User-Agent"), "TORVEX/1.0 sing-box");
    // The ".xray" document: the link as stored with ".xray" appended, query and all.
    EXPECT_EQ(xrayRequests(server), 1);
    EXPECT_TRUE(std::any_of(server.requests.begin(), server.requests.end(),
                            [](const Request& r) { return r.target == "/s/abc?id=1.xray"; }));
}

// A download that was on its way when the user signed out brings the old account's servers:
// neither the subscription nor the ".xray" outbound may land on disk after the sign-out.
TEST_F(SubscriptionDownloadTest, ADownloadStartedBeforeASignOutStoresNothingAfterIt) {
    // Replies are parked here unanswered, which keeps both requests open for as long as the test
    // wants. The vector is declared before the server because the server's handler refers to it.
    std::vector<std::pair<bool, Reply>> held; // the subscription and its ".xray" document
    test::ScriptedHttpServer server([&](const Request& request, Reply reply) {
        // The sign-out's own call is answered at once; if it were parked too, the two-element
        // count and the reply loop below would no longer fit.
        if (request.path() == "/api/unlink")
            reply.send(200, "{}");
        else
            held.emplace_back(request.target.endsWith(".xray"), reply);
    });
    makeController(server.port());
    setConnected();
    settings->set(keys::ssToken, QStringLiteral("tk"));
    settings->set(keys::personalSub, true);
    settings->set(keys::subUrl, QStringLiteral("http://127.0.0.1:%1/s/abc").arg(server.port()));

    std::optional<QString> failure;
    bool done = false;
    // The controller and the results come in as parameters, not captures. The lambda object is
    // gone at the end of this statement while its coroutine is still suspended, so captures would
    // dangle; the reference parameters live in the coroutine frame and point to objects that
    // outlast it here.
    [](VpnController& c, std::optional<QString>& failure, bool& done) -> QCoro::Task<> {
        try {
            co_await downloadSubscription(c);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        done = true;
    }(*controller, failure, done);
    // Both requests must be open before the sign-out starts, or the test would not cover a
    // download already on its way.
    ASSERT_TRUE(test::runUntil([&] { return held.size() == 2; }, 10s));

    test::await(signOut(*controller), 30s);
    EXPECT_EQ(settings->subUrl(), QString());
    // Both replies are complete and well formed with status 200, so the sign-out is the only
    // reason left for nothing being stored.
    for (auto& [xray, reply] : held)
        reply.send(200, xray ? QByteArray(R"({"outbounds":[{"type":"vless","tag":"cdn"}]})") : kDocument);
    ASSERT_TRUE(test::runUntil([&] { return done; }, 10s));
    test::runFor(200ms); // the ".xray" fetch finishes on its own
    // The download has to end in an exception and not return the old account's document to its
    // caller.
    EXPECT_TRUE(failure.has_value());
    EXPECT_EQ(stored(), "(none)");
    EXPECT_EQ(cdnFile(), "(none)");
}

TEST_F(SubscriptionDownloadTest, BadRepliesFailWithTheBracketedListAndKeepTheStoredCopy) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        QString expected;
    };
    // The 502 case carries a good document, so the status alone must be enough to refuse it. The
    // byte 0xFF never occurs in valid UTF-8, and the JSON around it is otherwise well formed.
    const QList<Case> cases = {
        {"no outbounds", 200, R"({"route":{}})", "Не удалось загрузить подписку: [нет outbounds]"},
        {"outbounds not an array", 200, R"({"outbounds":{}})",
         "Не удалось загрузить подписку: [нет outbounds]"},
        {"status", 502, kDocument, "Не удалось загрузить подписку: [HTTP 502]"},
        {"bad UTF-8", 200, "{\"outbounds\":[],\"x\":\"\xFF\"}",
         "Не удалось загрузить подписку: [ответ не в UTF-8]"},
        {"not an object", 200, "[1]", "Не удалось загрузить подписку: [ответ не объект JSON]"},
    };
    const QByteArray earlier = R"({"outbounds":[]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved anew for each case, so the comparison below shows that this very case left the
        // earlier copy alone.
        SubscriptionStore(platform.appDataDir()).save(ordered_json::parse(earlier.toStdString()));
        test::ScriptedHttpServer server([&c](const Request&, Reply reply) { reply.send(c.status, c.body); });
        makeController(server.port());
        setConnected();
        settings->set(keys::subUrl, QStringLiteral("http://127.0.0.1:%1/s/abc").arg(server.port()));
        EXPECT_EQ(failureOf(downloadSubscription(*controller)).toStdString(), c.expected.toStdString());
        EXPECT_EQ(stored(), earlier);
        // Lets the ".xray" request arrive before the server of this case goes out of scope. The
        // result is not asserted; it is only a pause of at most 2 s.
        test::runUntil([&] { return xrayRequests(server) == 1; }, 2s);
    }
}

TEST_F(SubscriptionDownloadTest, MissingOrShortLinkFailsWithoutARequest) {
    test::ScriptedHttpServer server([](const Request&, Reply reply) { reply.send(200, kDocument); });
    makeController(server.port());
    setConnected();
    // The second link is not empty but shrinks to the three characters "a/b" once trimmed.
    for (const QString link : {QString(), QStringLiteral("  a/b  ")}) {
        SCOPED_TRACE(link.toStdString());
        settings->set(keys::subUrl, link);
        EXPECT_TRUE(
            failureOf(downloadSubscription(*controller)).startsWith("Не удалось загрузить подписку: ["));
    }
    // Gives a request sent by mistake time to show up before the count is taken.
    test::runFor(200ms);
    EXPECT_EQ(server.requests.size(), 0);
}

TEST_F(SubscriptionDownloadTest, XrayDocumentHandsOnOnlyAnObject) {
    const QByteArray cdnA = R"({"outbounds":[{"tag":"cdn","protocol":"vless","n":1}]})";
    const QByteArray cdnB = R"({"outbounds":[{"tag":"cdn","protocol":"vless","n":2}]})";
    struct Case {
        const char* name;
        QByteArray body;
        QByteArray expectedFile;
    };
    // The order of the cases matters, because cdn.json carries over from one to the next. The
    // first case sees no file, and the last expects the object with "n":2 that the third one
    // wrote. The file holds the outbound itself, without the "outbounds" wrapper.
    const QList<Case> cases = {
        {"empty array ignored", "[]", "(none)"},
        {"first of two", "[" + cdnA + "," + cdnB + "]", R"({"tag":"cdn","protocol":"vless","n":1})"},
        {"object", cdnB, R"({"tag":"cdn","protocol":"vless","n":2})"},
        {"bad UTF-8 ignored", "{\"outbounds\":\"\xFF\"}", R"({"tag":"cdn","protocol":"vless","n":2})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedHttpServer server([&c](const Request&, Reply reply) { reply.send(200, c.body); });
        makeController(server.port());
        settings->set(keys::subUrl, QStringLiteral("http://127.0.0.1:%1/s/abc").arg(server.port()));
        test::await(fetchXrayDocument(*controller));
        ASSERT_EQ(server.requests.size(), 1);
        EXPECT_EQ(server.requests[0].target, "/s/abc.xray");
        EXPECT_EQ(cdnFile(), c.expectedFile);
    }
}

TEST_F(SubscriptionDownloadTest, OfflineWithoutTunnelFallsBackToDirect) {
    // Captured by reference, so changing it later makes the same server fail the second download.
    int status = 200;
    test::ScriptedHttpServer server([&status](const Request& request, Reply reply) {
        if (request.target.endsWith(".xray"))
            reply.send(404, "");
        else
            reply.send(status, kDocument);
    });
    makeController(server.port());
    settings->set(keys::subUrl, QStringLiteral("http://127.0.0.1:%1/s/abc").arg(server.port()));
    // No file exists at this path, so the tunnel stage fails at once with "нет ядра" and the
    // direct request decides the outcome.
    const QString missingCore = platform.appDataDir() + "/no-core";

    EXPECT_EQ(test::await(downloadSubscription(*controller, missingCore)).dump(), kDocument.toStdString());
    EXPECT_EQ(stored(), kDocument);

    status = 500;
    const QString text = failureOf(downloadSubscription(*controller, missingCore));
    // The headline, an empty line, then one line per way tried. The path is written with native
    // separators, as the message shows it.
    const QString expected = "Не удалось загрузить подписку\n\nтуннель: нет ядра (" +
                             QDir::toNativeSeparators(missingCore) +
                             ")\nнапрямую: Не удалось загрузить подписку: [HTTP 500]";
    EXPECT_EQ(text.toStdString(), expected.toStdString());
    test::runUntil([&] { return xrayRequests(server) == 2; }, 2s);
}

// Its own suite name for the test that needs the real devcore program.
class SubscriptionBootstrapTest : public SubscriptionDownloadTest {};

TEST_F(SubscriptionBootstrapTest, TunnelFailuresAreListedBeforeTheDirectOne) {
#ifndef DEVCORE_BINARY
    GTEST_SKIP() << "devcore is not built";
#else
    // Status 200 without outbounds lets the request get through and fail on its content, so a
    // tunnel that works reports the same reason as the direct request.
    test::ScriptedHttpServer server([](const Request& request, Reply reply) {
        if (request.target.endsWith(".xray"))
            reply.send(404, "");
        else
            reply.send(200, R"({"route":{}})");
    });
    makeController(server.port());
    settings->set(keys::subUrl, QStringLiteral("http://127.0.0.1:%1/s/abc").arg(server.port()));

    const QStringList lines = failureOf(downloadSubscription(*controller, DEVCORE_BINARY)).split('\n');
    // Eight lines: the headline, an empty line, five tunnels and the direct request. The check
    // must stop the test here because the lines are indexed below.
    ASSERT_EQ(lines.size(), 8) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "Не удалось загрузить подписку");
    EXPECT_EQ(lines[1], "");
    QStringList tunnels = lines.mid(2, 5);
    // The tunnel lines may come in any order. The ports 46809 to 46813 have the same number of
    // digits, so sorting as text also sorts them by port.
    tunnels.sort();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(tunnels[i].toStdString(),
                  QStringLiteral("туннель :%1: Не удалось загрузить подписку: [нет outbounds]")
                      .arg(46809 + i)
                      .toStdString());
    EXPECT_EQ(lines[7].toStdString(), "напрямую: Не удалось загрузить подписку: [нет outbounds]");
#endif
}

} // namespace
