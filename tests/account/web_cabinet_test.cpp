/*
 * Exercises sign-in through the browser from both ends. startCabinetSignIn opens a page whose
 * address carries a state value and a local port; the tests then play the browser and call back on
 * that port with a state and a token. A matching callback leads to completeCabinetSignIn, which
 * asks the scripted account server who owns the token and then stores the account. The pending
 * attempt lives in two places, the ssoState setting and the cabinetWaiting flag, and the tests
 * check that they are kept or cleared together. Some tests skip the browser part, set ssoState by
 * hand and call the completion directly.
 */
#include "account/web_cabinet.h"

#include "sign_in_fixture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>

using namespace sign_in_test;

namespace {

struct Page {
    int status = 0; // 0: no answer
    QByteArray body;
    QByteArray contentType, cacheControl, referrerPolicy;
};

// Plays the browser for one request. A refused connection finishes without a status attribute,
// which converts to 0, the same value a time-out gives; the tests use that 0 to see that a
// listener is closed. The reply is declared after its manager and so is destroyed before it.
Page fetch(const QString& url, const QByteArray& method = "GET") {
    QNetworkAccessManager client;
    std::unique_ptr<QNetworkReply> reply(client.sendCustomRequest(QNetworkRequest(QUrl(url)), method));
    if (!test::runUntil([&] { return reply->isFinished(); }, 20s))
        return {};
    Page page;
    page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    page.body = reply->readAll();
    page.contentType = reply->rawHeader("Content-Type");
    page.cacheControl = reply->rawHeader("Cache-Control");
    page.referrerPolicy = reply->rawHeader("Referrer-Policy");
    return page;
}

class WebCabinetTest : public SignInFixture {
protected:
    // Passes the field below into the timings, while ShortCabinetWaitTest puts its own value in
    // directly.
    void adjustTimings(Timings& timings) override { timings.cabinetWait = cabinetWait; }

    // Answers "/api/auth/me" with `meStatus`/`meBody` and the rest with 404.
    void scriptIdentity(int status, QByteArray body) {
        // Status and body are captured by value because the handler is kept after this function
        // has returned.
        handler = [status, body](const test::ScriptedHttpServer::Request& request,
                                 test::ScriptedHttpServer::Reply reply) {
            reply.send(request.path() == "/api/auth/me" ? status : 404,
                       request.path() == "/api/auth/me" ? body : "{}");
        };
    }

    // The callback address of the latest browser opening.
    QString callback(const QString& pathAndQuery) const {
        // Reads the port from the last opened address, so after a second start the result points
        // to the new listener. The browser must have been opened at least once.
        const QUrlQuery query(platform.openedUrls.last());
        return QStringLiteral("http://127.0.0.1:%1%2").arg(query.queryItemValue("port"), pathAndQuery);
    }
    QString openedState() const { return QUrlQuery(platform.openedUrls.last()).queryItemValue("state"); }

    // Far longer than a single wait in these tests, so the time-out does not end an attempt by
    // accident.
    std::chrono::milliseconds cabinetWait = std::chrono::minutes(15);
};

TEST_F(WebCabinetTest, StateValueIsTwentyFourUrlSafeCharactersAndFreshEachTime) {
    const QString a = makeCabinetState();
    const QString b = makeCabinetState();
    // These 64 characters need no escaping in a query. Twenty-four of them can carry at most 24 ×
    // 6 = 144 bits.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{24}$").match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
    EXPECT_TRUE(constantTimeEquals(a, a));
    EXPECT_FALSE(constantTimeEquals(a, b));
    // A 23-character prefix agrees in each place it has, so the comparison must take the length
    // into account too.
    EXPECT_FALSE(constantTimeEquals(a, a.left(23)));
}

TEST_F(WebCabinetTest, StartOpensTheCabinetPageWithAppStateAndPortInThatOrder) {
    // A leftover from an earlier attempt; the last check expects the new start to clear it.
    controller->mutableState().accountError = QStringLiteral("old");
    startCabinetSignIn(*controller);

    ASSERT_EQ(platform.openedUrls.size(), 1);
    const QUrl url = platform.openedUrls[0];
    EXPECT_EQ(url.toString(QUrl::RemoveQuery), controller->config().accountApiBase + "/vpn/");
    // queryItems keeps the order of the address, so checking by index also checks the order of the
    // parameters.
    const auto items = QUrlQuery(url).queryItems();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0], qMakePair(QStringLiteral("app"), QStringLiteral("windows")));
    EXPECT_EQ(items[1].first, "state");
    // The same value must be in the settings and in the address, since the callback is later
    // matched against the stored one.
    EXPECT_EQ(items[1].second, settings->get(keys::ssoState));
    EXPECT_EQ(items[2].first, "port");
    EXPECT_GT(items[2].second.toInt(), 0);
    EXPECT_TRUE(state().cabinetWaiting);
    EXPECT_FALSE(state().accountError);
}

