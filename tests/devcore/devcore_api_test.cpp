// The control API of a running devcore: shapes and status codes, selectors, URL tests.
#include "devcore_fixture.h"

namespace {

using namespace devcore_test;

const char* const kSecret = "s3cr3t-Zz_9";
// The name holds Cyrillic letters, a space and a slash, so it can stand in a request path only
// when percent-encoded. Left raw, the slash would split it into two path segments.
const QString kRelay = QStringLiteral("Relay-Мск 1/a");

// GoogleTest builds a new fixture object for each test, so a selector switch or a changed
// condition in one test cannot reach the next. The selector "proxy" sits on the URL-test groups
// "auto" and "relay", and those sit on servers with documentation addresses, so the delays the
// tests expect come from the conditions and not from a network.
class DevcoreApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the start, so that the first URL-test round already sees them. "auto" lists
        // v2 first, but v1 at 30 ms beats it by 170 ms, well over the tolerance of 50, so the
        // group has to move to v1.
        core.setConditions({{"v1", 30}, {"v2", 200}});
        // A process receives its environment at launch, so this too must precede the start. The
        // probe target is a fixture member and therefore exists, with its port known, before SetUp
        // runs.
        core.setEnvironment(QStringLiteral("TORVEX_DEVCORE_PROBE_URL"),
                            QStringLiteral("http://127.0.0.1:%1/generate_204").arg(probeTarget.port()));
        // Each call picks new ports and stores them in the fixture together with a matching Api,
        // so after a repeated attempt the fields describe the document built last.
        auto makeConfig = [&] {
            proxyPort = freePort();
            apiPort = freePort();
            api = Api{apiPort, QString::fromLatin1(kSecret)};
            return ordered_json{
            {"log", {{"level", "warn"}}},
            {"inbounds",
             {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", proxyPort}}}},
            {"outbounds",
             {{{"type", "selector"},
               {"tag", "proxy"},
               {"outbounds", {"auto", "relay", "direct", kRelay.toStdString()}},
               {"default", "auto"},
               {"interrupt_exist_connections", true}},
              {{"type", "urltest"},
               {"tag", "auto"},
               {"outbounds", {"v2", "v1"}},
               {"url", "http://127.0.0.1:9/generate_204"},
               {"interval", "1s"},
               {"tolerance", 50}},
              {{"type", "urltest"},
               {"tag", "relay"},
               {"outbounds", {kRelay.toStdString()}},
               {"url", "http://127.0.0.1:9/generate_204"},
               {"interval", "1m"}},
              {{"type", "vless"}, {"tag", "v1"}, {"server", "198.51.100.1"}, {"server_port", 443}},
              {{"type", "trojan"}, {"tag", "v2"}, {"server", "198.51.100.2"}, {"server_port", 443}},
              {{"type", "vless"},
               {"tag", kRelay.toStdString()},
               {"server", "198.51.100.3"},
               {"server_port", 443}},
              {{"type", "direct"}, {"tag", "direct"}}}},
            {"route", {{"rules", ordered_json::array()}, {"final", "proxy"}}},
            {"experimental",
             {{"clash_api",
               {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}, {"secret", kSecret}}}}}};
        };
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may rely on a
        // running core whose "auto" group has settled on v1.
        ASSERT_TRUE(core.startRetrying(makeConfig)) << core.standardError().toStdString();
        // The first URL-test round leaves the first member for the faster one.
        ASSERT_TRUE(test::runUntil([&] { return api.now("auto") == QLatin1String("v1"); }, 15s));
    }

    quint16 proxyPort = 0;
    quint16 apiPort = 0;
    Devcore core;
    // Port 0 is a placeholder until makeConfig assigns the real port and secret.
    Api api{0, QString()};
    WebServer web{QByteArray(1000, 'x')};
    WebServer probeTarget{QByteArray()};
};

TEST_F(DevcoreApi, ChecksTheBearerSecret) {
    for (const QString& secret : {QString(), QStringLiteral("wrong")}) {
        const HttpResult refused = api.call("GET", "/version", {}, secret);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.parsed(), json({{"message", "Unauthorized"}}));
    }
    const HttpResult version = api.call("GET", "/version");
    ASSERT_EQ(version.status, 200);
    const json body = version.parsed();
    EXPECT_TRUE(body["version"].is_string());
    EXPECT_EQ(body["premium"], false);
    EXPECT_EQ(body["meta"], true);
}

