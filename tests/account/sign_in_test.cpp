/*
 * Checks the sign-in functions against scripted replies: which request goes out, what is stored in
 * the settings and what the controller state shows afterwards. A sign-in ends either with a token,
 * which is stored and followed by an interactive link, or with a pending challenge kept in the
 * controller state. confirmCode trades that challenge for a token, resendCode asks for another
 * code and cancelChallenge drops it. Failures surface as exceptions whose text is compared
 * literally.
 */
#include "account/sign_in.h"

#include "sign_in_fixture.h"

#include <QDir>
#include <QFile>

using namespace sign_in_test;
using nlohmann::json;

namespace {

class SignInTest : public SignInFixture {};

TEST_F(SignInTest, LoginSendsTrimmedAddressAndExactPasswordThenStoresTokenAndSyncs) {
    // Set beforehand so that the check for an absent status below proves the login cleared it.
    settings->set(keys::ssStatus, QStringLiteral("login_required"));
    answer(200, R"({"token":"tok-1"})");

    test::await(
        signIn(*controller, QStringLiteral("  Ann@Example.org "), QStringLiteral(" pass word "), false));

    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests[0].method, "POST");
    EXPECT_EQ(server->requests[0].path(), "/api/auth/login");
    EXPECT_TRUE(server->requests[0].header("Content-Type").startsWith("application/json"));
    // Outer spaces are part of a password and must arrive intact, while the address loses its own
    // but keeps its capitals.
    EXPECT_EQ(lastBody(), json({{"email", "Ann@Example.org"}, {"password", " pass word "}}));
    EXPECT_EQ(settings->get(keys::ssToken), QStringLiteral("tok-1"));
    // The time comes from the injected clock, so it can be compared exactly instead of within a
    // range.
    EXPECT_EQ(settings->get(keys::ssTokenAt), clock.current);
    EXPECT_EQ(settings->get(keys::ssEmail), QStringLiteral("Ann@Example.org"));
    EXPECT_FALSE(settings->get(keys::ssStatus));
    EXPECT_EQ(account->interactiveLinks, 1);
    // Busy while the request runs, free before the sync; the sync marks itself busy again.
    ASSERT_GE(busyTrace.size(), 2);
    EXPECT_TRUE(busyTrace[0]);
    EXPECT_FALSE(busyTrace[1]);
    EXPECT_FALSE(state().accountBusy);
}

// Signing in again over a session that expired: as another address, what belonged to the old
// account (its subscription link and file) goes before anything of the new one is stored, so a
// failed first link step cannot connect the new account through the old subscription. The same
// address, in any letter case, keeps it.
TEST_F(SignInTest, SigningInAsAnotherAccountDropsTheOldAccountsDataFirst) {
    // The first reply signs in at once, the second stops at a challenge, and the third is for the
    // stored address in other letter case with spaces around it. kept says whether the old
    // subscription must survive.
    const struct {
        const char* typed;
        const char* reply;
        bool kept;
    } cases[] = {
        {"bob@example.org", R"({"token":"tok-bob"})", false},
        {"bob@example.org", R"({"status":"second_factor","challenge":"ch-1","method":"email"})", false},
        {" ANN@example.org ", R"({"token":"tok-ann"})", true},
    };
    const QString file = platform.appDataDir() + "/subscription.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Paths other than the login get 404, so no later request can bring in a subscription that
        // would blur the result.
        handler = [&c](const test::ScriptedHttpServer::Request& request,
                       test::ScriptedHttpServer::Reply reply) {
            reply.send(request.path() == "/api/auth/login" ? 200 : 404,
                       request.path() == "/api/auth/login" ? QByteArray(c.reply) : QByteArray("{}"));
        };
        // The old account's expired session is written afresh for each case, because the previous
        // pass changed these values.
        settings->set(keys::ssToken, QStringLiteral("tok-old"));
        settings->set(keys::ssEmail, QStringLiteral("ann@example.org"));
        settings->set(keys::ssStatus, QStringLiteral("login_required"));
        settings->set(keys::personalSub, true);
        settings->set(keys::subUrl, QStringLiteral("http://127.0.0.1:9/sub/ann"));
        {
            // The file has to exist first, or the check that it was removed would pass without
            // proving anything. The inner scope closes it before signIn runs.
            QDir().mkpath(platform.appDataDir());
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(R"({"outbounds":[]})");
        }
        // With the link step failing, nothing new replaces the old subscription, so what is found
        // afterwards is what the sign-in itself kept or dropped.
        account->linkFailure = QStringLiteral("Сервер TORVEX не отвечает");
        // The counter runs on through all the cases, so the check below compares against its value
        // at this point.
        const int startsBefore = account->interactiveLinks;

        test::await(signIn(*controller, QString::fromUtf8(c.typed), QStringLiteral("pw"), false), 30s);

        EXPECT_EQ(settings->subUrl().isEmpty(), !c.kept);
        EXPECT_EQ(settings->personalSub(), c.kept);
        EXPECT_EQ(QFile::exists(file), c.kept);
        if (!c.kept)
            EXPECT_FALSE(controller->canConnect()); // the failed link step cannot connect
        // Only the second_factor reply leaves a challenge here. Cancelling it lets the next case
        // start without one.
        if (state().pendingChallenge) {
            EXPECT_FALSE(settings->get(keys::ssToken)); // the old token went with the old account
            cancelChallenge(*controller);
        } else {
            EXPECT_EQ(account->interactiveLinks, startsBefore + 1);
        }
        // Let connection attempts finish and disconnect before the next pass rewrites the settings
        // and the file.
        test::runUntil([&] { return controller->attemptsSettled(); }, 5s);
        test::await(controller->disconnect());
    }
}