TEST_F(WebCabinetTest, CallbacksThatDoNotMatchGetTheExpiredPageAndKeepWaiting) {
    startCabinetSignIn(*controller);
    const QString s = openedState();
    // The first two cases carry the right state and a token and fail on the path alone, even for a
    // single trailing slash. The third has the right state with one extra character, so a match on
    // the beginning is not enough.
    const QString cases[] = {
        "/?state=" + s + "&token=t1", // only the exact path counts
        "/torvex-login/?state=" + s + "&token=t1",
        "/torvex-login?state=" + s + "x&token=t1", // wrong state
        "/torvex-login?token=t1",                  // no state
        "/torvex-login?state=" + s + "&token=",    // empty token
        "/torvex-login?state=" + s,                // no token
        "/favicon.ico",
    };
    for (const QString& target : cases) {
        SCOPED_TRACE(target.toStdString());
        const Page page = fetch(callback(target));
        EXPECT_EQ(page.status, 400);
        EXPECT_TRUE(page.body.contains("Ссылка устарела"));
        EXPECT_TRUE(page.body.contains("«Войти через личный кабинет»"));
        EXPECT_EQ(page.contentType.toLower(), "text/html; charset=utf-8");
        // The callback address can hold a token, so the page must neither be cached nor pass its
        // address on as a referrer.
        EXPECT_EQ(page.cacheControl, "no-store");
        EXPECT_EQ(page.referrerPolicy, "no-referrer");
    }
    // After the whole series the same attempt is still open with its state unchanged, so a stray
    // request cannot use it up.
    EXPECT_TRUE(state().cabinetWaiting);
    EXPECT_EQ(settings->get(keys::ssoState), s);
    EXPECT_FALSE(settings->get(keys::ssToken));
}

// What comes back on a raw connection that sends `chunks` one after another.
QByteArray rawExchange(quint16 port, const QList<QByteArray>& chunks) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!test::runUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10s))
        return {};
    for (const QByteArray& chunk : chunks) {
        socket.write(chunk);
        // Sends the piece out completely before the pause, so that the next one does not join it
        // in the same write.
        test::runUntil([&] { return socket.bytesToWrite() == 0; }, 10s);
        test::runFor(50ms); // lets the server read this piece alone
    }
    QByteArray answer;
    // Reads until the server closes the connection, which is what marks the end of the answer. The
    // last readAll collects bytes that came in together with the close.
    test::runUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 20s);
    return answer + socket.readAll();
}

TEST_F(WebCabinetTest, ARequestLineInPiecesIsReadWholeAndAnEndlessOneIsRefused) {
    startCabinetSignIn(*controller);
    const quint16 port = QUrlQuery(platform.openedUrls.last()).queryItemValue("port").toUShort();

    // The cuts fall inside the path and before the version, and the pieces join to "GET
    // /torvex-login?token=t1 HTTP/1.1". Without a state this gets the same expired page as an
    // undivided request.
    const QByteArray split = rawExchange(port, {"GET /torvex-lo", "gin?token=t1 HT", "TP/1.1\r\nHost: x\r\n\r\n"});
    EXPECT_TRUE(split.startsWith("HTTP/1.1 400 ")) << split.left(40).toStdString();
    EXPECT_TRUE(split.contains("Ссылка устарела"));

    // 9005 bytes with no line end. The server has to answer without waiting for the line to
    // finish, or the exchange would come back empty.
    const QByteArray endless = rawExchange(port, {"GET /" + QByteArray(9000, 'a')});
    EXPECT_TRUE(endless.startsWith("HTTP/1.1 400 ")) << endless.left(40).toStdString();

    // A finished line, but without the target and version of a request line.
    const QByteArray notHttp = rawExchange(port, {"hello\r\n"});
    EXPECT_TRUE(notHttp.startsWith("HTTP/1.1 400 ")) << notHttp.left(40).toStdString();
    EXPECT_TRUE(state().cabinetWaiting); // none of them ends the wait
}