TEST_F(DevcoreApi, ListsOutboundsAndGroups) {
    const json proxies = api.call("GET", "/proxies").parsed()["proxies"];
    // The check is fatal because operator[] on a const json object requires the key to exist; the
    // lookups below must not run when a name is missing.
    for (const char* name : {"proxy", "auto", "relay", "v1", "v2", "direct"})
        ASSERT_TRUE(proxies.contains(name)) << name;
    EXPECT_EQ(proxies["proxy"]["now"], "auto");
    // Arrays compare element by element, so the members must also come in the order of the
    // document.
    EXPECT_EQ(proxies["proxy"]["all"], json({"auto", "relay", "direct", kRelay.toStdString()}));
    EXPECT_EQ(proxies["auto"]["name"], "auto");
    // The URL test has measured its members; the last history entry carries the delay.
    EXPECT_EQ(proxies["v2"]["history"].back()["delay"], 200);
    EXPECT_TRUE(proxies["v2"]["history"].back()["time"].is_string());
    EXPECT_FALSE(proxies["v1"].contains("now"));

    // A name with non-ASCII characters and "/" arrives percent-encoded.
    const HttpResult relay = api.call("GET", "/proxies/" + QUrl::toPercentEncoding(kRelay));
    ASSERT_EQ(relay.status, 200);
    EXPECT_EQ(relay.parsed()["name"], kRelay.toStdString());
    const HttpResult unknown = api.call("GET", "/proxies/ghost");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.parsed(), json({{"message", "Resource not found"}}));
}

TEST_F(DevcoreApi, DelayFollowsTheConditionsFile) {
    struct Case {
        // Either a delay in milliseconds or a word such as "direct" or "block", hence a json value
        // and not an int.
        json condition;
        int timeout;
        int status;
        int delay; // expected "delay", 0 for none
    };
    const Case cases[] = {
        {120, 6000, 200, 120},
        {"direct", 6000, 200, 50},
        {"block", 6000, 503, 0},
        {3000, 300, 504, 0}, // slower than the probe's own time-out
    };
    for (const Case& c : cases) {
        // The core keeps running through the loop, so a new condition has to take effect without a
        // restart. A blocked server gives 503, while one that needs 3000 ms against a limit of 300
        // gives 504.
        core.setConditions({{"v2", c.condition}});
        const HttpResult result = api.delay(QStringLiteral("v2"), c.timeout);
        const json body = result.parsed();
        EXPECT_EQ(result.status, c.status) << c.condition.dump();
        if (c.delay) {
            EXPECT_EQ(body["delay"], c.delay);
        } else {
            EXPECT_FALSE(body.contains("delay")) << c.condition.dump();
            EXPECT_TRUE(body["message"].is_string());
            // A failed test deletes the outbound's history, as the real core does.
            EXPECT_EQ(api.proxy("v2")["history"], json::array()) << c.condition.dump();
        }
    }
    EXPECT_EQ(api.delay(QStringLiteral("ghost")).status, 404);
}

// The real core throws a plain-HTTP "url" away and probes its own default (TORVEX_DEVCORE_PROBE_URL
// here); any other URL is probed as given.
TEST_F(DevcoreApi, DelayProbesItsOwnDefaultInsteadOfAPlainHttpUrl) {
    struct Case {
        QString url;
        int status;
        int requests; // that reach the default probe target
    };
    const QString closed = QStringLiteral("127.0.0.1:9/generate_204");
    const Case cases[] = {
        {QStringLiteral("http://") + closed, 200, 1},
        {QString(), 200, 1},
        {QStringLiteral("https://") + closed, 503, 0},
        {QStringLiteral("HTTP://") + closed, 503, 0}, // the real core's test is case-sensitive
    };
    for (const Case& c : cases) {
        // The counter runs on for the life of the server, so each row compares it with its own
        // starting value.
        const int before = probeTarget.requests();
        const HttpResult result = api.delay(QStringLiteral("direct"), 6000, c.url);
        EXPECT_EQ(result.status, c.status) << c.url.toStdString();
        EXPECT_EQ(probeTarget.requests() - before, c.requests) << c.url.toStdString();
        // The history follows the last test: kept after a pass, gone after a failure.
        EXPECT_EQ(api.proxy("direct")["history"].size(), c.status == 200 ? 1u : 0u) << c.url.toStdString();
    }
}