TEST_F(SignInTest, RegistrationSendsLowerCaseButKeepsTheTypedAddress) {
    answer(200, R"({"token":"tok-new"})");

    test::await(signIn(*controller, QStringLiteral(" New.User@Mail.RU "), QStringLiteral("secret123"), true));

    EXPECT_EQ(server->requests[0].path(), "/api/auth/register");
    EXPECT_EQ(lastBody(), json({{"email", "new.user@mail.ru"}, {"password", "secret123"}}));
    EXPECT_EQ(settings->get(keys::ssEmail), QStringLiteral("New.User@Mail.RU"));
    EXPECT_EQ(settings->get(keys::ssToken), QStringLiteral("tok-new"));
    EXPECT_EQ(account->interactiveLinks, 1);
}

TEST_F(SignInTest, SecondFactorWinsOverATokenAndIsConfirmedWithTheTrimmedCode) {
    // The reply holds both a challenge and a token. The second_factor status takes precedence, so
    // "x" must not be stored and no link may start until the code is confirmed.
    answer(
        200,
        R"({"status":"second_factor","challenge":"ch-9","method":"email","hint":"a***@e.org","token":"x"})");

    test::await(signIn(*controller, QStringLiteral("a@e.org"), QStringLiteral("pw"), false));

    EXPECT_EQ(state().pendingChallenge, QStringLiteral("ch-9"));
    EXPECT_EQ(state().challengeMethod, QStringLiteral("email"));
    EXPECT_EQ(state().challengeHint, QStringLiteral("a***@e.org"));
    EXPECT_FALSE(state().accountBusy);
    EXPECT_FALSE(settings->get(keys::ssToken));
    EXPECT_EQ(account->interactiveLinks, 0);

    // The challenge id stays in the controller state between the two calls; confirmCode is given
    // just the code and takes "ch-9" from there.
    answer(200, R"({"token":"tok-2fa"})");
    test::await(confirmCode(*controller, QStringLiteral(" 123456 ")));

    EXPECT_EQ(server->requests.last().path(), "/api/auth/login/verify");
    EXPECT_EQ(lastBody(), json({{"challenge", "ch-9"}, {"code", "123456"}}));
    EXPECT_EQ(settings->get(keys::ssToken), QStringLiteral("tok-2fa"));
    EXPECT_EQ(settings->get(keys::ssTokenAt), clock.current);
    EXPECT_FALSE(settings->get(keys::ssEmail)); // comes with the link reply
    EXPECT_FALSE(state().pendingChallenge);
    EXPECT_FALSE(state().challengeMethod);
    EXPECT_FALSE(state().challengeHint);
    EXPECT_EQ(account->interactiveLinks, 1);
}

