/*
 * Drives the VPN controller through connecting, reconnecting, disconnecting, account linking and
 * start-up, with scripted fakes for the tunnel engine, the account link and the update jobs. The
 * tests queue outcomes in the fakes, run the controller's coroutines, and then read its state, the
 * stored settings and the fakes' counters. The stored wish to be connected ties the parts
 * together: a connect sets it, a disconnect clears it, and reconnects, crash handling and start-up
 * consult it. Several tests hold a start halfway to put a disconnect or a second connect in
 * between. Shortened timings and a manual clock keep long waits cheap.
 */
#include "engine/vpn_controller.h"

#include "common/build_config.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/manual_clock.h"
#include "support/scripted_services.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override { rebuild(Timings{}); }

    // Replaces the controller and its three fakes while settings, platform and clock stay, so
    // stored keys carry over as after a restart of the program. The old controller is drained
    // before it is destroyed, because its background work could still be using it. The new fakes
    // start with fresh counters; statuses is not cleared.
    void rebuild(Timings timings) {
        if (controller)
            drain();
        controller.reset();
        if (!settings)
            settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        controller =
            std::make_unique<VpnController>(*settings, platform, BuildConfig::defaults(), clock, timings);
        // The controller takes ownership, so the raw pointer is taken before the move. It is good
        // until the next rebuild() or controller.reset().
        auto e = std::make_unique<test::ScriptedTunnelEngine>();
        engine = e.get();
        controller->setTunnelEngine(std::move(e));
        auto a = std::make_unique<test::ScriptedAccountLink>();
        account = a.get();
        controller->setAccountLink(std::move(a));
        auto u = std::make_unique<test::CountingUpdateJobs>();
        updates = u.get();
        controller->setUpdateJobs(std::move(u));
        // Logs the status at each notification, also when something else changed, so the list
        // serves both as the order of statuses and as a count of notifications.
        controller->addListener([this] { statuses << controller->state().status; });
    }

    void TearDown() override { drain(); }

    // Lets background work end before the controller goes away.
    void drain() {
        // A test may have destroyed the controller itself, as PeriodicJobsRunOnTheirIntervals
        // does.
        if (!controller)
            return;
        // Connection attempts and the account link are given time to end before the timers are
        // stopped. The wait is bounded at 20 seconds and its result is not checked. The short run
        // at the end lets events that are already queued be delivered.
        test::runUntil([this] { return controller->attemptsSettled() && !controller->state().accountBusy; },
                       20s);
        controller->stopMonitoring();
        test::runFor(5ms);
    }

    // Without a subscription there is a token but no address, so canConnect() is false and the
    // account has to be linked before a connect is possible.
    void signIn(bool withSubscription = true) {
        settings->set(keys::ssToken, QStringLiteral("token-1"));
        if (withSubscription) {
            settings->set(keys::personalSub, true);
            settings->set(keys::subUrl, QStringLiteral("https://sub.example/u/1"));
        }
    }

    const VpnState& state() const { return controller->state(); }

    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    std::unique_ptr<SettingsStore> settings;
    // Built on settings, platform and clock, which are declared above it and so outlive it.
    std::unique_ptr<VpnController> controller;
    test::ScriptedTunnelEngine* engine = nullptr;
    test::ScriptedAccountLink* account = nullptr;
    test::CountingUpdateJobs* updates = nullptr;
    QList<VpnStatus> statuses;
};

TEST_F(ControllerTest, CanConnectNeedsAccountAccessPersonalSubscriptionAndAddress) {
    struct Case {
        bool token, invite, personal;
        QString url;
        bool expected;
    };
    // Access means a token or an invite; a personal subscription and a non-empty address are
    // needed on top. The first row has all of it with a token, and the next three take away one
    // condition each.
    const Case cases[] = {
        {true, false, true, "https://s/1", true},
        {false, false, true, "https://s/1", false},
        {true, false, false, "https://s/1", false},
        {true, false, true, "", false},
        {false, true, true, "https://s/1", true}, // joined by invite, no sign-in
        {false, true, false, "", false},          // invite stored, not linked yet (or signed out)
    };
    for (const Case& c : cases) {
        // The rows share one settings store, so a key that a row does not have must be removed, or
        // the value from the row before would still count.
        settings->setOrRemove(keys::ssToken, c.token ? std::optional<QString>("t") : std::nullopt);
        settings->setOrRemove(keys::inviteCode, c.invite ? std::optional<QString>("INVITE42") : std::nullopt);
        settings->set(keys::personalSub, c.personal);
        settings->set(keys::subUrl, c.url);
        EXPECT_EQ(controller->canConnect(), c.expected)
            << c.token << c.invite << c.personal << c.url.toStdString();
    }
}

