#include "engine/route_selection.h"

#include "common/build_config.h"
#include "common/wait_until.h"
#include "engine/cdn_runner.h"
#include "engine/control_api_client.h"
#include "engine/core_engine.h"
#include "engine/core_process.h"
#include "engine/phone_route.h"
#include "engine/subscription_store.h"
#include "engine/vpn_controller.h"
#include "engine/xray_runner.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_http_server.h"
#include "support/scripted_services.h"
#include "update/diagnostics_report.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

#ifdef DEVCORE_BINARY
namespace {

// Two regular outbounds (one of them fast UDP), a relay and a CDN outbound; devcore simulates all four
// and lets the conditions file decide which of them answer.
const char* kSubscription = R"({"outbounds":[
  {"type":"vless","tag":"Reality","server":"203.0.113.5","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
  {"type":"hysteria2","tag":"Hysteria2","server":"203.0.113.5","server_port":8443,"password":"p",
   "tls":{"enabled":true,"server_name":"h2.example"}},
  {"type":"vless","tag":"Relay-Moscow","server":"203.0.113.7","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
  {"type":"vless","tag":"CDN-Front","server":"203.0.113.9","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"}]})";

// No phone, but the look can be held open to stop a health tick half-way.
class GatedPhoneRoute : public PhoneRoute {
public:
    bool hold = false;
    bool waiting = false;
    bool release = false;
    QCoro::Task<std::optional<PhoneHost>> detectPhone(LanCredentials) override {
        if (hold) {
            waiting = true;
            co_await waitUntil([this] { return release; });
        }
        co_return std::nullopt;
    }
};

// Route selection against devcore: a real core process, its control API and its groups.
class RouteSelection : public ::testing::Test {
protected:
    void SetUp() override {
        // One local web server plays the probe target (204, for outbounds the core really speaks,
        // the phone's) and the geolocation service.
        ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&web, &QTcpServer::newConnection, [this] {
            QTcpSocket* s = web.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                const QByteArray request = s->readAll();
                if (request.contains("/json?")) {
                    ++geoLookups;
                    const QByteArray body =
                        R"({"query":"198.51.100.4","country":"Нидерланды","countryCode":"NL"})";
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json; "
                             "charset=utf-8\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                } else {
                    s->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
                }
                s->disconnectFromHost();
            });
        });
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(web.serverPort());
        config.probeUrl = base + "/generate_204";
        config.geoLookupUrl = base;

        conditions = dir.filePath("conditions.json");
        setConditions({});
        qputenv("TORVEX_DEVCORE_CONDITIONS", conditions.toUtf8());
        // The core's delay test replaces a plain-HTTP URL by its own default: the same target.
        qputenv("TORVEX_DEVCORE_PROBE_URL", config.probeUrl.toUtf8());

        settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        settings->set(keys::ssToken, QStringLiteral("t"));
        settings->set(keys::personalSub, true);
        settings->set(keys::subUrl, QStringLiteral("https://sub.example/u/1"));
        settings->set(keys::wantConnected, false);
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        settings->set(keys::proxyPort, s.serverPort());
        SubscriptionStore(platform.appDataDir()).save(ordered_json::parse(kSubscription));

        // The ticks are driven by hand.
        timings.routeStatusEvery = std::chrono::hours(1);
        timings.healthTickEvery = std::chrono::hours(1);
        timings.gameScanEvery = std::chrono::hours(1);
        timings.coreStopGrace = 1s;
        timings.reconnectFirstDelay = 200ms;

        controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
        auto e = std::make_unique<CoreEngine>(*controller, QStringLiteral(DEVCORE_BINARY));
        engine = e.get();
        controller->setTunnelEngine(std::move(e));
        auto a = std::make_unique<test::ScriptedAccountLink>();
        account = a.get();
        controller->setAccountLink(std::move(a));
        test::await(controller->initialize(false));
    }

    void TearDown() override {
        controller->removeListener(listener); // it captured the test body's locals
        test::runUntil([this] { return controller->attemptsSettled(); }, 10s);
        test::await(controller->disconnect(), 10s);
        test::runUntil([this] { return controller->attemptsSettled(); }, 10s);
        test::runFor(300ms); // background probes end before the controller goes
        qunsetenv("TORVEX_DEVCORE_CONDITIONS");
        qunsetenv("TORVEX_DEVCORE_PROBE_URL");
    }

    // Tags not named answer after 50 ms.
    void setConditions(const std::map<std::string, std::string>& byTag) {
        ordered_json doc = ordered_json::object();
        for (const auto& [tag, what] : byTag)
            doc[tag] = what;
        writeConditions(doc);
    }
    // Tag -> "direct", "block" or a delay in milliseconds.
    void writeConditions(const ordered_json& doc) {
        QSaveFile file(conditions);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(doc.dump()));
        ASSERT_TRUE(file.commit());
    }

    void connectAndSettle() {
        // The local proxy's port was free when it was chosen; a start that lost it to another
        // process is tried again on a new one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            test::await(controller->connect(), 30s);
            if (controller->state().status == VpnStatus::Connected ||
                !controller->state().lastError.value_or(QString()).contains(
                    QLatin1String("address already in use")))
                break;
            QTcpServer s;
            s.listen(QHostAddress::LocalHost, 0);
            settings->set(keys::proxyPort, s.serverPort());
        }
        ASSERT_EQ(controller->state().status, VpnStatus::Connected)
            << controller->state().lastError.value_or("").toStdString();
        test::runFor(700ms); // the first route check and its background probes
    }

    QString now(const QString& group) {
        return test::await(engine->controlClient()->currentMember(group)).value_or(QStringLiteral("<none>"));
    }

    void tick() { test::await(engine->healthTick(), 30s); }

    void listen(std::function<void()> callback) { listener = controller->addListener(std::move(callback)); }

    QTcpServer web;
    int geoLookups = 0;
    QTemporaryDir dir;
    QString conditions;
    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    BuildConfig config = test::localConfig();
    Timings timings;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    CoreEngine* engine = nullptr;
    test::ScriptedAccountLink* account = nullptr;
    QMetaObject::Connection listener;
};