TEST_F(SignInTest, FailedRequestsShowTheirTextAndChangeNothingStored) {
    struct Case {
        const char* operation; // "login", "register", "verify" or "resend"
        int status;
        QByteArray body;
        QString text;
    };
    // A recognised error name selects its own text, and the same name can read differently by
    // operation: invalid_input mentions the password length only for register, and
    // too_many_attempts differs between verify and resend. An unknown name, a missing one or a
    // body that is not JSON falls back to a general text with the HTTP status, so 500 with "boom"
    // ends in "(500)". Status 200 is no success by itself: "[]" and a numeric token both fail.
    const Case cases[] = {
        {"login", 401, R"({"error":"invalid_credentials"})", "Неверный email или пароль"},
        {"login", 429, R"({"error":"account_locked"})", "Слишком много попыток. Попробуйте позже"},
        {"login", 400, R"({"error":"invalid_input"})", "Проверьте email и пароль"},
        {"login", 500, R"({"error":"boom"})", "Не удалось войти (500)"},
        {"login", 200, "[]", "Не удалось войти (200)"},
        {"login", 502, "<html>bad gateway</html>", "Не удалось войти (502)"},
        {"register", 409, R"({"error":"email_taken"})", "Такой email уже зарегистрирован — войдите"},
        {"register", 400, R"({"error":"invalid_input"})", "Проверьте email; пароль — не короче 8 символов"},
        {"register", 400, R"({"error":"weak_password"})", "Пароль слишком простой — придумайте длиннее"},
        {"register", 503, "{}", "Не удалось зарегистрироваться (503)"},
        {"verify", 400, R"({"error":"invalid_code"})", "Неверный код"},
        {"verify", 400, R"({"error":"code_expired"})", "Код устарел — запросите новый"},
        {"verify", 400, R"({"error":"challenge_expired"})", "Слишком долго: введите почту и пароль заново"},
        {"verify", 429, R"({"error":"too_many_attempts"})", "Слишком много попыток — запросите новый код"},
        {"verify", 429, "{}", "Не удалось подтвердить вход (429)"},
        {"verify", 200, R"({"token":5})", "Не удалось подтвердить вход (200)"},
        // A refused resend sent no code.
        {"resend", 400, R"({"error":"challenge_expired"})", "Слишком долго: введите почту и пароль заново"},
        {"resend", 429, R"({"error":"too_many_attempts"})", "Слишком много попыток. Попробуйте позже"},
        {"resend", 429, "{}", "Не удалось отправить код (429)"},
        {"resend", 500, R"({"error":"boom"})", "Не удалось отправить код (500)"},
    };
    // This value must outlast every failure, since a refused request may not clear the stored
    // status.
    settings->set(keys::ssStatus, QStringLiteral("device_limit"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.body.toStdString());
        const QByteArray operation(c.operation);
        // True for resend as well as verify: both need a pending challenge, without which they
        // return before sending a request.
        const bool verify = operation == "verify" || operation == "resend";
        if (verify) {
            controller->mutableState().pendingChallenge = QStringLiteral("ch-1");
        }
        answer(c.status, c.body);
        // resend is tested first because verify is also true for it; in the other order the resend
        // cases would call confirmCode.
        const QString failure = operation == "resend" ? failureOf(resendCode(*controller))
                                : verify ? failureOf(confirmCode(*controller, QStringLiteral("1")))
                                         : failureOf(signIn(*controller, QStringLiteral("a@b.c"),
                                                            QStringLiteral("pw"), operation == "register"));
        EXPECT_EQ(failure, c.text);
        // The flag must drop on the error path too, or the next confirmCode would return without
        // sending anything and report no failure.
        EXPECT_FALSE(state().accountBusy);
        EXPECT_FALSE(settings->get(keys::ssToken));
        EXPECT_FALSE(settings->get(keys::ssEmail));
        EXPECT_EQ(settings->get(keys::ssStatus), QStringLiteral("device_limit"));
        if (verify)
            EXPECT_EQ(state().pendingChallenge, QStringLiteral("ch-1")); // the user may try again
    }
    // Checked once after the loop, as the counter would show a link started by any of the cases.
    EXPECT_EQ(account->interactiveLinks, 0);
}

