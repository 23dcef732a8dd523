/*
 * Runs the account steps against a scripted backend: linking the device, redeeming invites, the
 * account sync, the device list, add-device links and signing out. The server answers a path from
 * the `replies` table, gives 404 for unknown ones and parks those in `hold`, so that a test can
 * let other work overtake a request and answer it late. The steps leave their results in the
 * settings, the subscription file and the controller's state, which the tests compare together
 * with the calls counted by the scripted engine and account link. A rule that several tests share
 * is that a sign-out wins over account work begun before or during it.
 */
#include "account/device_link.h"

#include "account/account_service.h"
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

// The two documents differ only in the tag. They are written without spaces because stored()
// compares the raw bytes of the file with them.
const QByteArray kStored = R"({"outbounds":[{"type":"vless","tag":"OLD"}]})";
const QByteArray kFresh = R"({"outbounds":[{"type":"vless","tag":"NEW"}]})";

// Turns the outcome of a step into text. Only a UserError, which carries a text for the user,
// becomes a result; another exception escapes and fails the test.
QString failureOf(QCoro::Task<> task) {
    try {
        test::await(std::move(task), 15s);
    } catch (const UserError& e) {
        return e.text();
    }
    return QStringLiteral("(no failure)");
}

// The backend answers every path from a table the test fills.
class DeviceLinkTest : public test::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        // The tables are read when a request arrives, so a test can change them between calls.
        // `hold` is looked at first, so a path can be parked even while it has a reply.
        server = std::make_unique<test::ScriptedHttpServer>([this](const Request& request, Reply reply) {
            const QByteArray path = request.path();
            if (hold.contains(path))
                held.append({path, reply}); // answered later by the test
            else if (replies.contains(path))
                reply.send(200, replies.value(path));
            else
                reply.send(404, "{}");
        });
        makeController(server->port());
        // Connected, so requests go straight to the server and need no core.
        setConnected();
        settings->set(keys::ssToken, QStringLiteral("tk"));
        // A token stamped with the current time is fresh. No renewal is sent, and the link call is
        // the first recorded request.
        settings->set(keys::ssTokenAt, clock.current);
        settings->set(keys::deviceId, QStringLiteral("11111111-2222-3333-4444-555555555555"));
    }

    void storeSubscription(const QByteArray& text) {
        SubscriptionStore(platform.appDataDir()).save(ordered_json::parse(text.toStdString()));
    }
    QByteArray stored() const {
        // Read directly, not through SubscriptionStore, to see the exact bytes. A file that cannot
        // be opened gives "(none)", which the sign-out tests expect.
        QFile file(platform.appDataDir() + "/subscription.json");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }

    // The real account service instead of the scripted one: the sync runs the real link step.
    void useAccountService() { controller->setAccountLink(std::make_unique<AccountService>(*controller)); }

    std::unique_ptr<test::ScriptedHttpServer> server;
    QHash<QByteArray, QByteArray> replies;
    QSet<QByteArray> hold;
    // Parked requests in order of arrival. The Reply is kept so that the answer can be sent long
    // after the handler has returned.
    QList<QPair<QByteArray, Reply>> held;
};

// Runs a task to its end in the background; `ended` tells when.
void runInBackground(QCoro::Task<> task, std::shared_ptr<bool> ended) {
    // The lambda captures nothing and takes both values as parameters: parameters live in the
    // coroutine's frame, while captures would die with the lambda at the end of this statement.
    [](QCoro::Task<> task, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        // The failure is dropped because the flag has to be set either way; otherwise a test would
        // wait out its whole limit.
        try {
            co_await std::move(task);
        } catch (...) {
        }
        *ended = true;
    }(std::move(task), std::move(ended));
}