TEST_F(WebCabinetTest, AcceptedCallbackSignsInAndClosesTheServer) {
    // Left over from a lost sign-in; success has to remove it.
    settings->set(keys::ssStatus, QStringLiteral("login_required"));
    scriptIdentity(200, R"({"user":{"email":"Ann@e.org"}})");
    startCabinetSignIn(*controller);

    // Any method counts; the token may carry characters that need escaping.
    const Page page = fetch(callback("/torvex-login?state=" + openedState() + "&token=tok%2Babc"), "POST");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("Готово — TORVEX вошёл"));
    // The script replaces the address in the browser's history entry, so the token does not stay
    // visible there.
    EXPECT_TRUE(page.body.contains("history.replaceState(null,'','/');"));
    EXPECT_TRUE(page.body.contains("lang=\"ru\""));

    // The page can arrive before the sign-in is complete, so the test waits for the link step
    // before it reads the settings.
    ASSERT_TRUE(test::runUntil([&] { return account->interactiveLinks == 1; }, 20s));
    EXPECT_EQ(server->requests.last().header("Authorization"), "Bearer tok+abc");
    EXPECT_EQ(settings->get(keys::ssToken), QStringLiteral("tok+abc"));
    EXPECT_EQ(settings->get(keys::ssTokenAt), clock.current);
    EXPECT_EQ(settings->get(keys::ssEmail), QStringLiteral("Ann@e.org"));
    EXPECT_FALSE(settings->get(keys::ssStatus));
    EXPECT_FALSE(settings->get(keys::ssoState));
    EXPECT_FALSE(state().cabinetWaiting);
    EXPECT_EQ(fetch(callback("/torvex-login?state=x&token=y")).status, 0); // nobody listens any more
}

TEST_F(WebCabinetTest, ASecondStartReplacesTheFirstAttempt) {
    startCabinetSignIn(*controller);
    const QString firstState = openedState();
    // Built before the second start, because callback() would give the new port afterwards.
    const QString firstCallback = callback("/torvex-login?state=" + firstState + "&token=t");
    startCabinetSignIn(*controller);

    ASSERT_EQ(platform.openedUrls.size(), 2);
    EXPECT_NE(openedState(), firstState);
    EXPECT_EQ(fetch(firstCallback).status, 0); // the first server is closed
    // A late return of the first tab reaching the new server is refused.
    EXPECT_EQ(fetch(callback("/torvex-login?state=" + firstState + "&token=t")).status, 400);
    // Goes past the listener: the completion compares the state again on its own and drops the old
    // one without touching the running attempt.
    test::await(completeCabinetSignIn(*controller, firstState, QStringLiteral("t")));
    EXPECT_FALSE(settings->get(keys::ssToken));
    EXPECT_TRUE(state().cabinetWaiting);
}

// Covers the cancel; the time-out has its own test in ShortCabinetWaitTest.
TEST_F(WebCabinetTest, CancelAndTimeOutEndTheWait) {
    startCabinetSignIn(*controller);
    const QString target = callback("/torvex-login?state=" + openedState() + "&token=t");
    cancelCabinetSignIn(*controller);
    EXPECT_FALSE(state().cabinetWaiting);
    EXPECT_FALSE(settings->get(keys::ssoState));
    EXPECT_EQ(fetch(target).status, 0);
}

// Cuts the wait to 150 ms so that it runs out during the test.
class ShortCabinetWaitTest : public WebCabinetTest {
protected:
    void adjustTimings(Timings& timings) override { timings.cabinetWait = 150ms; }
};