const std::map<std::string, std::string> kRegularBlocked{{"Reality", "block"}, {"Hysteria2", "block"}};

TEST_F(RouteSelection, BlockedAutoMovesToRelayAndComesBackAfterTwoAnsweringTicks) {
    // Blocked from the start: the first route check moves to the relay at once.
    setConditions(kRegularBlocked);
    connectAndSettle();
    const VpnState& state = controller->state();
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_FALSE(state.cdnMode);
    EXPECT_FALSE(state.udpFast);
    EXPECT_EQ(now("proxy"), "relay");
    EXPECT_EQ(now("udp"), "proxy");
    EXPECT_EQ(state.activeOutbound, "Relay-Moscow");
    EXPECT_EQ(state.exitCountryCode, "NL");

    // "auto" answers again: back only on the second tick in a row.
    setConditions({});
    tick();
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_EQ(state.backStreak, 1);
    const int lookups = geoLookups;
    tick();
    EXPECT_FALSE(state.whitelistMode);
    EXPECT_EQ(now("proxy"), "auto");
    EXPECT_TRUE(test::runUntil([&] { return geoLookups > lookups; }, 20s))
        << "no exit-country check after the switch";
    EXPECT_TRUE(state.udpFast);
    EXPECT_EQ(now("udp"), "udp-fast");

    // Blocked while connected: the first failing tick only counts, the second switches.
    setConditions(kRegularBlocked);
    tick();
    EXPECT_FALSE(state.whitelistMode);
    EXPECT_EQ(state.healthFailCount, 1);
    EXPECT_EQ(now("proxy"), "auto");
    tick();
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_EQ(state.healthFailCount, 0);
    EXPECT_EQ(now("proxy"), "relay");
    EXPECT_EQ(state.status, VpnStatus::Connected);
}