TEST_F(ControllerTest, ConnectStartsCoreAndMonitoring) {
    signIn();
    // Both values start out contrary to what the test expects, so connect() has to set the wish
    // and clear the old error itself.
    settings->set(keys::wantConnected, false);
    controller->mutableState().lastError = QStringLiteral("old");

    test::await(controller->connect());

    EXPECT_EQ(state().status, VpnStatus::Connected);
    EXPECT_EQ(statuses, (QList<VpnStatus>{VpnStatus::Connecting, VpnStatus::Connected}));
    EXPECT_TRUE(settings->wantConnected());
    EXPECT_FALSE(state().lastError);
    EXPECT_EQ(state().connectedSince, clock.current);
    EXPECT_FALSE(state().busy);
    EXPECT_TRUE(engine->trafficActive);
    // Connecting runs these four right away and in this order, without waiting for a timer.
    EXPECT_EQ(engine->monitoringCalls,
              (QStringList{"scanGames", "refreshRouteStatus", "initialRouteCheck", "updateRuleFiles"}));
    EXPECT_EQ(account->quietLinks, 1);

    // The sink is the callback that the controller gave to the engine; calling it plays the part
    // of the core reporting traffic.
    engine->trafficSink(TrafficSample{1200, 3400});
    EXPECT_EQ(state().uploadRate, 1200);
    EXPECT_EQ(state().downloadRate, 3400);
}

TEST_F(ControllerTest, OnlyATrafficSampleThatChangesTheRatesNotifies) {
    signIn();
    test::await(controller->connect());
    int notifications = 0;
    auto listener = controller->addListener([&] { ++notifications; });
    // An idle line sends the same sample every second.
    for (const TrafficSample sample : {TrafficSample{0, 0}, TrafficSample{10, 20}, TrafficSample{10, 20},
                                       TrafficSample{10, 20}, TrafficSample{10, 25}, TrafficSample{0, 0}})
        engine->trafficSink(sample);
    // The listener refers to a local variable, so it has to go before the test returns and
    // TearDown runs the controller further.
    controller->removeListener(listener);
    // The first sample equals the rates already in the state and the repeats change nothing. That
    // leaves three: 10/20, then 10/25, where just one rate moves, and the return to 0/0.
    EXPECT_EQ(notifications, 3);
    EXPECT_EQ(state().uploadRate, 0);
    EXPECT_EQ(state().downloadRate, 0);
}

TEST_F(ControllerTest, SecondConnectWhileBusyStartsNoSecondCore) {
    signIn();
    // A scripted start is an optional error text and a flag that holds it until release(). This
    // one will succeed, but stays halfway while the other calls come in.
    engine->starts = {{std::nullopt, true}};
    auto first = controller->connect();
    ASSERT_TRUE(test::runUntil([&] { return engine->holding; }));
    test::await(controller->connect());
    test::await(controller->reconnect());
    EXPECT_EQ(engine->startCalls, 1);
    engine->release();
    test::await(std::move(first));
    EXPECT_EQ(state().status, VpnStatus::Connected);
    EXPECT_EQ(engine->startCalls, 1);
}

TEST_F(ControllerTest, FailedConnectShowsErrorAndKeepsIntent) {
    signIn();
    // The text is reworked for the user: the "Exception: " prefix goes, a plain explanation comes
    // first, and the technical text follows after a blank line.
    engine->starts = {{QStringLiteral("Exception: listen tcp 127.0.0.1:2080: bind: address already in use")}};

    test::await(controller->connect());

    EXPECT_EQ(state().status, VpnStatus::Disconnected);
    EXPECT_TRUE(settings->wantConnected());
    ASSERT_TRUE(state().lastError);
    EXPECT_TRUE(state().lastError->startsWith(QStringLiteral("Порт занят другим VPN-приложением")));
    EXPECT_TRUE(state().lastError->endsWith(
        QStringLiteral("\n\nlisten tcp 127.0.0.1:2080: bind: address already in use")));
    // A start can fail with parts of it already running, so the engine is stopped once even though
    // the connection never came up.
    EXPECT_EQ(engine->stopCalls, 1);
    EXPECT_FALSE(engine->cdnRunning);
    EXPECT_FALSE(engine->trafficActive);
    EXPECT_FALSE(state().busy);
}