TEST_F(DevcoreApi, SwitchesSelectorsOnly) {
    struct Case {
        QString group;
        QByteArray body;
        int status;
    };
    // The order matters: the first row moves "proxy" to "relay", and the refused rows after it
    // must leave that choice standing.
    const Case cases[] = {
        {QStringLiteral("proxy"), R"({"name":"relay"})", 204},
        {QStringLiteral("auto"), R"({"name":"v2"})", 400},  // not a selector
        {QStringLiteral("proxy"), R"({"name":"v1"})", 400}, // not a member
        {QStringLiteral("proxy"), R"({"nom":"direct"})", 400},
        {QStringLiteral("ghost"), R"({"name":"direct"})", 404},
    };
    for (const Case& c : cases)
        EXPECT_EQ(api.call("PUT", "/proxies/" + QUrl::toPercentEncoding(c.group), c.body).status, c.status)
            << c.group.toStdString() << " " << c.body.toStdString();
    // The path is now "proxy", "relay", kRelay. That last server has no condition set and is
    // expected at 50 ms, which tells it apart from v1 at 30 and v2 at 200.
    EXPECT_EQ(api.now("proxy"), "relay");
    EXPECT_EQ(api.now("auto"), "v1");
    // A probe of a group goes through the member it uses now.
    EXPECT_EQ(api.delay(QStringLiteral("proxy")).parsed()["delay"], 50);
}

TEST_F(DevcoreApi, SelectorSwitchClosesItsConnections) {
    Tunnel before;
    ASSERT_TRUE(before.open(proxyPort, QStringLiteral("127.0.0.1:%1").arg(web.port())))
        << before.status.toStdString();
    ASSERT_TRUE(test::runUntil(
        [&] { return api.call("GET", "/connections").parsed()["connections"].size() == 1; }, 20s));
    const json connection = api.call("GET", "/connections").parsed()["connections"][0];
    // The chain runs from the outbound that carries the connection outwards to the group the route
    // chose.
    EXPECT_EQ(connection["chains"], json({"v1", "auto", "proxy"}));

    // The selector has "interrupt_exist_connections" set, which is why the switch must end the
    // open tunnel and not merely steer new ones.
    ASSERT_EQ(api.select(QStringLiteral("proxy"), QStringLiteral("direct")).status, 204);
    EXPECT_TRUE(before.closedByPeer(20s));

    Tunnel after;
    ASSERT_TRUE(after.open(proxyPort, QStringLiteral("127.0.0.1:%1").arg(web.port())));
    // Waiting for a count of exactly one also requires the closed tunnel to have left the list, so
    // index 0 below is the new connection.
    ASSERT_TRUE(test::runUntil(
        [&] { return api.call("GET", "/connections").parsed()["connections"].size() == 1; }, 20s));
    EXPECT_EQ(api.call("GET", "/connections").parsed()["connections"][0]["chains"],
              json({"direct", "proxy"}));
}

TEST_F(DevcoreApi, UrlTestLeavesABlockedMember) {
    Tunnel tunnel;
    ASSERT_TRUE(tunnel.open(proxyPort, QStringLiteral("127.0.0.1:%1").arg(web.port())));

    core.setConditions({{"v1", "block"}, {"v2", 200}});
    // The blocked server stops carrying its open connection, and the group moves on.
    EXPECT_TRUE(tunnel.closedByPeer(20s));
    ASSERT_TRUE(test::runUntil([&] { return api.now("auto") == QLatin1String("v2"); }, 20s));
    EXPECT_EQ(api.delay(QStringLiteral("auto")).parsed()["delay"], 200);

    const HttpResult page = httpRequest("GET", QUrl(web.url()), {}, {}, httpProxy(proxyPort));
    EXPECT_EQ(page.status, 200);

    // With every member blocked the group keeps its choice and its probe fails.
    core.setConditions({{"v1", "block"}, {"v2", "block"}});
    // The group tests its members each second, so 1.5 seconds leaves time for a round in which
    // both fail.
    test::runFor(1500ms);
    EXPECT_EQ(api.now("auto"), "v2");
    const HttpResult failed = api.delay(QStringLiteral("auto"));
    EXPECT_NE(failed.status, 200);
    EXPECT_FALSE(failed.parsed().contains("delay"));
}

TEST_F(DevcoreApi, UrlTestKeepsAMemberWithinTolerance) {
    // v1 is 30 ms slower than the best but inside the tolerance of 50: no move.
    core.setConditions({{"v1", 60}, {"v2", 30}});
    // Staying put gives no event to wait for, so the test lets more than two intervals pass and
    // then looks.
    test::runFor(2500ms);
    EXPECT_EQ(api.now("auto"), "v1");
    // Now the gap is 120 - 30 = 90 ms, above the tolerance of 50, and the group has to move.
    core.setConditions({{"v1", 120}, {"v2", 30}});
    EXPECT_TRUE(test::runUntil([&] { return api.now("auto") == QLatin1String("v2"); }, 20s));
}

} // namespace