TEST_F(RouteSelection, FastUdpLeavesAtOnceAndReturnsAfterTwoAnswers) {
    connectAndSettle();
    RouteSelector& routes = engine->routes();
    ASSERT_TRUE(controller->state().udpFast);

    setConditions({{"Hysteria2", "block"}});
    test::await(routes.checkUdpRoute(), 30s);
    EXPECT_FALSE(controller->state().udpFast);
    EXPECT_EQ(now("udp"), "proxy");

    setConditions({});
    test::await(routes.checkUdpRoute(), 30s);
    EXPECT_FALSE(controller->state().udpFast);
    EXPECT_EQ(controller->state().udpStreak, 1);
    // A failure while UDP already avoids the fast group keeps the streak.
    setConditions({{"Hysteria2", "block"}});
    test::await(routes.checkUdpRoute(), 30s);
    EXPECT_EQ(controller->state().udpStreak, 1);
    setConditions({});
    test::await(routes.checkUdpRoute(), 30s);
    EXPECT_TRUE(controller->state().udpFast);
    EXPECT_EQ(now("udp"), "udp-fast");
}

TEST_F(RouteSelection, EvaluateRoutesTakesTheFirstLivingGroupAndLeavesThemAloneWhenNothingAnswers) {
    connectAndSettle();
    RouteSelector& routes = engine->routes();
    const VpnState& state = controller->state();

    setConditions(
        {{"Reality", "block"}, {"Hysteria2", "block"}, {"Relay-Moscow", "block"}, {"CDN-Front", "block"}});
    EXPECT_FALSE(test::await(routes.evaluateRoutes(), 30s));
    EXPECT_FALSE(state.whitelistMode);
    EXPECT_EQ(now("proxy"), "auto");
    EXPECT_EQ(now("udp"), "udp-fast");
    for (const ProtocolEntry& entry : state.protocols)
        EXPECT_EQ(entry.delay, 0) << entry.tag.toStdString();

    // Only the relay answers: one switch, and none on the next evaluation.
    setConditions({{"Reality", "block"}, {"Hysteria2", "block"}, {"CDN-Front", "block"}});
    EXPECT_TRUE(test::await(routes.evaluateRoutes(), 30s));
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_EQ(now("proxy"), "relay");
    controller->mutableState().backStreak = 5; // a switch would reset it
    EXPECT_TRUE(test::await(routes.evaluateRoutes(), 30s));
    EXPECT_EQ(state.backStreak, 5);

    // Only the CDN answers.
    setConditions({{"Reality", "block"}, {"Hysteria2", "block"}, {"Relay-Moscow", "block"}});
    EXPECT_TRUE(test::await(routes.evaluateRoutes(), 30s));
    EXPECT_TRUE(state.cdnMode);
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_EQ(now("proxy"), "cdn");
    test::await(routes.refreshRouteStatus());
    EXPECT_EQ(state.activeOutbound, "CDN-Front");

    // In CDN mode a working relay is preferred again by the next tick.
    setConditions({{"Reality", "block"}, {"Hysteria2", "block"}});
    tick();
    EXPECT_FALSE(state.cdnMode);
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_EQ(now("proxy"), "relay");
    test::await(routes.refreshRouteStatus());
    EXPECT_EQ(state.activeOutbound, "Relay-Moscow");
}

// The auxiliary core as route selection sees it: only whether it has ended on its own.
class EndingCdn : public CdnRunner {
public:
    bool ended = false;
    QCoro::Task<bool> prepareCdn() override { co_return false; }
    QCoro::Task<> startCdn() override { co_return; }
    QCoro::Task<> stopCdn() override { co_return; }
    bool exitedOnItsOwn() const override { return ended; }
};