TEST_F(SignInTest, NoAnswerFromTheServiceIsReportedAsSuch) {
    // A changed copy of the configuration goes to a second controller that shares the settings and
    // platform. Its address has no listener, so the connection itself fails and there is no HTTP
    // status to report.
    BuildConfig config = controller->config();
    config.accountApiBase = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    VpnController offline(*settings, platform, config, clock);
    const QString noAnswer = QStringLiteral("Velmora не отвечает. Проверьте интернет");

    EXPECT_EQ(failureOf(signIn(offline, QStringLiteral("a@b.c"), QStringLiteral("pw"), false)), noAnswer);
    EXPECT_EQ(failureOf(signIn(offline, QStringLiteral("a@b.c"), QStringLiteral("pw"), true)), noAnswer);
    // Without a challenge the next two calls would return quietly, and failureOf would give an
    // empty string instead of the expected text.
    offline.mutableState().pendingChallenge = QStringLiteral("ch");
    EXPECT_EQ(failureOf(confirmCode(offline, QStringLiteral("1"))), noAnswer);
    EXPECT_EQ(failureOf(resendCode(offline)), noAnswer);
    EXPECT_FALSE(offline.state().accountBusy);
    EXPECT_FALSE(settings->get(keys::ssToken));
}

TEST_F(SignInTest, ResendAndCancelActOnlyOnAPendingChallenge) {
    // A request sent by mistake would meet this 500 and make the await throw, besides showing up
    // in the list of requests.
    answer(500, "{}");
    test::await(resendCode(*controller));
    EXPECT_TRUE(server->requests.isEmpty());

    controller->mutableState().pendingChallenge = QStringLiteral("ch-5");
    controller->mutableState().challengeMethod = QStringLiteral("totp");
    answer(200, R"({"status":"sent"})");
    test::await(resendCode(*controller));
    // Exactly one request in total, so the earlier call without a challenge added none.
    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests.last().path(), "/api/auth/login/resend");
    EXPECT_EQ(lastBody(), json({{"challenge", "ch-5"}}));

    // Put in place as if a wrong code had been entered; cancelling must remove the error together
    // with the challenge.
    controller->mutableState().accountError = QStringLiteral("Неверный код");
    cancelChallenge(*controller);
    EXPECT_FALSE(state().pendingChallenge);
    EXPECT_FALSE(state().challengeMethod);
    EXPECT_FALSE(state().accountError);
}

TEST_F(SignInTest, ConfirmDoesNothingWithoutAChallengeOrWhileBusy) {
    // The reply would be a valid success, so a request that slipped past either guard would also
    // leave a stored token behind.
    answer(200, R"({"token":"t"})");
    test::await(confirmCode(*controller, QStringLiteral("1")));
    controller->mutableState().pendingChallenge = QStringLiteral("ch");
    // The first call lacked a challenge; now there is one, and the busy flag alone has to stop the
    // second call.
    controller->mutableState().accountBusy = true;
    test::await(confirmCode(*controller, QStringLiteral("1")));
    // Set by hand, so no running task would reset it; left on, TearDown would wait its full 20
    // seconds.
    controller->mutableState().accountBusy = false;
    EXPECT_TRUE(server->requests.isEmpty());
    EXPECT_FALSE(settings->get(keys::ssToken));
}

TEST_F(SignInTest, AccountEmailFollowsTheIdentityReply) {
    struct Case {
        int status;
        QByteArray body;
        std::optional<QString> email;
        QString failure;
    };
    // The address counts only as a string at user.email: a number there, or an email at the top
    // level, gives no address and no error. 401 and 403 also give none without throwing, even when
    // the 401 body holds an address, while 500 throws with the status in its text.
    const Case cases[] = {
        {200, R"({"user":{"email":"ann@e.org","id":1}})", QStringLiteral("ann@e.org"), {}},
        {200, R"({"user":{"email":7}})", std::nullopt, {}},
        {200, R"({"email":"ann@e.org"})", std::nullopt, {}},
        {401, R"({"user":{"email":"ann@e.org"}})", std::nullopt, {}},
        {403, "{}", std::nullopt, {}},
        {500, "{}", std::nullopt, QStringLiteral("Velmora не отвечает (500). Попробуйте ещё раз")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        answer(c.status, c.body);
        // Both start empty on each pass, so a throwing fetch leaves email unset and a returning
        // one leaves failure empty. failureOf does not fit here, as it takes a task without a
        // result.
        std::optional<QString> email;
        QString failure;
        try {
            email = test::await(fetchAccountEmail(*controller, QStringLiteral("tok-7")));
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        EXPECT_EQ(email, c.email);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(server->requests.last().method, "GET");
        EXPECT_EQ(server->requests.last().path(), "/api/auth/me");
        // No token is stored in this test, so the header shows that the one passed as the argument
        // is used.
        EXPECT_EQ(server->requests.last().header("Authorization"), "Bearer tok-7");
    }
}

} // namespace