TEST_F(DeviceLinkTest, ActiveWithConfigStoresAppliesAndReconnectsWithoutDownload) {
    // An older copy has to exist for the new config to count as a change and restart the tunnel.
    storeSubscription(kStored);
    replies["/api/link"] =
        R"({"status":"active","email":"a@b.c","owner":true,"subscription":"http://s/sub/1",)"
        R"("lan_seed":"seed","config":)" +
        kFresh + "}";
    test::await(linkDevice(*controller, true));

    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(
        server->requests[0].body,
        R"({"token":"tk","device_id":"11111111-2222-3333-4444-555555555555","name":"test-host","platform":"windows"})");
    EXPECT_EQ(settings->get(keys::ssStatus).value_or(""), "active");
    EXPECT_EQ(settings->get(keys::ssEmail).value_or(""), "a@b.c");
    EXPECT_TRUE(settings->ssOwner());
    EXPECT_EQ(settings->subUrl(), "http://s/sub/1");
    EXPECT_EQ(settings->get(keys::lanSeed).value_or(""), "seed");
    EXPECT_TRUE(settings->personalSub());
    EXPECT_EQ(stored(), kFresh);
    EXPECT_EQ(engine->protocolRefreshes, QList<QByteArray>{kFresh});
    // The address is new as well, but the config came with the reply, so nothing has to be
    // fetched.
    EXPECT_EQ(account->downloadCalls, 0);
    EXPECT_EQ(engine->startCalls, 1); // the changed document restarts the tunnel
    EXPECT_FALSE(controller->state().linkBusy);

    // The same document again: nothing to restart.
    test::await(linkDevice(*controller, true));
    EXPECT_EQ(engine->startCalls, 1);
}

TEST_F(DeviceLinkTest, ConfigWithoutOutboundsFallsBackToDownloadsWithGrowingWaits) {
    storeSubscription(kStored);
    // The config is an object but has no outbounds, so it must be neither stored nor applied.
    replies["/api/link"] = R"({"status":"active","subscription":"http://s/sub/2","config":{"route":{}}})";
    account->downloads = {QStringLiteral("нет сети"), QStringLiteral("нет сети"), kFresh};
    test::await(linkDevice(*controller, true));

    // Neither the unusable config nor the downloaded document was written here: the link step
    // passes a download on to the engine but does not save it itself.
    EXPECT_EQ(stored(), kStored);
    EXPECT_EQ(account->downloadCalls, 3);
    // As many waits as downloads: the wait comes before each attempt and is 3 s times its number.
    EXPECT_EQ(clock.sleeps, (QList<std::chrono::milliseconds>{3s, 6s, 9s}));
    EXPECT_EQ(engine->protocolRefreshes, QList<QByteArray>{kFresh});
    EXPECT_EQ(engine->startCalls, 1);
}

TEST_F(DeviceLinkTest, FourFailedDownloadsStillEndTheStep) {
    replies["/api/link"] = R"({"status":"active","subscription":"http://s/sub/2"})";
    test::await(linkDevice(*controller, true));
    // Four attempts are the limit. The waits add up to 30 s on the fake clock, and even an
    // interactive step then ends without an error.
    EXPECT_EQ(account->downloadCalls, 4);
    EXPECT_EQ(clock.sleeps, (QList<std::chrono::milliseconds>{3s, 6s, 9s, 12s}));
    EXPECT_TRUE(engine->protocolRefreshes.isEmpty());
}

TEST_F(DeviceLinkTest, UnchangedSubscriptionWithStoredCopyDownloadsNothing) {
    storeSubscription(kStored);
    // The address, the seed and a stored copy all match the reply, which is what lets the step
    // skip the download.
    settings->set(keys::subUrl, QStringLiteral("http://s/sub/1"));
    settings->set(keys::lanSeed, QStringLiteral("seed"));
    replies["/api/link"] = R"({"status":"active","subscription":"http://s/sub/1","lan_seed":"seed"})";
    test::await(linkDevice(*controller, true));
    EXPECT_EQ(account->downloadCalls, 0);
    EXPECT_EQ(engine->startCalls, 0);

    // A new seed alone counts as a change; so does a missing stored copy.
    replies["/api/link"] = R"({"status":"active","subscription":"http://s/sub/1"})";
    // The reply no longer names a seed. The stored one is removed, and this difference alone
    // brings the download, although the address is the same.
    account->downloads = {kFresh};
    test::await(linkDevice(*controller, true));
    EXPECT_EQ(account->downloadCalls, 1);
    EXPECT_FALSE(settings->get(keys::lanSeed));
}