TEST_F(RouteSelection, AnEndedAuxiliaryCoreTakesTheCdnRouteDownUntilItRunsAgain) {
    auto cdn = std::make_unique<EndingCdn>();
    EndingCdn* runner = cdn.get();
    engine->setCdnRunner(std::move(cdn));
    connectAndSettle();
    RouteSelector& routes = engine->routes();
    const VpnState& state = controller->state();

    // Only the CDN group answers its probes, but the core that carries it has ended.
    runner->ended = true;
    setConditions({{"Reality", "block"}, {"Hysteria2", "block"}, {"Relay-Moscow", "block"}});
    EXPECT_FALSE(test::await(routes.evaluateRoutes(), 30s));
    EXPECT_FALSE(state.cdnMode);
    EXPECT_EQ(now("proxy"), "auto");

    // Started again: the route is taken.
    runner->ended = false;
    EXPECT_TRUE(test::await(routes.evaluateRoutes(), 30s));
    EXPECT_TRUE(state.cdnMode);
    EXPECT_EQ(now("proxy"), "cdn");
    tick();
    EXPECT_EQ(state.healthFailCount, 0);

    // An exit while the route is in use counts as the route failing.
    runner->ended = true;
    tick();
    EXPECT_EQ(state.healthFailCount, 1);
    EXPECT_TRUE(state.cdnMode);
}

#ifdef XRAY_WRAPPER
// The real auxiliary core's stand-in refuses the provider's document (a field current Xray no longer
// runs with): the program keeps its words in its log, counts the CDN route as down, and the
// support report shows them; the next start brings the route back.
TEST_F(RouteSelection, ARefusedCdnDocumentIsLoggedReportedAndCountsAsTheCdnRouteDown) {
    const QString wrapper = QStringLiteral(XRAY_WRAPPER);
    if (!QFileInfo::exists(wrapper))
        GTEST_SKIP() << "wrapper not built: " << wrapper.toStdString();
    auto cdn = std::make_unique<XrayRunner>(platform, platform.appDataDir(), wrapper, 1s);
    XrayRunner* runner = cdn.get();
    engine->setCdnRunner(std::move(cdn));
    runner->saveCdnOutbound(ordered_json::parse(
        R"({"outbounds":[{"tag":"cdn","protocol":"vless","settings":{"vnext":[{"address":"cdn.example",)"
        R"("port":443,"users":[{"id":"3f7e2d10-6b5a-4c8e-9d21-7e0f5a6b8c34","encryption":"none"}]}]},)"
        R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":true}}}]})"));
    setConditions({{"Reality", "block"}, {"Hysteria2", "block"}, {"Relay-Moscow", "block"}});
    connectAndSettle();

    ASSERT_TRUE(test::runUntil([this] { return engine->cdnExited(); }, 10s));
    const QString refusal = QStringLiteral("Failed to start: main: failed to load config files: [") +
                            QDir(platform.appDataDir()).filePath("cdn-shim.json") + "] > ";
    const QString tail = engine->cdnLogTail(30);
    EXPECT_TRUE(tail.contains(refusal)) << tail.toStdString();
    EXPECT_TRUE(tail.contains("[torvex] the auxiliary core exited with code 23")) << tail.toStdString();
    EXPECT_TRUE(QFileInfo::exists(QDir(platform.appDataDir()).filePath("core/xray.log")));

    // Only the CDN group's simulated member answers, but its core has ended: no switch to it.
    EXPECT_FALSE(test::await(engine->routes().evaluateRoutes(), 30s));
    EXPECT_FALSE(controller->state().cdnMode);

    const QString report = test::await(buildDiagnosticsReport(*controller), 60s);
    const qsizetype section = report.indexOf("\n--- журнал вспомогательного ядра\n");
    ASSERT_GT(section, report.indexOf("\n--- журнал ядра\n")) << report.toStdString();
    EXPECT_GT(report.indexOf(refusal), section) << report.toStdString();

    // A document it runs, and a new start: the route is back.
    runner->saveCdnOutbound(
        ordered_json::parse(R"({"outbounds":[{"tag":"cdn","protocol":"freedom","settings":{}}]})"));
    test::await(controller->reconnect(false), 30s);
    ASSERT_TRUE(test::runUntil([this] { return controller->state().status == VpnStatus::Connected; }, 30s));
    test::runFor(700ms);
    EXPECT_FALSE(engine->cdnExited());
    EXPECT_TRUE(runner->isRunning());
    EXPECT_TRUE(test::await(engine->routes().evaluateRoutes(), 30s));
    EXPECT_TRUE(controller->state().cdnMode);
}
#endif