TEST_F(ControllerTest, ToggleWhileConnectingDisconnectsAndTheLateCoreIsStopped) {
    signIn();
    engine->starts = {{std::nullopt, true}};
    auto connecting = controller->toggle();
    ASSERT_TRUE(test::runUntil([&] { return engine->holding; }));
    EXPECT_EQ(state().status, VpnStatus::Connecting);

    // While a connect is running, toggle() counts as a disconnect, and it does not wait for the
    // held start.
    test::await(controller->toggle());
    EXPECT_EQ(state().status, VpnStatus::Disconnected);
    EXPECT_FALSE(settings->wantConnected());

    engine->release(); // the core comes up after the user gave up on it
    test::await(std::move(connecting));
    EXPECT_EQ(state().status, VpnStatus::Disconnected);
    EXPECT_FALSE(engine->coreRunning);
    EXPECT_FALSE(engine->cdnRunning);
    EXPECT_FALSE(engine->trafficActive);
    EXPECT_FALSE(state().lastError);
}

// The button must never be dead after a disconnect: the start the user gave up on ends with the
// disconnect, and the next connect starts a run of its own while the old start is still waiting.
TEST_F(ControllerTest, DisconnectEndsAConnectInProgressAndTheNextConnectStartsAfresh) {
    signIn();
    engine->starts = {{std::nullopt, true}};
    // started() runs the coroutine without waiting for it and gives a flag that turns true at its
    // end, so the test can see the connect finish while its start is still held.
    const auto first = test::started(controller->connect());
    ASSERT_TRUE(test::runUntil([&] { return engine->holding; }));

    test::await(controller->disconnect());
    EXPECT_TRUE(test::runUntil([&] { return *first; }, 1s)) << "the connect did not end with the disconnect";
    EXPECT_FALSE(state().busy);
    EXPECT_EQ(state().status, VpnStatus::Disconnected);

    test::await(controller->toggle());
    // Just one start was scripted, so this second one succeeds without being held.
    EXPECT_EQ(engine->startCalls, 2);
    EXPECT_EQ(state().status, VpnStatus::Connected);

    engine->release(); // the abandoned start comes back late and changes nothing
    test::runFor(20ms);
    EXPECT_EQ(state().status, VpnStatus::Connected);
    EXPECT_TRUE(engine->coreRunning);
    EXPECT_TRUE(engine->trafficActive);
    EXPECT_FALSE(state().lastError);
}

// A failed attempt is stopped before its back-off; a disconnect during the wait ends it at once.
TEST_F(ControllerTest, ReconnectStopsAFailedAttemptBeforeItsWaitAndADisconnectEndsTheWait) {
    Timings t;
    // Three seconds of real waiting stand against the one second allowed below: the reconnect can
    // finish in time only if the disconnect cuts the wait short.
    t.reconnectFirstDelay = 3s;
    rebuild(t);
    clock.realWaits = true;
    signIn();
    settings->set(keys::wantConnected, true);
    engine->starts = {{QStringLiteral("Ядро не запустилось. ")}};
    // Starts as true, so the check also fails if the hook never runs.
    bool coreUpDuringWait = true;
    clock.onSleep = [&] {
        coreUpDuringWait = engine->coreRunning || engine->cdnRunning;
    };
    const auto reconnecting = test::started(controller->reconnect());
    ASSERT_TRUE(test::runUntil([&] { return clock.sleeps.size() == 1; }));
    EXPECT_FALSE(coreUpDuringWait);

    test::await(controller->disconnect());
    EXPECT_TRUE(test::runUntil([&] { return *reconnecting; }, 1s)) << "the back-off outlived the disconnect";
    test::await(controller->connect());
    EXPECT_EQ(engine->startCalls, 2);
    EXPECT_EQ(state().status, VpnStatus::Connected);
}

// The refresh before a health-triggered restart must not go through the dead tunnel.
TEST_F(ControllerTest, ReconnectWithRefreshStopsTheOldCoreBeforeTheDownload) {
    signIn();
    test::await(controller->connect());
    // Optionals tell a download that never happened from one made with the core down: an empty one
    // does not equal false.
    std::optional<bool> coreUpAtDownload;
    std::optional<VpnStatus> statusAtDownload;
    account->onDownload = [&] {
        coreUpAtDownload = engine->coreRunning || engine->cdnRunning || engine->trafficActive;
        statusAtDownload = state().status;
    };
    account->downloads = {QByteArray(R"({"outbounds":[]})")};
    statuses.clear();
    test::await(controller->reconnect(true));
    EXPECT_EQ(coreUpAtDownload, false);
    EXPECT_EQ(statusAtDownload, VpnStatus::Reconnecting);
    // No Disconnected or Connecting shows in between, although the old core is stopped for the
    // download.
    EXPECT_EQ(statuses, (QList<VpnStatus>{VpnStatus::Reconnecting, VpnStatus::Connected}));
    EXPECT_TRUE(engine->coreRunning);
}