TEST_F(DeviceLinkTest, InteractiveFailuresCarryTheirTexts) {
    const QString limitTail =
        " устройств. Выйдите из аккаунта на старом устройстве — или место освободится само, "
        "если с него не заходить 30 дней";
    struct Case {
        const char* name;
        QByteArray reply; // empty: the backend answers 404
        QString expected;
        QString status; // "ss_status" afterwards
    };
    // A limit that the reply does not name is told as 5. Only "device_limit" replaces the stored
    // status; the last two cases say nothing about the account and must leave "before" in place.
    const QList<Case> cases = {
        {"limit without number", R"({"status":"device_limit"})", "На аккаунте уже 5" + limitTail,
         "device_limit"},
        {"limit 3", R"({"status":"device_limit","limit":3})", "На аккаунте уже 3" + limitTail,
         "device_limit"},
        {"unavailable", R"({"status":"unavailable"})", "Velmora не ответил — повторяем автоматически",
         "before"},
        {"no answer", "",
         "Сервер TORVEX не отвечает из этой сети — повторяем автоматически\n\nTCP до сервера: x", "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings->set(keys::ssStatus, QStringLiteral("before"));
        // A failure while connected does not touch this text, so it reaches the message for "no
        // answer" unchanged. The "unavailable" message must not include it, because there the
        // backend did reply.
        controller->mutableState().lastBackendFailure = QStringLiteral("TCP до сервера: x");
        replies.clear();
        // An empty entry leaves the table empty, and the resulting 404 counts as no answer.
        if (!c.reply.isEmpty())
            replies["/api/link"] = c.reply;
        EXPECT_EQ(failureOf(linkDevice(*controller, true)).toStdString(), c.expected.toStdString());
        EXPECT_EQ(settings->get(keys::ssStatus).value_or("").toStdString(), c.status.toStdString());
        // The flag has to be released when the step throws, too. If it stayed set, the next step
        // would return at once and seem to succeed.
        EXPECT_FALSE(controller->state().linkBusy);
        // The quiet step stays quiet about the same replies.
        EXPECT_EQ(failureOf(linkDevice(*controller, false)).toStdString(), "(no failure)");
    }
}

TEST_F(DeviceLinkTest, StatesWithoutSubscriptionAreStored) {
    replies["/api/link"] = R"({"status":"login_required","email":"x@y.z"})";
    test::await(linkDevice(*controller, true));
    EXPECT_EQ(settings->get(keys::ssStatus).value_or(""), "login_required");
    // A "login_required" from the link call drops the token, whereas a rejected renewal leaves it
    // stored. The address given with the refusal is still taken over.
    EXPECT_FALSE(settings->get(keys::ssToken));
    EXPECT_EQ(settings->get(keys::ssEmail).value_or(""), "x@y.z");

    // The token is put back because a step with neither token nor invite code sends nothing.
    settings->set(keys::ssToken, QStringLiteral("tk"));
    // A reply without a status clears the stored status, while an email that is not text is
    // ignored and the old one stays.
    replies["/api/link"] = R"({"email":7})";
    test::await(linkDevice(*controller, true));
    EXPECT_FALSE(settings->get(keys::ssStatus));
    EXPECT_EQ(settings->get(keys::ssEmail).value_or(""), "x@y.z");
    EXPECT_FALSE(settings->personalSub());
    EXPECT_EQ(account->downloadCalls, 0);
}

TEST_F(DeviceLinkTest, QuietStepWithInviteReportsInviteProblems) {
    // Without a token the step redeems the invite code in place of the usual link call.
    settings->remove(keys::ssToken);
    struct Case {
        QByteArray status;
        QString error;
    };
    const QList<Case> cases = {
        {"invite_used", "Эта ссылка уже использована на другом устройстве"},
        {"invite_expired", "Ссылка устарела — попросите новую"},
        {"invite_revoked", "Ссылка недействительна — попросите новую"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        server->requests.clear();
        clock.sleeps.clear();
        settings->set(keys::inviteCode, QStringLiteral("Code_123"));
        // Reset in each pass, so that the text of the previous case cannot satisfy the check.
        controller->mutableState().accountError.reset();
        replies["/api/invite-accept"] = R"({"status":")" + c.status + R"("})";
        test::await(linkDevice(*controller, false));
        ASSERT_EQ(server->requests.size(), 1);
        EXPECT_EQ(server->requests[0].path(), "/api/invite-accept");
        EXPECT_EQ(test::bodyOf(server->requests[0])["code"], "Code_123");
        EXPECT_EQ(clock.sleeps, QList<std::chrono::milliseconds>{3s}); // the quiet step waits first
        // A refused code is dropped, or each later step would send it again and fail in the same
        // way.
        EXPECT_FALSE(settings->get(keys::inviteCode));
        // A quiet step does not throw for these replies; the problem reaches the user through the
        // state.
        EXPECT_EQ(controller->state().accountError.value_or("").toStdString(), c.error.toStdString());
    }
    // With neither token nor code nothing is sent.
    server->requests.clear();
    // The last pass dropped the code and the token was removed at the start, so the step has
    // nothing to identify itself with.
    test::await(linkDevice(*controller, false));
    EXPECT_TRUE(server->requests.isEmpty());
}

TEST_F(DeviceLinkTest, SecondStepWhileOneRunsReturnsAtOnce) {
    // Set by hand to stand for a step that is still running.
    controller->mutableState().linkBusy = true;
    test::await(linkDevice(*controller, true));
    EXPECT_TRUE(server->requests.isEmpty());
    // The flag belongs to the running step. A call that backs off must not clear it, or a third
    // one could start beside the first.
    EXPECT_TRUE(controller->state().linkBusy);
}

TEST(InviteCodes, AreTakenFromLinksAndChecked) {
    // A bare code is trimmed; in a link `code` wins over `add`, and percent signs are decoded
    // before the trimming, so "%20Spaced99%20" becomes "Spaced99". 64 characters pass and 65 do
    // not. "bad code!" has nine, so it fails for its characters and not for its length.
    const QList<QPair<QString, std::optional<QString>>> cases = {
        {"  AbC-12_x  ", "AbC-12_x"},
        {"torvex://invite?add=AddCode1", "AddCode1"},
        {"https://h/join?add=AddCode1&code=CodeWins", "CodeWins"},
        {"torvex://invite?code=%20Spaced99%20", "Spaced99"},
        {"abc12", std::nullopt},                       // too short
        {QString(65, QLatin1Char('a')), std::nullopt}, // too long
        {QString(64, QLatin1Char('a')), QString(64, QLatin1Char('a'))},
        {"bad code!", std::nullopt},
        {"", std::nullopt},
        {"torvex://invite?other=Abcdef12", std::nullopt},
    };
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(normalizeInviteCode(text), code);
    }
}

TEST_F(DeviceLinkTest, AcceptInviteStoresTheCodeAndSyncs) {
    QStringList notices;
    QObject::connect(controller.get(), &VpnController::shortNotice,
                     [&](const QString& text) { notices << text; });
    settings->remove(keys::ssToken);
    // A status left from an earlier attempt, which accepting a new invite has to clear.
    settings->set(keys::ssStatus, QStringLiteral("device_limit"));
    test::await(acceptInvite(*controller, "torvex://invite?code=Invite77"));
    // Still stored after the sync because the scripted account link does not redeem it.
    EXPECT_EQ(settings->get(keys::inviteCode).value_or(""), "Invite77");
    EXPECT_FALSE(settings->get(keys::ssStatus));
    EXPECT_EQ(account->interactiveLinks, 1); // the sync ran
    EXPECT_FALSE(controller->state().accountBusy);
    EXPECT_TRUE(notices.isEmpty());

    // Invalid: ignored.
    settings->remove(keys::inviteCode);
    // Too short to be a code, so nothing is stored and no second sync runs.
    test::await(acceptInvite(*controller, "no"));
    EXPECT_FALSE(settings->get(keys::inviteCode));
    EXPECT_EQ(account->interactiveLinks, 1);

    // Signed in: a link that any web page can hand over is not kept for a later link step, and
    // the user hears that it was not used.
    settings->set(keys::ssToken, QStringLiteral("tk"));
    settings->set(keys::ssStatus, QStringLiteral("active"));
    test::await(acceptInvite(*controller, "torvex://invite?code=Stranger1"));
    EXPECT_FALSE(settings->get(keys::inviteCode));
    EXPECT_EQ(settings->get(keys::ssStatus).value_or(""), "active");
    // The count has not moved: a signed-in device does not sync for an invite either.
    EXPECT_EQ(account->interactiveLinks, 1);
    EXPECT_EQ(notices, QStringList{"Вы уже вошли — приглашение не нужно"});

    // A token the service refused: the form is up again, and "signed in" would be false there.
    notices.clear();
    settings->set(keys::ssStatus, QStringLiteral("login_required"));
    test::await(acceptInvite(*controller, "torvex://invite?code=Stranger1"));
    EXPECT_FALSE(settings->get(keys::inviteCode));
    // The notice must not change the status, which still has to say that a new login is needed.
    EXPECT_EQ(settings->get(keys::ssStatus).value_or(""), "login_required");
    EXPECT_EQ(account->interactiveLinks, 1);
    EXPECT_EQ(notices, QStringList{"Сессия истекла — сначала войдите снова"});
}

// A link handed over while other account work runs (here the start-up sync) is kept until that
// work ends, also when it came through the pending-link file, which is gone by then.
TEST_F(DeviceLinkTest, LinkArrivingDuringAccountWorkIsHandledWhenItEnds) {
    // The scripted link would not send the code, and the last check needs to see it on the server.
    useAccountService();
    settings->remove(keys::ssToken); // a device that joins by invite
    QDir().mkpath(platform.localDataDir());
    QFile file(controller->pendingLinkPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("torvex://invite?code=Invite88\n");
    file.close();

    // Set by hand to stand for account work that is still running.
    controller->mutableState().accountBusy = true;
    auto ended = std::make_shared<bool>(false);
    // Runs in the background because the pass does not end before the flag is cleared, which this
    // test does only further down.
    runInBackground(controller->pendingLinkPass(), ended);
    // The file goes as soon as the link has been read. From here on only the waiting pass holds
    // the link, so giving up now would lose it.
    ASSERT_TRUE(test::runUntil([&] { return !QFile::exists(controller->pendingLinkPath()); }, 20s));
    // Leaves the pass time to store the code too early, so that the next checks mean something.
    test::runFor(300ms);
    EXPECT_FALSE(settings->get(keys::inviteCode)); // still waiting for the work to end
    EXPECT_FALSE(*ended);

    controller->mutableState().accountBusy = false;
    ASSERT_TRUE(test::runUntil([&] { return *ended; }, 10s));
    // The server knows no reply for the invite and answers 404. That is no refusal, so the code
    // stays stored for another try.
    EXPECT_EQ(settings->get(keys::inviteCode).value_or(""), "Invite88");
    // The sync it started sent the code.
    EXPECT_TRUE(std::any_of(server->requests.cbegin(), server->requests.cend(),
                            [](const Request& r) { return r.path() == "/api/invite-accept"; }));
}

// An invite that fails inside the account sync keeps its text in `accountError`.
TEST_F(DeviceLinkTest, InviteFailureInTheSyncStaysShown) {
    useAccountService(); // connected: the backend is reached directly
    settings->remove(keys::ssToken);
    // "invite_bad" gets the same text as "invite_revoked" in the quiet step above.
    const QList<QPair<QByteArray, QString>> cases = {
        {"invite_used", "Эта ссылка уже использована на другом устройстве"},
        {"invite_expired", "Ссылка устарела — попросите новую"},
        {"invite_bad", "Ссылка недействительна — попросите новую"},
    };
    for (const auto& [status, text] : cases) {
        SCOPED_TRACE(status.toStdString());
        settings->set(keys::inviteCode, QStringLiteral("Code_123"));
        replies["/api/invite-accept"] = R"({"status":")" + status + R"("})";
        // The failure does not come out of the sync as an exception, so the state is the only
        // place where it can be seen.
        test::await(controller->syncAccount(), 15s);
        EXPECT_EQ(controller->state().accountError.value_or("").toStdString(), text.toStdString());
        EXPECT_FALSE(settings->get(keys::inviteCode));
        EXPECT_FALSE(controller->state().accountBusy);
    }
}

// A device that holds only an invite code and no usable subscription syncs again at start-up.
TEST_F(DeviceLinkTest, StartUpSyncsADeviceJoinedOnlyByInvite) {
    // The fixture starts connected, while a program that has just started is not.
    controller->mutableState().status = VpnStatus::Disconnected;
    settings->remove(keys::ssToken);
    settings->set(keys::inviteCode, QStringLiteral("Code_123"));
    test::await(controller->initialize(false), 10s);
    // The sync may still be running when initialize returns, so its call is waited for.
    EXPECT_TRUE(test::runUntil([&] { return account->interactiveLinks == 1; }, 20s));
    // The sync ends before the controller goes.
    EXPECT_TRUE(
        test::runUntil([&] { return !controller->state().accountBusy && account->pending == 0; }, 20s));
}

// Nothing started before a sign-out stores account data after it: neither a link step nor a
// session renewal whose reply comes late.
TEST_F(DeviceLinkTest, LateRepliesAfterSignOutStoreNothing) {
    replies["/api/unlink"] = "{}";
    // Carries an email, an owner flag, an address and a config, so a step that wrongly went on
    // would leave traces in each of the places checked below.
    const QByteArray active =
        R"({"status":"active","email":"a@b.c","owner":true,"subscription":"http://s/sub/SECRET","config":{"outbounds":[{"type":"vless","tag":"NEW"}]}})";
    struct Case {
        QByteArray path;
        QByteArray reply;
        bool renewalDue;
    };
    // The first case parks the link reply itself. The second parks the renewal and has the link
    // reply ready, so a step that went on after the renewal would store everything.
    const QList<Case> cases = {
        {"/api/link", active, false},
        {"/api/auth/refresh", R"({"token":"renewed"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        settings->set(keys::ssToken, QStringLiteral("tk"));
        // Two days are past the twelve-hour limit and force a renewal; the current time avoids
        // one.
        if (c.renewalDue)
            settings->set(keys::ssTokenAt, clock.current.addDays(-2));
        else
            settings->set(keys::ssTokenAt, clock.current);
        replies["/api/link"] = active;
        // Only this path is parked. The unlink is answered at once, so the sign-out can finish
        // while the older request is still open.
        hold = {c.path};
        held.clear();
        auto ended = std::make_shared<bool>(false);
        runInBackground(linkDevice(*controller, true), ended);
        // The request has to be under way before the sign-out begins, or the case would not test a
        // late reply.
        ASSERT_TRUE(test::runUntil([&] { return !held.isEmpty(); }, 10s));

        test::await(signOut(*controller), 10s);
        // Cleared before the late reply, so that a follow-up request would be answered and its
        // effect would show.
        hold.clear();
        held.first().second.send(200, c.reply);
        ASSERT_TRUE(test::runUntil([&] { return *ended; }, 10s));
        // Leaves time for a stray write to land before the settings are read.
        test::runFor(200ms);

        EXPECT_FALSE(settings->get(keys::ssToken));
        EXPECT_FALSE(settings->get(keys::ssTokenAt));
        EXPECT_FALSE(settings->get(keys::ssStatus));
        EXPECT_FALSE(settings->get(keys::ssEmail));
        // Sign-out writes an empty address and does not remove the key; the default "x" tells the
        // two apart.
        EXPECT_EQ(settings->get(keys::subUrl).value_or("x"), "");
        EXPECT_EQ(settings->get(keys::personalSub), false);
        EXPECT_EQ(settings->get(keys::ssOwner), false);
        EXPECT_EQ(stored(), "(none)");
    }

    // A device list of the old account neither arrives nor sets the limit.
    setConnected(); // the sign-outs disconnected
    settings->set(keys::ssToken, QStringLiteral("tk"));
    // Starts at 0, so a limit of 3 taken from the late reply would be noticed.
    controller->mutableState().deviceLimit = 0;
    hold = {"/api/devices"};
    held.clear();
    // The outer optional tells whether the call has ended, the inner one whether it brought a
    // list.
    std::optional<std::optional<DeviceList>> list;
    [](VpnController& c, std::optional<std::optional<DeviceList>>& out) -> QCoro::Task<> {
        out = co_await listDevices(c);
    }(*controller, list);
    ASSERT_TRUE(test::runUntil([&] { return !held.isEmpty(); }, 10s));
    test::await(signOut(*controller), 10s);
    held.first().second.send(200, R"({"status":"ok","limit":3,"devices":[{"id":"old"}]})");
    ASSERT_TRUE(test::runUntil([&] { return list.has_value(); }, 10s));
    // The reply is well formed, so the list can only be missing because the sign-out came first.
    EXPECT_FALSE(*list);
    EXPECT_EQ(controller->state().deviceLimit, 0);
}

// A sign-out runs once, and no account step that starts while it waits for the unlink (the
// retry of the sync, a link step, a second sign-out) sends anything or stores after it.
TEST_F(DeviceLinkTest, SignOutRunsOnceAndFencesWhatStartsDuringIt) {
    // Has to be set before makeController, which hands the timings to the new controller. The
    // short value lets the retry fall inside the time the sign-out is held open.
    timings.accountRetry = 100ms;
    makeController(server->port());
    setConnected();
    // Comes after makeController, because that installs the scripted link again.
    useAccountService();
    replies["/api/link"] = R"({"status":"pending_review","email":"a@b.c"})";
    test::await(controller->syncAccount(), 15s); // no subscription: the retry is armed
    ASSERT_EQ(server->requests.size(), 1);

    hold = {"/api/unlink"};
    auto first = std::make_shared<bool>(false);
    auto second = std::make_shared<bool>(false);
    runInBackground(signOut(*controller), first);
    ASSERT_TRUE(test::runUntil([&] { return !held.isEmpty(); }, 10s));
    EXPECT_TRUE(controller->state().signingOut);
    runInBackground(signOut(*controller), second);
    // Awaited directly: these steps have to return while the sign-out is still open, not queue up
    // behind it.
    test::await(linkDevice(*controller, true), 10s);
    test::await(controller->syncAccount(), 10s);
    // Four times the retry period of 100 ms.
    test::runFor(400ms); // the retry's time passes
    EXPECT_FALSE(*first);
    // The second sign-out must not report its end before the account is really cleared.
    EXPECT_FALSE(*second);

    hold.clear();
    held.first().second.send(200, "{}");
    ASSERT_TRUE(test::runUntil([&] { return *first && *second; }, 10s));
    test::runFor(300ms);
    QList<QByteArray> paths;
    for (const Request& request : server->requests)
        paths << request.path();
    // One link call from the first sync and one unlink. A retry, a link step or a second sign-out
    // that got through would add a path.
    EXPECT_EQ(paths, (QList<QByteArray>{"/api/link", "/api/unlink"}));
    EXPECT_FALSE(controller->state().signingOut);
    EXPECT_FALSE(settings->get(keys::ssToken));
    EXPECT_FALSE(settings->get(keys::ssStatus));
    EXPECT_FALSE(settings->get(keys::ssEmail));
}

TEST_F(DeviceLinkTest, DeviceListKeepsObjectsAndCutsTheLimit) {
    // The limit 3.7 is cut to 3, and the bare 5 among the devices is skipped, which leaves two
    // entries.
    replies["/api/devices"] =
        R"({"status":"ok","limit":3.7,"devices":[{"id":"a","current":true},5,{"id":"b","name":"Pixel"}]})";
    const auto list = test::await(listDevices(*controller));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ((*list)[0]["id"], "a");
    EXPECT_EQ((*list)[1]["name"], "Pixel");
    EXPECT_EQ(controller->state().deviceLimit, 3);
    EXPECT_EQ(test::bodyOf(server->requests[0]).dump(),
              R"({"token":"tk","device_id":"11111111-2222-3333-4444-555555555555"})");

    replies["/api/device-remove"] = R"({"status":"ok","devices":[]})";
    const auto after = test::await(removeDevice(*controller, "b"));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->isEmpty());
    // This reply names no limit, which sets 0 and does not keep the 3 from before.
    EXPECT_EQ(controller->state().deviceLimit, 0);
    EXPECT_EQ(test::bodyOf(server->requests[1]).dump(),
              R"({"token":"tk","target":"b","device_id":"11111111-2222-3333-4444-555555555555"})");

    // Both are objects with status 200, so they pass the transport check and fail on the status
    // text or on the type of `devices`.
    for (const QByteArray bad : {R"({"status":"error","devices":[]})", R"({"status":"ok","devices":{}})"}) {
        replies["/api/devices"] = bad;
        EXPECT_FALSE(test::await(listDevices(*controller)));
    }
    settings->remove(keys::ssToken);
    replies.remove("/api/devices");
    EXPECT_FALSE(test::await(listDevices(*controller)));
    // Without a token the list is still requested, with an empty one, whereas a link step without
    // token and code sends nothing.
    EXPECT_EQ(test::bodyOf(server->requests.last())["token"], "");
}

TEST_F(DeviceLinkTest, AddDeviceLinkTexts) {
    // Puts a link and a failure text into one string, with "fail: " marking the failure, so one
    // table covers both.
    const auto make = [this]() -> QString {
        try {
            return test::await(createAddDeviceLink(*controller));
        } catch (const UserError& e) {
            return "fail: " + e.text();
        }
    };
    struct Case {
        QByteArray reply; // empty: 404
        QString expected;
    };
    // An address that is not text counts as a failure even though the status is "ok".
    const QList<Case> cases = {
        {R"({"status":"ok","url":"https://w/add/XYZ"})", "https://w/add/XYZ"},
        {R"({"status":"ok","url":5})", "fail: Не удалось создать ссылку"},
        {R"({"status":"not_approved"})", "fail: Доступ к VPN ещё не одобрен"},
        {R"({"status":"login_required"})", "fail: Сессия истекла — войдите снова"},
        {"", "fail: Сервер TORVEX не отвечает"},
    };
    for (const Case& c : cases) {
        replies.clear();
        if (!c.reply.isEmpty())
            replies["/api/invite"] = c.reply;
        EXPECT_EQ(make().toStdString(), c.expected.toStdString());
    }
    const qsizetype sent = server->requests.size();
    // Without a token the call fails before anything is sent, which the unchanged request count
    // proves.
    settings->remove(keys::ssToken);
    EXPECT_EQ(make().toStdString(), "fail: Сначала войдите в аккаунт");
    EXPECT_EQ(server->requests.size(), sent);
}

TEST_F(DeviceLinkTest, SignOutOfflineClearsTheAccountAtOnce) {
    // Nobody answers and the tunnel is down: the unlink goes through a bootstrap run that finds
    // no core, then the reachability probes of closed ports.
    server.reset();
    // The new controller starts disconnected but keeps the settings, so the token and device id
    // from SetUp are still there to be unlinked.
    makeController(test::closedPort());
    settings->set(keys::ssEmail, QStringLiteral("a@b.c"));
    settings->set(keys::ssStatus, QStringLiteral("active"));
    settings->set(keys::ssOwner, true);
    settings->set(keys::subUrl, QStringLiteral("http://s/sub/1"));
    settings->set(keys::personalSub, true);
    settings->set(keys::lanSeed, QStringLiteral("seed"));
    settings->set(keys::inviteCode, QStringLiteral("Invite77"));
    storeSubscription(kStored);
    controller->mutableState().protocols = {ProtocolEntry{}};
    controller->mutableState().accountError = QStringLiteral("old");

    QElapsedTimer elapsed;
    elapsed.start();
    test::await(signOut(*controller), 10s);
    // Measured in real time: refused connects and a missing core have to end the unlink early.
    EXPECT_LT(elapsed.elapsed(), 5000);
    // Each key is read both as text and as a number, because the list mixes texts with a time.
    for (const char* key : {"ss_token", "ss_token_at", "ss_email", "ss_status", "lan_seed"})
        EXPECT_FALSE(settings->get(SettingKey<QString>{key}) || settings->get(SettingKey<qint64>{key}))
            << key;
    EXPECT_EQ(settings->get(keys::ssOwner), false);
    EXPECT_EQ(settings->get(keys::personalSub), false);
    EXPECT_EQ(settings->get(keys::subUrl).value_or("x"), "");
    // The id names the device and not the account, so it has to survive the sign-out.
    EXPECT_EQ(settings->get(keys::deviceId).value_or(""), "11111111-2222-3333-4444-555555555555");
    EXPECT_FALSE(settings->get(keys::inviteCode)); // a pending invite does not outlive the account
    EXPECT_EQ(stored(), "(none)");
    EXPECT_TRUE(controller->state().protocols.isEmpty());
    EXPECT_FALSE(controller->state().accountError);
    EXPECT_EQ(controller->state().status, VpnStatus::Disconnected);
    EXPECT_EQ(engine->stopCalls, 1);
    EXPECT_FALSE(settings->wantConnected());
    // The diagnosis shows that the unlink was tried before the account was cleared.
    EXPECT_TRUE(controller->state().lastBackendFailure.value_or("").startsWith("туннель: нет ядра"));
}

TEST_F(DeviceLinkTest, SignOutSendsTheUnlinkAndWaitsAtMostItsLimit) {
    // Shorter than the request's own limit, so it is the sign-out that stops waiting first. Both
    // are set before makeController passes them on.
    timings.unlinkLimit = 300ms;
    timings.vpnAttemptLimit = 1s; // the request itself runs on after sign-out has gone on
    server = std::make_unique<test::ScriptedHttpServer>([](const Request&, Reply) {}); // never answers
    makeController(server->port());
    setConnected();
    settings->set(keys::ssToken, QStringLiteral("tk"));

    QElapsedTimer elapsed;
    elapsed.start();
    test::await(signOut(*controller), 20s);
    // The lower bound proves that the sign-out did wait. It lies a little under the 300 ms to
    // allow for inexact timers.
    EXPECT_GE(elapsed.elapsed(), 250);
    EXPECT_LT(elapsed.elapsed(), 3000);
    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests[0].path(), "/api/unlink");
    // The body still holds the token, so it was put together before the sign-out removed it from
    // the settings.
    EXPECT_EQ(test::bodyOf(server->requests[0]).dump(),
              R"({"token":"tk","device_id":"11111111-2222-3333-4444-555555555555"})");
    EXPECT_FALSE(settings->get(keys::ssToken));
}

} // namespace