// Hundreds of probes at once must not queue behind each other: 190 regular outbounds whose
// probes time out and 10 relays that answer in 120 ms, all measured in one round, while the
// health check's own request still gets through.
TEST_F(RouteSelection, LivingRelaysAreFoundAmongHundredsOfDeadOutbounds) {
    ordered_json outbounds = ordered_json::array();
    ordered_json dead = ordered_json::object();
    for (int i = 0; i < 190; ++i) {
        const std::string tag = "Dead-" + std::to_string(i);
        outbounds.push_back({{"type", "vless"},
                             {"tag", tag},
                             {"server", "203.0.113.5"},
                             {"server_port", 443},
                             {"uuid", "5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"}});
        dead[tag] = 7000; // beyond the core's 6000 ms probe limit
    }
    for (int i = 0; i < 10; ++i) {
        const std::string tag = "Relay-" + std::to_string(i);
        outbounds.push_back({{"type", "vless"},
                             {"tag", tag},
                             {"server", "203.0.113.7"},
                             {"server_port", 443},
                             {"uuid", "5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"}});
        dead[tag] = 120;
    }
    SubscriptionStore(platform.appDataDir()).save(ordered_json{{"outbounds", outbounds}});
    connectAndSettle();
    ASSERT_EQ(controller->state().protocols.size(), 200);
    ASSERT_FALSE(controller->state().whitelistMode);

    writeConditions(dead);
    QCoro::Task<bool> round = engine->routes().evaluateRoutes();
    EXPECT_TRUE(test::await(engine->controlClient()->isCoreAnswering(), 10s))
        << "the health check queued behind the measuring round";
    EXPECT_TRUE(test::await(std::move(round), 60s));
    const VpnState& state = controller->state();
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_EQ(now("proxy"), "relay");
    for (const ProtocolEntry& entry : state.protocols) {
        if (entry.tag.startsWith("Relay"))
            EXPECT_GT(entry.delay, 0) << entry.tag.toStdString();
        else
            EXPECT_EQ(entry.delay, 0) << entry.tag.toStdString();
    }
}

// A tick still waiting when the user disconnects ends without touching the state: no failure
// counted, no evaluation, no reconnect of a connection the user ended.
TEST_F(RouteSelection, TickInFlightAtDisconnectEndsWithoutTouchingTheState) {
    auto gate = std::make_unique<GatedPhoneRoute>();
    GatedPhoneRoute* phone = gate.get();
    engine->setPhoneRoute(std::move(gate));
    connectAndSettle();
    QList<VpnStatus> seen;
    listen([&] {
        if (seen.isEmpty() || seen.last() != controller->state().status)
            seen << controller->state().status;
    });
    setConditions(
        {{"Reality", "block"}, {"Hysteria2", "block"}, {"Relay-Moscow", "block"}, {"CDN-Front", "block"}});
    controller->mutableState().healthFailCount = 2; // this tick would evaluate and then reconnect

    phone->hold = true;
    bool ended = false;
    [](CoreEngine* engine, bool* ended) -> QCoro::Task<> {
        try {
            co_await engine->healthTick();
        } catch (...) {
        }
        *ended = true;
    }(engine, &ended);
    ASSERT_TRUE(test::runUntil([&] { return phone->waiting; }, 10s));
    test::await(controller->disconnect(), 10s);
    phone->release = true;
    ASSERT_TRUE(test::runUntil([&] { return ended; }, 30s));
    test::runFor(500ms); // a reconnect it might have started

    const VpnState& state = controller->state();
    EXPECT_EQ(state.status, VpnStatus::Disconnected);
    EXPECT_FALSE(seen.contains(VpnStatus::Reconnecting));
    EXPECT_EQ(state.healthFailCount, 2);
    EXPECT_FALSE(state.whitelistMode);
    EXPECT_FALSE(state.cdnMode);
    EXPECT_EQ(account->downloadCalls, 0);
}