TEST_F(ControllerTest, StartFailingAfterUserDisconnectedShowsNoError) {
    signIn();
    // Held and failing: the error arrives after the user has disconnected, when no tunnel is
    // wanted any more and there is nothing to report.
    engine->starts = {{QStringLiteral("Ядро не запустилось. "), true}};
    auto connecting = controller->connect();
    ASSERT_TRUE(test::runUntil([&] { return engine->holding; }));
    test::await(controller->disconnect());
    engine->release();
    test::await(std::move(connecting));
    EXPECT_EQ(state().status, VpnStatus::Disconnected);
    EXPECT_FALSE(state().lastError);
}

TEST_F(ControllerTest, DisconnectClearsLiveFieldsButKeepsLastError) {
    signIn();
    test::await(controller->connect());
    // Fills the live fields with something other than their empty values, so that one the
    // disconnect forgets shows up. lastError is set as well, as the one that has to survive.
    VpnState& s = controller->mutableState();
    s.lastError = QStringLiteral("earlier failure");
    s.activeOutbound = QStringLiteral("auto");
    s.whitelistMode = true;
    s.cdnMode = true;
    s.uploadRate = 5;
    s.downloadRate = 6;
    s.exitCountry = QStringLiteral("Нидерланды");
    s.exitCountryCode = QStringLiteral("NL");
    s.phoneHost = PhoneHost{QStringLiteral("192.168.42.129")};
    s.gameRunning = true;

    test::await(controller->disconnect());

    EXPECT_EQ(state().status, VpnStatus::Disconnected);
    EXPECT_FALSE(settings->wantConnected());
    EXPECT_FALSE(state().connectedSince);
    EXPECT_FALSE(state().activeOutbound);
    EXPECT_FALSE(state().whitelistMode);
    EXPECT_FALSE(state().cdnMode);
    EXPECT_EQ(state().uploadRate, 0);
    EXPECT_EQ(state().downloadRate, 0);
    EXPECT_FALSE(state().exitCountry);
    EXPECT_FALSE(state().exitCountryCode);
    EXPECT_FALSE(state().phoneHost);
    EXPECT_FALSE(state().gameRunning);
    EXPECT_EQ(state().lastError, QStringLiteral("earlier failure"));
    EXPECT_EQ(engine->stopCalls, 1);
    EXPECT_EQ(engine->stopCdnCalls, 1);
    EXPECT_FALSE(engine->trafficActive);
}