TEST_F(ShortCabinetWaitTest, WaitEndsAfterTheTimeOut) {
    startCabinetSignIn(*controller);
    const QString target = callback("/torvex-login?state=" + openedState() + "&token=t");
    // Nobody calls back or cancels here, so only the time-out can clear the flag.
    ASSERT_TRUE(test::runUntil([&] { return !state().cabinetWaiting; }, 20s));
    EXPECT_FALSE(settings->get(keys::ssoState));
    EXPECT_EQ(fetch(target).status, 0);
}

TEST_F(WebCabinetTest, UnknownTokenOrFailingServiceEndInAccountError) {
    struct Case {
        int status;
        QByteArray body;
        QString error;
    };
    // A reply with status 200 but no email counts as an unknown token and gives the same text as a
    // 401. Another failing status is shown with its number, so 500 gives "(500)".
    const Case cases[] = {
        {401, "{}", "Вход в кабинете устарел — войдите в кабинете заново"},
        {200, R"({"user":{}})", "Вход в кабинете устарел — войдите в кабинете заново"},
        {500, "{}", "Velmora не отвечает (500). Попробуйте ещё раз"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        scriptIdentity(c.status, c.body);
        // Set again for each case because the completion clears it even when it fails, as the last
        // check in the loop shows.
        settings->set(keys::ssoState, QStringLiteral("S"));
        test::await(completeCabinetSignIn(*controller, QStringLiteral("S"), QStringLiteral("tok")));
        EXPECT_EQ(state().accountError, c.error);
        EXPECT_FALSE(state().accountBusy);
        EXPECT_FALSE(settings->get(keys::ssToken));
        EXPECT_FALSE(settings->get(keys::ssoState));
    }
    EXPECT_EQ(account->interactiveLinks, 0);
}

// Two separate reasons to drop a completion: "T" does not match the stored "S", and then the right
// state arrives while accountBusy is set. Both must return before a request is sent and must leave
// the stored state in place.
TEST_F(WebCabinetTest, CompletionIsDroppedForAnotherStateOrWhileBusy) {
    scriptIdentity(200, R"({"user":{"email":"a@b.c"}})");
    settings->set(keys::ssoState, QStringLiteral("S"));
    test::await(completeCabinetSignIn(*controller, QStringLiteral("T"), QStringLiteral("tok")));
    controller->mutableState().accountBusy = true;
    test::await(completeCabinetSignIn(*controller, QStringLiteral("S"), QStringLiteral("tok")));
    controller->mutableState().accountBusy = false;
    EXPECT_TRUE(server->requests.isEmpty());
    EXPECT_EQ(settings->get(keys::ssoState), QStringLiteral("S"));
}

TEST_F(WebCabinetTest, SigningInOverAnotherAccountUnlinksTheOldOneFirst) {
    handler = [](const test::ScriptedHttpServer::Request& request, test::ScriptedHttpServer::Reply reply) {
        if (request.path() == "/api/auth/me")
            reply.send(200, R"({"user":{"email":"new@e.org"}})");
        else
            reply.send(200, R"({"status":"ok"})");
    };
    settings->set(keys::ssToken, QStringLiteral("old-token"));
    settings->set(keys::ssEmail, QStringLiteral("old@e.org"));
    settings->set(keys::subUrl, QStringLiteral("http://old/sub"));
    // Connected, so the unlink goes straight to the backend.
    controller->mutableState().status = VpnStatus::Connected;
    settings->set(keys::ssoState, QStringLiteral("S"));

    test::await(completeCabinetSignIn(*controller, QStringLiteral("S"), QStringLiteral("new-token")));

    // At least two, because linking the new account may add further requests after the unlink.
    ASSERT_GE(server->requests.size(), 2);
    EXPECT_EQ(server->requests[0].path(), "/api/auth/me");
    EXPECT_EQ(server->requests[1].path(), "/api/unlink");
    // The unlink has to carry the old token, so it must be built before the new one replaces it in
    // the settings.
    EXPECT_EQ(nlohmann::json::parse(server->requests[1].body.toStdString())["token"], "old-token");
    EXPECT_EQ(settings->get(keys::ssToken), QStringLiteral("new-token"));
    EXPECT_EQ(settings->get(keys::ssEmail), QStringLiteral("new@e.org"));
    // The old account's link and connection must not live on under the new account.
    EXPECT_EQ(settings->subUrl(), QString());
    EXPECT_EQ(state().status, VpnStatus::Disconnected);
}

} // namespace