// After a wake-up ticks come every 5 s while one check can take longer (probe timeouts): a tick
// that fails while another one measures the routes counts its failure and leaves the decision to
// the running one, instead of measuring and switching a second time beside it.
TEST_F(RouteSelection, ATickDuringAnotherTicksDecisionOnlyCountsItsFailure) {
    connectAndSettle();
    // Only the relay answers, and slowly: the decision takes about 3 s.
    writeConditions(ordered_json{
        {"Reality", "block"}, {"Hysteria2", "block"}, {"Relay-Moscow", 3000}, {"CDN-Front", "block"}});
    controller->mutableState().healthFailCount = 1;

    const std::shared_ptr<bool> ended = test::started(engine->healthTick());
    ASSERT_TRUE(test::runUntil([&] { return controller->state().healthFailCount == 2; }, 10s));

    QElapsedTimer second;
    second.start();
    tick();
    EXPECT_LT(second.elapsed(), 1500) << "the second tick measured the routes too";
    EXPECT_EQ(controller->state().healthFailCount, 3);

    ASSERT_TRUE(test::runUntil([&] { return *ended; }, 30s));
    const VpnState& state = controller->state();
    EXPECT_EQ(state.healthFailCount, 0);
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_EQ(state.status, VpnStatus::Connected);
    EXPECT_EQ(now("proxy"), "relay");
}

TEST_F(RouteSelection, DeadRouteWithoutAlternativeReconnectsWithAFreshSubscriptionOnTheThirdTick) {
    connectAndSettle();
    QList<VpnStatus> seen;
    listen([&] {
        if (seen.isEmpty() || seen.last() != controller->state().status)
            seen << controller->state().status;
    });
    setConditions(
        {{"Reality", "block"}, {"Hysteria2", "block"}, {"Relay-Moscow", "block"}, {"CDN-Front", "block"}});
    tick();
    tick();
    EXPECT_EQ(controller->state().healthFailCount, 2);
    EXPECT_FALSE(seen.contains(VpnStatus::Reconnecting));
    EXPECT_EQ(account->downloadCalls, 0);

    tick();
    ASSERT_TRUE(test::runUntil([&] { return seen.contains(VpnStatus::Reconnecting); }, 20s));
    // refreshFirst: the subscription is fetched again before the core restarts.
    EXPECT_TRUE(test::runUntil([&] { return account->downloadCalls == 1; }, 20s));
    EXPECT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 20s));
    EXPECT_EQ(controller->state().healthFailCount, 0);
}

// The core keeps every selector switch in its cache file and brings it back at its next start,
// ahead of the document's "default". Every start the program makes (connect, reconnect, the
// reconnect after a changed subscription) must still begin where the program believes it is:
// "proxy" on "auto", "udp" on "udp-fast". Nothing here would move the groups afterwards, since
// every outbound answers.
TEST_F(RouteSelection, EveryCoreStartBeginsOnTheDefaultsWhateverTheCoreRestored) {
    enum class Start { Connect, Reconnect, Refresh };
    for (const Start start : {Start::Connect, Start::Reconnect, Start::Refresh}) {
        SCOPED_TRACE(int(start));
        if (controller->state().status != VpnStatus::Connected)
            connectAndSettle();
        // The run ends on the relay with UDP through "proxy", as a white-list session does.
        test::await(engine->controlClient()->selectMember(QStringLiteral("relay"), QStringLiteral("proxy")));
        test::await(engine->controlClient()->selectMember(QStringLiteral("proxy"), QStringLiteral("udp")));
        ASSERT_EQ(now("proxy"), "relay");

        switch (start) {
        case Start::Connect:
            test::await(controller->disconnect(), 10s);
            connectAndSettle();
            break;
        case Start::Reconnect:
            test::await(controller->reconnect(false), 30s);
            break;
        case Start::Refresh: {
            ordered_json changed = ordered_json::parse(kSubscription);
            changed["outbounds"][0]["server_port"] = 8443;
            account->downloads = {QByteArray::fromStdString(changed.dump())};
            test::await(controller->subscriptionRefresh(), 30s);
            break;
        }
        }
        ASSERT_EQ(controller->state().status, VpnStatus::Connected)
            << controller->state().lastError.value_or("").toStdString();
        test::runFor(700ms); // the first route check and its background probes
        EXPECT_EQ(now("proxy"), "auto");
        EXPECT_EQ(now("udp"), "udp-fast");
        EXPECT_FALSE(controller->state().whitelistMode);
        EXPECT_TRUE(controller->state().udpFast);
    }
}