TEST_F(ControllerTest, ReconnectBacksOffWithoutLimitAndKeepsConnectionTime) {
    signIn();
    test::await(controller->connect());
    const QDateTime since = *state().connectedSince;
    // Eight scripted failures; the ninth attempt finds no script left and succeeds.
    for (int i = 1; i <= 8; ++i)
        engine->starts << test::ScriptedTunnelEngine::Start{QStringLiteral("сбой %1").arg(i)};
    // The downloads between the attempts fail too, which must not end the retries.
    account->downloads = QList<std::variant<QByteArray, QString>>(8, QStringLiteral("нет сети"));

    test::await(controller->reconnect());

    using std::chrono::milliseconds;
    // The wait doubles from 2 s and is capped at 60 s: after 32 s the next would be 64 s. The
    // clock notes the waits without spending them unless realWaits is set.
    EXPECT_EQ(clock.sleeps, (QList<milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    EXPECT_EQ(state().status, VpnStatus::Connected);
    EXPECT_EQ(state().connectedSince, since);
    EXPECT_EQ(state().lastError, QStringLiteral("сбой 8")); // kept until the next connect
    EXPECT_EQ(account->downloadCalls, 8);                   // before every attempt but the first
    EXPECT_EQ(engine->startCalls, 1 + 9);
    EXPECT_TRUE(statuses.contains(VpnStatus::Reconnecting));
}

TEST_F(ControllerTest, ReconnectWithRefreshFirstDownloadsBeforeTheFirstAttempt) {
    signIn();
    account->downloads = {QByteArray(R"({"outbounds":[]})")};
    // The argument asks for a download before the first attempt; a plain reconnect() makes none
    // until an attempt has failed.
    test::await(controller->reconnect(true));
    EXPECT_EQ(account->downloadCalls, 1);
    EXPECT_EQ(state().status, VpnStatus::Connected);
}

TEST_F(ControllerTest, DisconnectDuringBackOffEndsTheReconnect) {
    signIn();
    settings->set(keys::wantConnected, true);
    // Two failures are queued, but the second must stay unused: the disconnect is made from inside
    // the wait after the first, which leaves startCalls at 1.
    engine->starts = {{QStringLiteral("сбой")}, {QStringLiteral("сбой")}};
    clock.onSleep = [this] {
        test::await(controller->disconnect());
    };
    test::await(controller->reconnect());
    EXPECT_EQ(clock.sleeps.size(), 1);
    EXPECT_EQ(state().status, VpnStatus::Disconnected);
    EXPECT_EQ(engine->startCalls, 1);
    EXPECT_FALSE(state().busy);
}

TEST_F(ControllerTest, ReconnectRereadsIntentAfterASuccessfulStart) {
    signIn();
    settings->set(keys::wantConnected, true);
    // The start succeeds, but the wish is withdrawn while it is held. The reconnect has to look at
    // the setting again afterwards, or it would leave a core running behind a disconnect.
    engine->starts = {{std::nullopt, true}};
    auto reconnecting = controller->reconnect();
    ASSERT_TRUE(test::runUntil([&] { return engine->holding; }));
    test::await(controller->disconnect());
    engine->release();
    test::await(std::move(reconnecting));
    EXPECT_EQ(state().status, VpnStatus::Disconnected);
    EXPECT_FALSE(engine->coreRunning);
    EXPECT_FALSE(engine->cdnRunning);
    EXPECT_FALSE(engine->trafficActive);
}

TEST_F(ControllerTest, ReconnectWithoutIntentEndsDisconnected) {
    settings->set(keys::wantConnected, false);
    test::await(controller->reconnect());
    EXPECT_EQ(engine->startCalls, 0);
    EXPECT_EQ(state().status, VpnStatus::Disconnected);
}

TEST_F(ControllerTest, CrashEventReconnectsOnlyWhileTheTunnelIsWanted) {
    signIn();
    test::await(controller->connect());
    // Changed in the settings alone, without disconnect(), so the status is still Connected and
    // the stored wish is what decides about the restart.
    settings->set(keys::wantConnected, false);
    const int notifications = statuses.size();
    controller->handleEngineEvent(QStringLiteral("crashed:1:panic: boom"));
    test::runFor(20ms);
    EXPECT_EQ(engine->startCalls, 1);
    EXPECT_EQ(statuses.size(), notifications);

    settings->set(keys::wantConnected, true);
    // An event without the crashed prefix is ignored even when the tunnel is wanted.
    controller->handleEngineEvent(QStringLiteral("something else"));
    test::runFor(20ms);
    EXPECT_EQ(engine->startCalls, 1);

    controller->handleEngineEvent(QStringLiteral("crashed:2:"));
    // The handler begins the reconnect without waiting for it, and startCalls can reach 2 before
    // the state has settled, so busy is checked as well.
    ASSERT_TRUE(test::runUntil([&] { return engine->startCalls == 2 && !state().busy; }));
    EXPECT_EQ(state().status, VpnStatus::Connected);
}

TEST_F(ControllerTest, ReconnectIfConnectedOnlyRestartsAConnectedTunnel) {
    signIn();
    test::await(controller->reconnectIfConnected());
    EXPECT_EQ(engine->startCalls, 0);
    test::await(controller->connect());
    test::await(controller->reconnectIfConnected());
    // One start from the connect and one from the restart; the call made while disconnected added
    // none.
    EXPECT_EQ(engine->startCalls, 2);
}

TEST_F(ControllerTest, MonitoringTimersRunWhileConnectedAndStopOnDisconnect) {
    Timings t;
    t.routeStatusEvery = 10ms;
    t.healthTickEvery = 10ms;
    t.gameScanEvery = 10ms;
    rebuild(t);
    signIn();
    test::await(controller->connect());
    // Connecting itself runs no healthTick, so two of them prove that the timer fires repeatedly.
    ASSERT_TRUE(test::runUntil([&] { return engine->monitoringCalls.count("healthTick") >= 2; }));
    controller->mutableState().gameRunning = true;
    test::await(controller->disconnect());
    EXPECT_FALSE(state().gameRunning);
    const qsizetype after = engine->monitoringCalls.size();
    // Six timer periods of 10 ms, so a timer left running would show.
    test::runFor(60ms);
    EXPECT_EQ(engine->monitoringCalls.size(), after);
}

// A laptop woke up or moved to another network: the tunnel is checked at once and then often for
// a while, instead of on the next 20 s tick.
TEST_F(ControllerTest, WakeUpOrANewNetworkChecksTheTunnelAtOnceAndThenOftenForAWhile) {
    Timings t;
    // An hour puts the regular tick out of reach, so the ticks counted here come from the signals.
    t.healthTickEvery = std::chrono::hours(1);
    t.healBurstEvery = 20ms;
    t.healBurstFor = 60ms;
    rebuild(t);
    signIn();
    test::await(controller->connect());
    const auto ticks = [&] {
        return engine->monitoringCalls.count("healthTick");
    };
    using Signal = void (SystemEvents::*)();
    for (const Signal signal : {&SystemEvents::resumedFromSleep, &SystemEvents::networkChanged}) {
        const qsizetype before = ticks();
        emit(platform.events.*signal)();
        EXPECT_EQ(ticks(), before + 1); // at once
        // One tick at the signal and three more from a 60 ms period at 20 ms apart make four.
        ASSERT_TRUE(test::runUntil([&] { return ticks() == before + 4; }));
        test::runFor(100ms); // and no more after the period
        EXPECT_EQ(ticks(), before + 4);
    }

    test::await(controller->disconnect());
    const qsizetype before = ticks();
    emit platform.events.resumedFromSleep();
    test::runFor(60ms);
    EXPECT_EQ(ticks(), before); // nothing to heal
}

// ---- account synchronisation ----

TEST_F(ControllerTest, SyncAccountWithoutTokenOrInviteDoesNothing) {
    test::await(controller->syncAccount());
    EXPECT_EQ(account->interactiveLinks, 0);
}

TEST_F(ControllerTest, AnInviteAloneLinksTheDeviceAndConnects) {
    settings->set(keys::inviteCode, QStringLiteral("INVITE42"));
    // The fake link stores what a successful link brings, the subscription flag and the address.
    // Until then canConnect() is false, so the connect has to come after the link.
    account->onInteractiveLink = [this] {
        settings->set(keys::personalSub, true);
        settings->set(keys::subUrl, QStringLiteral("https://sub.example/u/1"));
    };
    test::await(controller->syncAccount());
    EXPECT_EQ(account->interactiveLinks, 1);
    EXPECT_EQ(state().status, VpnStatus::Connected);
}

TEST_F(ControllerTest, SyncAccountConnectsOnceTheSubscriptionArrives) {
    signIn(false);
    account->onInteractiveLink = [this] {
        settings->set(keys::personalSub, true);
        settings->set(keys::subUrl, QStringLiteral("https://sub.example/u/1"));
    };
    test::await(controller->syncAccount());
    EXPECT_EQ(account->interactiveLinks, 1);
    EXPECT_FALSE(state().accountError);
    EXPECT_FALSE(state().accountBusy);
    EXPECT_EQ(state().status, VpnStatus::Connected);
}

TEST_F(ControllerTest, SyncAccountRespectsAutoConnectOff) {
    signIn();
    // Token, subscription and address are all there, so this setting is the one thing that holds
    // the connect back.
    settings->set(keys::autoConnect, false);
    test::await(controller->syncAccount());
    EXPECT_EQ(engine->startCalls, 0);
}

TEST_F(ControllerTest, SyncAccountRetriesUntilASubscriptionExists) {
    Timings t;
    t.accountRetry = 20ms;
    // The two intervals are far apart, so the number of links within 200 ms shows which one is in
    // use.
    t.accountRetryNotApproved = 60s;
    rebuild(t);
    signIn(false);
    account->linkFailure = QStringLiteral("Exception: нет ответа");

    // Any status but "not_approved": the short retry keeps polling.
    test::await(controller->syncAccount());
    EXPECT_EQ(state().accountError, QStringLiteral("нет ответа"));
    // syncAccount() returned after its first attempt and the retries run on their own, so the
    // further links have to be waited for.
    ASSERT_TRUE(test::runUntil([&] { return account->interactiveLinks >= 3; }, 20s));

    // Awaiting approval: the long retry.
    settings->set(keys::ssStatus, QStringLiteral("not_approved"));
    account->linkFailure.reset();
    // Lets a retry in progress finish before the count is taken.
    test::runUntil([&] { return !state().accountBusy; });
    const int before = account->interactiveLinks;
    test::await(controller->syncAccount());
    // Ten short intervals fit in here and no long one, so the single new link is the one made by
    // the call itself.
    test::runFor(200ms);
    EXPECT_EQ(account->interactiveLinks, before + 1);
    EXPECT_FALSE(state().accountError);
}

TEST_F(ControllerTest, SyncAccountStopsPollingWhenTheTokenIsGone) {
    Timings t;
    t.accountRetry = 20ms;
    rebuild(t);
    signIn(false);
    // The token disappears during the link, as on signing out. With no invite either, the next
    // retry has nothing to link with; 150 ms would leave room for seven.
    account->onInteractiveLink = [this] {
        settings->remove(keys::ssToken);
    };
    test::await(controller->syncAccount());
    test::runFor(150ms);
    EXPECT_EQ(account->interactiveLinks, 1);
}

// ---- start-up ----

struct AutoConnectCase {
    const char* name;
    bool canConnect;
    bool tokenOnly;
    // An empty optional leaves the key out of the settings. The first row shows that an unset key
    // counts as true, for this one and for wantConnected.
    std::optional<bool> autoConnect;
    std::optional<bool> wantConnected;
    // Outranks a wantConnected of false, but not an autoConnect of false.
    bool autostartLaunch;
    bool expectConnect;
    bool expectSync;
};

class AutoConnectDecision : public ControllerTest, public ::testing::WithParamInterface<AutoConnectCase> {};

TEST_P(AutoConnectDecision, FollowsIntentAutoConnectAndAutostart) {
    const AutoConnectCase& c = GetParam();
    if (c.canConnect)
        signIn();
    if (c.tokenOnly)
        signIn(false);
    settings->setOrRemove(keys::autoConnect, c.autoConnect);
    settings->setOrRemove(keys::wantConnected, c.wantConnected);

    test::await(controller->initialize(c.autostartLaunch));
    // Gives a connect or a sync begun in the background time to show.
    test::runFor(20ms);

    EXPECT_EQ(engine->startCalls, c.expectConnect ? 1 : 0);
    EXPECT_EQ(account->interactiveLinks, c.expectSync ? 1 : 0);
    // Preparing the engine and registering for its events do not depend on the decision and happen
    // even when signed out.
    EXPECT_EQ(engine->prepareCalls, 1);
    ASSERT_TRUE(engine->eventHandler);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, AutoConnectDecision,
    ::testing::Values(
        AutoConnectCase{"fresh_signed_in", true, false, std::nullopt, std::nullopt, false, true, false},
        AutoConnectCase{"disconnected_last_time", true, false, std::nullopt, false, false, false, false},
        AutoConnectCase{"disconnected_but_autostart", true, false, std::nullopt, false, true, true, false},
        AutoConnectCase{"auto_connect_off", true, false, false, true, false, false, false},
        AutoConnectCase{"auto_connect_off_autostart", true, false, false, std::nullopt, true, false, false},
        AutoConnectCase{"token_without_subscription", false, true, std::nullopt, true, false, false, true},
        AutoConnectCase{"signed_out", false, false, std::nullopt, true, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, StartupAdoptsACoreStartedMeanwhile) {
    signIn();
    // The core already runs although this controller did not start it, so start-up has to take it
    // over instead of starting a second one.
    engine->coreRunning = true;
    test::await(controller->initialize(false));
    EXPECT_EQ(engine->adoptCalls, 1);
    EXPECT_EQ(engine->startCalls, 0);
    EXPECT_EQ(state().status, VpnStatus::Connected);
    EXPECT_TRUE(engine->trafficActive);
}

// A core left running by an earlier run (the program was killed) is taken over when the tunnel is
// wanted, and ended otherwise, so "disconnected" never shows over a live tunnel.
TEST_F(ControllerTest, StartupTakesOverALeftoverCoreWhenConnectedIsWantedAndEndsItOtherwise) {
    signIn();
    engine->leftoverCore = true;
    test::await(controller->initialize(false));
    EXPECT_EQ(engine->leftoverAdoptions, 1);
    EXPECT_EQ(engine->startCalls, 0);
    EXPECT_EQ(state().status, VpnStatus::Connected);
    EXPECT_TRUE(engine->trafficActive);
    EXPECT_EQ(engine->leftoverStops, 0);

    // The same leftover, but with the wish withdrawn. rebuild() keeps the settings and brings a
    // new engine, so the zero adoptions below belong to this half alone.
    settings->set(keys::wantConnected, false);
    rebuild(Timings{});
    engine->leftoverCore = true;
    test::await(controller->initialize(false));
    EXPECT_EQ(engine->leftoverStops, 1);
    EXPECT_EQ(engine->leftoverAdoptions, 0);
    EXPECT_EQ(engine->startCalls, 0);
    EXPECT_EQ(state().status, VpnStatus::Disconnected);
}

// A connect from the tray still starting when start-up reaches its decision is left to finish:
// taking its core over would close the control client the start is polling.
TEST_F(ControllerTest, StartupLeavesAConnectInProgressAlone) {
    signIn();
    engine->starts = {{std::nullopt, true}};
    auto connecting = controller->connect();
    ASSERT_TRUE(test::runUntil([&] { return engine->holding; }));
    // The core is up while its start is still held. Without a connect in progress, a running core
    // is what start-up would adopt.
    ASSERT_TRUE(engine->coreRunning);
    test::await(controller->initialize(false));
    EXPECT_EQ(engine->adoptCalls, 0);
    engine->release();
    test::await(std::move(connecting));
    EXPECT_EQ(state().status, VpnStatus::Connected);
    EXPECT_EQ(engine->startCalls, 1);
}

TEST_F(ControllerTest, StartupCreatesTheDeviceIdAndWorkingDirectory) {
    // The expected id is derived from this same raw text, spaces and line break included.
    platform.machineGuidValue = QStringLiteral("  4c4c4544-0042-3510-8051-b4c04f4b4e31 \n");
    test::await(controller->initialize(false));
    EXPECT_EQ(settings->get(keys::deviceId), SettingsStore::deriveDeviceId(*platform.machineGuidValue));
    EXPECT_EQ(controller->workingDirectory(), platform.appDataDir());
    EXPECT_TRUE(QDir(platform.appDataDir()).exists());
    EXPECT_EQ(updates->reports, 1);
}

TEST_F(ControllerTest, PeriodicJobsRunOnTheirIntervals) {
    Timings t;
    t.firstUpdateCheck = 10ms;
    t.updateCheckEvery = 40ms;
    t.subscriptionRefresh = 15ms;
    rebuild(t);
    // Enough scripted downloads for the two refreshes awaited and one more that may begin before
    // the test ends.
    account->downloads = {QByteArray("null"), QByteArray("null"), QByteArray("null")};
    test::await(controller->initialize(false));
    ASSERT_TRUE(test::runUntil([&] { return updates->checks >= 2 && account->downloadCalls >= 2; }, 20s));
    // Gone between two refreshes: none may still be running when the controller is destroyed.
    ASSERT_TRUE(test::runUntil([&] { return account->pending == 0; }, 20s));
    controller.reset();
}

TEST_F(ControllerTest, PendingLinkIsTrimmedDeletedAndHandedOver) {
    // Opening a file for writing does not create its folder.
    QDir().mkpath(platform.localDataDir());
    const QString path = controller->pendingLinkPath();
    // The file closes when the lambda ends, which writes out the buffered text before the pass
    // reads it.
    const auto drop = [&](const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };

    drop("  torvex://link/abc123 \r\n");
    test::await(controller->pendingLinkPass());
    EXPECT_EQ(account->invites, QStringList{"torvex://link/abc123"});
    EXPECT_FALSE(QFile::exists(path));

    // Blank text is deleted too, but is not handed over as an invite.
    drop(" \n\t ");
    test::await(controller->pendingLinkPass());
    EXPECT_EQ(account->invites.size(), 1);
    EXPECT_FALSE(QFile::exists(path));

    // The file goes even when the code is refused, so a bad code is tried once and not again at
    // the next poll.
    account->inviteFailure = QStringLiteral("Код недействителен");
    drop("BADCODE");
    test::await(controller->pendingLinkPass()); // swallowed
    EXPECT_FALSE(QFile::exists(path));

    test::await(controller->pendingLinkPass()); // no file: nothing
    EXPECT_EQ(account->invites, (QStringList{"torvex://link/abc123", "BADCODE"}));
}

TEST_F(ControllerTest, PendingLinkPollPicksUpADroppedFile) {
    Timings t;
    t.pendingLinkPoll = 10ms;
    rebuild(t);
    // The test does not call pendingLinkPass() itself, so nothing but this poll can hand the file
    // over.
    controller->startPendingLinkPoll();
    QDir().mkpath(platform.localDataDir());
    QFile file(controller->pendingLinkPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("INVITE42");
    // Closed here so that the text is written out before the event loop runs the poll.
    file.close();
    ASSERT_TRUE(test::runUntil([&] { return account->invites == QStringList{"INVITE42"}; }, 20s));
}

TEST_F(ControllerTest, SubscriptionRefreshRestartsOnlyAConnectedTunnelOnChange) {
    signIn();
    // Downloads are compared with this cached text, which the fake keeps as it is: [1] counts as
    // unchanged throughout the test, [2] and [3] as changed.
    engine->cached = R"({"outbounds":[1]})";

    account->downloads = {QByteArray(R"({"outbounds":[1]})")};
    test::await(controller->subscriptionRefresh()); // unchanged, disconnected
    account->downloads = {QByteArray(R"({"outbounds":[2]})")};
    test::await(controller->subscriptionRefresh()); // changed, but not connected
    EXPECT_EQ(engine->startCalls, 0);
    // Both downloads above led to a protocol refresh, the unchanged one too.
    EXPECT_EQ(engine->protocolRefreshes.size(), 2);

    test::await(controller->connect());
    account->downloads = {QByteArray(R"({"outbounds":[1]})")};
    test::await(controller->subscriptionRefresh()); // unchanged, connected
    EXPECT_EQ(engine->startCalls, 1);
    account->downloads = {QByteArray(R"({"outbounds":[3]})")};
    test::await(controller->subscriptionRefresh()); // changed and connected
    EXPECT_EQ(engine->startCalls, 2);

    account->downloads = {QStringLiteral("нет сети")};
    test::await(controller->subscriptionRefresh()); // failures are swallowed
    EXPECT_EQ(state().status, VpnStatus::Connected);
}

} // namespace