// A switch the core refuses (400 "Selector update error: not found", as the real core answers a
// member it does not know) is no switch: the route state stays, so the next evaluation asks again.
// The core's control API is played by a script here, once devcore has brought the run up.
TEST_F(RouteSelection, RefusedSwitchLeavesTheStateForTheNextTry) {
    connectAndSettle();
    test::await(engine->core().stop(), 10s);
    bool accept = false;
    QList<QByteArray> switches;
    test::ScriptedHttpServer core(
        [&](const test::ScriptedHttpServer::Request& r, test::ScriptedHttpServer::Reply reply) {
            if (r.method == "PUT") {
                switches << r.path() + " " + r.body;
                if (accept)
                    reply.send(204, {});
                else
                    reply.send(400, R"({"message":"Selector update error: not found"})");
            } else if (r.path().startsWith("/proxies/Relay-Moscow/delay")) {
                reply.send(200, R"({"delay":80})");
            } else if (r.path().endsWith("/delay")) {
                reply.send(503, R"({"message":"An error occurred in the delay test"})");
            } else if (r.path() == "/proxies/relay") {
                reply.send(200, R"({"type":"URLTest","now":"Relay-Moscow"})");
            } else {
                reply.send(404, R"({"message":"Resource not found"})");
            }
        },
        ControlApiClient::kDefaultPort);
    ASSERT_EQ(core.port(), ControlApiClient::kDefaultPort);

    const auto evaluate = [](RouteSelector& routes) -> QCoro::Task<std::optional<bool>> {
        try {
            co_return co_await routes.evaluateRoutes();
        } catch (...) {
            co_return std::nullopt;
        }
    };
    const VpnState& state = controller->state();
    EXPECT_EQ(test::await(evaluate(engine->routes()), 30s), std::nullopt);
    EXPECT_EQ(switches.size(), 1); // the step ended at the first refusal
    EXPECT_FALSE(state.whitelistMode);
    EXPECT_TRUE(state.udpFast);

    accept = true;
    switches.clear();
    EXPECT_EQ(test::await(evaluate(engine->routes()), 30s), true);
    EXPECT_EQ(switches,
              QList<QByteArray>({R"(/proxies/udp {"name":"proxy"})", R"(/proxies/proxy {"name":"relay"})"}));
    EXPECT_TRUE(state.whitelistMode);
    EXPECT_FALSE(state.udpFast);
    EXPECT_EQ(state.activeOutbound, "Relay-Moscow");
}

// A UDP protocol among the CDN outbounds joins no "udp-fast" group, so the document has no "udp"
// selector: a switch of route must not ask the core to move one (it would refuse, and the route
// would never change).
TEST_F(RouteSelection, AUdpProtocolBehindTheCdnLeavesUdpAlone) {
    SubscriptionStore(platform.appDataDir()).save(ordered_json::parse(R"({"outbounds":[
  {"type":"vless","tag":"Reality","server":"203.0.113.5","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
  {"type":"vless","tag":"Relay-Moscow","server":"203.0.113.7","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
  {"type":"hysteria2","tag":"CDN-Hy","server":"203.0.113.9","server_port":443,"password":"p",
   "tls":{"enabled":true,"server_name":"cdn.example"}}]})"));
    setConditions({{"Reality", "block"}});
    connectAndSettle();
    EXPECT_EQ(now("udp"), "<none>"); // no such group
    EXPECT_TRUE(controller->state().whitelistMode);
    EXPECT_EQ(now("proxy"), "relay");
}

// A failed delay test deletes the outbound's history in the core: the next status refresh shows
// the protocol as unreachable instead of its last good delay.
TEST_F(RouteSelection, ADeadProtocolLosesItsDelayOnTheNextRefresh) {
    connectAndSettle();
    const auto delayOf = [&](const QString& tag) {
        for (const ProtocolEntry& entry : controller->state().protocols)
            if (entry.tag == tag)
                return entry.delay;
        return -1;
    };
    test::await(engine->routes().measureAllProtocols(), 30s);
    test::await(engine->routes().refreshRouteStatus());
    ASSERT_GT(delayOf(QStringLiteral("Reality")), 0);

    setConditions({{"Reality", "block"}});
    EXPECT_EQ(test::await(engine->controlClient()->measureDelay(QStringLiteral("Reality")), 30s), 0);
    test::await(engine->routes().refreshRouteStatus());
    EXPECT_EQ(delayOf(QStringLiteral("Reality")), 0);
    EXPECT_GT(delayOf(QStringLiteral("Hysteria2")), 0);
}

TEST_F(RouteSelection, LostCoreReconnectsOnTheNextTick) {
    connectAndSettle();
    test::await(engine->stopCore());
    tick();
    EXPECT_TRUE(controller->state().busy || controller->state().status == VpnStatus::Reconnecting);
    EXPECT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 20s));
    EXPECT_TRUE(engine->isCoreRunning());
}

// The phone's tunnel proxy on its real port, played by microsocks: the core's probe through "phone"
// really travels through the proxy to the local probe target.
TEST_F(RouteSelection, PhoneComingAndGoingIsFollowedByReconnects) {
    connectAndSettle();
    ASSERT_FALSE(controller->state().phoneHost.has_value());
    int reconnects = 0;
    listen([&, last = VpnStatus::Connected]() mutable {
        if (controller->state().status == VpnStatus::Reconnecting && last != VpnStatus::Reconnecting)
            ++reconnects;
        last = controller->state().status;
    });

    const LanCredentials login = lanCredentials(*settings, config);
    QProcess phone;
    phone.start("microsocks", {"-i", "127.0.0.1", "-p", QString::number(kPhoneTunnelPort), "-u", login.user,
                               "-P", login.password});
    ASSERT_TRUE(phone.waitForStarted(5000));
    ASSERT_TRUE(test::runUntil([&] { return test::await(probePhoneProxy("127.0.0.1", login)); }, 20s));

    // The phone shows up as the default gateway: the next tick rebuilds the run in the phone layout.
    platform.gateway = QStringLiteral("127.0.0.1");
    tick();
    ASSERT_TRUE(test::runUntil(
        [&] { return reconnects == 1 && controller->state().status == VpnStatus::Connected; }, 20s));
    EXPECT_EQ(controller->state().phoneHost, PhoneHost{"127.0.0.1"});
    const ordered_json cfg = [&] {
        QFile file(QDir(platform.appDataDir()).filePath("config.json"));
        file.open(QIODevice::ReadOnly);
        return ordered_json::parse(file.readAll().toStdString());
    }();
    EXPECT_EQ(cfg["outbounds"][1]["tag"], "phone");
    ASSERT_TRUE(test::runUntil([&] { return controller->state().activeOutbound == "phone"; }, 20s));

    // A healthy phone keeps the run.
    tick();
    EXPECT_EQ(controller->state().healthFailCount, 0);
    EXPECT_EQ(reconnects, 1);

    // The phone still offers its proxy but nothing gets through it: a reconnect on the second
    // failing tick, which finds the phone again.
    web.close();
    tick();
    EXPECT_EQ(controller->state().healthFailCount, 1);
    EXPECT_EQ(reconnects, 1);
    tick();
    EXPECT_TRUE(test::runUntil([&] { return reconnects == 2; }, 20s));
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 20s));
    EXPECT_EQ(controller->state().phoneHost, PhoneHost{"127.0.0.1"});

    // The phone goes away: the next tick reconnects and the computer's own tunnel comes back.
    phone.kill();
    phone.waitForFinished(3000);
    tick();
    EXPECT_TRUE(test::runUntil([&] { return reconnects == 3; }, 20s));
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 20s));
    EXPECT_FALSE(controller->state().phoneHost.has_value());
}

} // namespace
#endif
