/*
 * Checks the text of the diagnostics report while disconnected, while connected and with nothing
 * answering, and checks that planted secrets do not reach it. A real controller runs on a fake
 * platform, with an engine whose logs and control client each test can set. startCore adds two
 * local HTTP servers, one answering as the control API and one as the program's proxy, and marks
 * the state connected. report then builds the text from the controller and splits it, so that a
 * test can check a line by its index.
 */
#include "engine/control_api_client.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_http_server.h"
#include "support/scripted_services.h"
#include "update/diagnostics_report.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using nlohmann::json;
using Server = test::ScriptedHttpServer;

namespace {

// A scripted engine that also has a control client and a core log.
class ReportEngine : public test::ScriptedTunnelEngine {
public:
    std::shared_ptr<ControlApiClient> client;
    QStringList log;
    QStringList cdnLog;
    int askedLines = 0;
    int askedCdnLines = 0;
    std::shared_ptr<ControlApiClient> controlClient() const override { return client; }
    QString coreLogTail(int tailLines) const override {
        // The overridden method is const, so the count is written through a cast. That is defined
        // because SetUp creates the engine as a non-const object.
        const_cast<ReportEngine*>(this)->askedLines = tailLines;
        return log.join('\n');
    }
    QString cdnLogTail(int tailLines) const override {
        const_cast<ReportEngine*>(this)->askedCdnLines = tailLines;
        return cdnLog.join('\n');
    }
};

json connection(const json& metadata, const json& chains, const char* rule) {
    json c{{"chains", chains}, {"rule", rule}};
    // Null leaves the key out altogether, which gives a connection with no metadata object.
    if (!metadata.is_null())
        c["metadata"] = metadata;
    return c;
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        timings.controlReadLimit = 3s; // a silent group costs this long
        controller =
            std::make_unique<VpnController>(*settings, platform, test::localConfig(), clock, timings);
        auto e = std::make_unique<ReportEngine>();
        engine = e.get();
        controller->setTunnelEngine(std::move(e));
        engine->log = {"core line 1", "core line 2"};
    }

    // A control API on a local port: groups, delays and the connection table as scripted.
    void startCore(json connections) {
        // The handler runs after startCore has returned, so it holds its own copy of the
        // connections; a reference to the parameter would dangle.
        core = std::make_unique<Server>([this, connections](const Server::Request& r, Server::Reply reply) {
            authorizations << r.header("Authorization");
            const QByteArray path = r.path();
            // Each group names its current choice in now, so proxy leads to auto and auto to NL-1.
            // relay gets a 404 and udp no reply, two different failures for the report to survive.
            if (path == "/proxies/proxy")
                reply.send(200, R"({"now": "auto"})");
            else if (path == "/proxies/auto")
                reply.send(200, R"({"now": "NL-1"})");
            else if (path == "/proxies/relay")
                reply.send(404, R"({"message": "not found"})");
            else if (path == "/proxies/udp")
                ; // no answer: "null" after the limit
            else if (path == "/proxies")
                reply.send(200, R"({"proxies": {"NL-1": {"history": [{"delay": 80}, {"delay": 95}]},
                                                 "DE-2": {"history": [{"delay": 140}]}, "auto": {"history": []}}})");
            else if (path == "/connections")
                reply.send(200, QByteArray::fromStdString(connections.dump()));
            else
                reply.send(404, "{}");
        });
        engine->client = std::make_shared<ControlApiClient>(
            QStringLiteral("control-secret-77"), controller->config().probeUrl, timings, core->port());
        // The program's local proxy: every request is the probe and gets 204.
        proxy = std::make_unique<Server>([this](const Server::Request& r, Server::Reply reply) {
            proxied << r.target;
            reply.send(204, {}, {});
        });
        // The probe goes through the port in the settings, so this leads it to the scripted proxy.
        settings->set(keys::proxyPort, qint64(proxy->port()));
        controller->mutableState().status = VpnStatus::Connected;
    }

    // The report ends in a newline, so the split leaves an empty string as the last element. The
    // 30 second bound leaves room for the 3 seconds spent on the silent group.
    QStringList report() { return test::await(buildDiagnosticsReport(*controller), 30s).split('\n'); }

    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    Timings timings;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    ReportEngine* engine = nullptr;
    std::unique_ptr<Server> core;
    std::unique_ptr<Server> proxy;
    QList<QByteArray> authorizations;
    QList<QByteArray> proxied;
};

TEST_F(ReportTest, DisconnectedReportHasOnlyTheStateAndTheLog) {
    VpnState& state = controller->mutableState();
    state.protocols = {{"NL-1", "vless", 0}, {"Relay-RU", "vless", 0}};
    state.lastError = QStringLiteral("Ядро не запустилось");
    state.udpFast = true;
    startCore(json::object());
    // This must follow startCore, which sets the status to Connected.
    state.status = VpnStatus::Disconnected; // a client is left over, but nothing is asked

    EXPECT_EQ(report(), (QStringList{
                            "TORVEX 1.0.29 linux Test OS 1",
                            "статус: disconnected, белые списки: false, udp-fast: true, через телефон: нет",
                            "аккаунт: null, узлы: NL-1, Relay-RU",
                            "ошибка: Ядро не запустилось",
                            "--- журнал ядра",
                            "core line 1",
                            "core line 2",
                            "",
                        }));
    EXPECT_EQ(engine->askedLines, 30);
    // Both servers record each request they receive, so empty lists show that the report contacted
    // neither.
    EXPECT_TRUE(authorizations.isEmpty());
    EXPECT_TRUE(proxied.isEmpty());

    // Without an error, a phone route and with an account status.
    state.lastError.reset();
    state.phoneHost = PhoneHost{"192.168.43.1"};
    state.whitelistMode = true;
    settings->set(keys::ssStatus, QStringLiteral("active"));
    const QStringList lines = report();
    EXPECT_EQ(lines.value(1),
              "статус: disconnected, белые списки: true, udp-fast: true, через телефон: 192.168.43.1");
    EXPECT_EQ(lines.value(2), "аккаунт: active, узлы: NL-1, Relay-RU");
    // With no error its line is left out, not printed empty, so the log heading moves up from
    // index 4 to 3.
    EXPECT_EQ(lines.value(3), "--- журнал ядра");
}

// Where the CDN transport has run, its core's refusals and crashes follow the main core's log.
TEST_F(ReportTest, TheAuxiliaryCoresLogFollowsTheCoresLog) {
    engine->cdnLog = {"Failed to start: main: failed to load config files: [cdn-shim.json] > x",
                      "2026/12/18 06:00:00 [torvex] the auxiliary core exited with code 23"};
    const QStringList lines = report();
    ASSERT_GE(lines.size(), 8);
    // Seven elements from the end: a heading and two lines for each core, then the empty string.
    // Counting from the end keeps the check independent of the lines above.
    EXPECT_EQ(
        lines.mid(lines.size() - 7),
        (QStringList{"--- журнал ядра", "core line 1", "core line 2", "--- журнал вспомогательного ядра",
                     "Failed to start: main: failed to load config files: [cdn-shim.json] > x",
                     "2026/12/18 06:00:00 [torvex] the auxiliary core exited with code 23", ""}));
    EXPECT_EQ(engine->askedCdnLines, 30);

    // Its log holds no secret either.
    settings->set(keys::ssToken, QStringLiteral("tok-SECRET-in-xray"));
    engine->cdnLog = {"user tok-SECRET-in-xray"};
    EXPECT_FALSE(report().join('\n').contains(QStringLiteral("tok-SECRET-in-xray")));
}

TEST_F(ReportTest, ConnectedReportAsksTheCoreAndCapsTheConnections) {
    json list = json::array();
    list.push_back(connection({{"type", "Tun"},
                               {"network", "tcp"},
                               {"host", ""},
                               {"destinationIP", "1.2.3.4"},
                               {"destinationPort", "443"}},
                              {"NL-1", "auto", "proxy"}, "final"));
    list.push_back(connection({{"type", "HTTP"},
                               {"network", "tcp"},
                               {"host", "ya.ru"},
                               {"destinationIP", "5.6.7.8"},
                               {"destinationPort", "80"}},
                              {"direct"}, "rule_set=ru"));
    list.push_back(connection(nullptr, json::array(), "x"));
    // i runs from 3 to 24, which adds 22 entries to the three above, 25 in all, more than the 20
    // rows the report prints.
    for (int i = 3; i < 25; ++i)
        list.push_back(connection({{"type", "Tun"},
                                   {"network", "udp"},
                                   {"host", "h" + std::to_string(i)},
                                   {"destinationPort", "53"}},
                                  {"direct"}, "dns"));
    startCore({{"downloadTotal", 2048}, {"uploadTotal", 1024}, {"connections", list}});
    controller->mutableState().protocols = {{"NL-1", "vless", 95}};

    const QStringList lines = report();
    ASSERT_GE(lines.size(), 33) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[3], "proxy → auto");
    EXPECT_EQ(lines[4], "auto → NL-1");
    EXPECT_EQ(lines[5], "relay → null");
    EXPECT_EQ(lines[6], "udp → null");
    // The last history entry counts: NL-1 has 80 and then 95, so 95 is shown. auto has no history
    // and is left out.
    EXPECT_EQ(lines[7], "задержки: {DE-2: 140, NL-1: 95}");
    EXPECT_EQ(lines[8], "соединений: 25, трафик ↑1024 ↓2048");
    // An empty host gives way to the destination IP, while the next row has both and prints the
    // host. The chain arrives with the exit node first, so NL-1, auto, proxy is turned round to
    // read proxy > auto > NL-1.
    EXPECT_EQ(lines[9], "  Tun tcp 1.2.3.4:443 → proxy > auto > NL-1 [final]");
    EXPECT_EQ(lines[10], "  HTTP tcp ya.ru:80 → direct [rule_set=ru]");
    EXPECT_EQ(lines[11], "  null null null:null →  [x]");
    // Rows start at index 9, so index 28 is the twentieth, entry 19. The next line is already the
    // probe, so h20 to h24 were dropped, though the count above still says 25.
    EXPECT_EQ(lines[28], "  Tun udp h19:53 → direct [dns]");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^проверка через ядро: HTTP 204 за \\d+ мс$"))
                    .match(lines[29])
                    .hasMatch())
        << lines[29].toStdString();
    EXPECT_EQ(lines[30], "--- журнал ядра");
    // A request sent to an HTTP proxy carries the full URL as its target, where a direct one would
    // carry just the path.
    EXPECT_EQ(proxied.value(0), "http://127.0.0.1:9/generate_204"); // through the program's own proxy
    EXPECT_EQ(authorizations.value(0), "Bearer control-secret-77");
}

TEST_F(ReportTest, ACoreThatGivesNothingStillGivesAReport) {
    // Needed for the connected state it sets. It also sets the client and the proxy port, so it
    // must run before both are replaced below.
    startCore(json::object());
    // Nothing answers: no control API, no local proxy (the discard port).
    engine->client =
        std::make_shared<ControlApiClient>(QStringLiteral("s"), controller->config().probeUrl, timings, 9);
    settings->set(keys::proxyPort, qint64(9));
    const QStringList lines = report();
    ASSERT_GE(lines.size(), 10);
    EXPECT_EQ(lines[3], "proxy → null");
    EXPECT_EQ(lines[7], "задержки: {}");
    // A failed read of the table counts as no connections, while the totals, which are unknown,
    // print as null.
    EXPECT_EQ(lines[8], "соединений: 0, трафик ↑null ↓null");
    EXPECT_TRUE(lines[9].startsWith("проверка через ядро: ошибка: ")) << lines[9].toStdString();
    EXPECT_EQ(lines[10], "--- журнал ядра");
}

TEST_F(ReportTest, HoldsNoSecretEvenWhereALogOrErrorEchoesOne) {
    const QString token = QStringLiteral("tok-SECRET-access-token");
    const QString invite = QStringLiteral("INVITE-SECRET-9");
    const QString seed = QStringLiteral("lan-seed-SECRET");
    const QString password = QStringLiteral("password-SECRET-1");
    settings->set(keys::ssToken, token);
    settings->set(keys::inviteCode, invite);
    settings->set(keys::lanSeed, seed);
    // The token stands in the port field, so it reaches the report through a connection row as
    // well as through the error line.
    json list = json::array(
        {connection({{"type", "HTTP"}, {"host", "h.example"}, {"destinationPort", token.toStdString()}},
                    {"direct"}, "x")});
    startCore({{"connections", list}});
    controller->mutableState().lastError = QStringLiteral("ответ: ") + token + QStringLiteral(" ") + invite;
    engine->log = {QStringLiteral("secret control-secret-77 in config"), QStringLiteral("seed ") + seed,
                   QStringLiteral("invite=") + invite};

    const QString text = test::await(buildDiagnosticsReport(*controller), 30s);
    for (const QString& secret : {token, invite, seed, password, QStringLiteral("control-secret-77")})
        EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in\n" << text.toStdString();
    // An empty text would pass the checks above, so these two show that the report was still
    // written and that the masked port left its host readable.
    EXPECT_TRUE(text.contains(QStringLiteral("--- журнал ядра")));
    EXPECT_TRUE(text.contains(QStringLiteral("h.example:***")));
}

// The personal subscription link hands the subscription to whoever reads it, in whatever form a
// log or an error line echoes it.
TEST_F(ReportTest, HoldsNoSubscriptionLinkInAnyForm) {
    struct Case {
        const char* stored;
        QStringList echoes;
    };
    // Each row pairs a stored link with ways it can be echoed. A .json or .xray suffix goes after
    // the path, so in the second row it lands before ?id= and the stored link is no longer one
    // unbroken substring. Other echoes drop the host, percent-encode the link or also lower its
    // case. The second link is stored with spaces around it.
    const Case cases[] = {
        {"http://127.0.0.1:2096/sub/Zq7MARKx",
         {"GET http://127.0.0.1:2096/sub/Zq7MARKx.json", "fetch http://127.0.0.1:2096/sub/Zq7MARKx.xray",
          "link=http%3A%2F%2F127.0.0.1%3A2096%2Fsub%2FZq7MARKx",
          "link=http%3a%2f%2f127.0.0.1%3a2096%2fsub%2fzq7markx", "\"GET /sub/Zq7MARKx.json HTTP/1.1\" 200",
          "path=%2Fsub%2FZq7MARKx.json"}},
        {" http://127.0.0.1:2096/s?id=Zq7MARKx ",
         {"GET http://127.0.0.1:2096/s.json?id=Zq7MARKx", "stored  http://127.0.0.1:2096/s?id=Zq7MARKx",
          "\"GET /s.json?id=Zq7MARKx HTTP/1.1\"",
          "u=http%3A%2F%2F127.0.0.1%3A2096%2Fs.json%3Fid%3DZq7MARKx"}},
        {"http://127.0.0.1:2096/sub/Zq7MARKx.json",
         {"GET http://127.0.0.1:2096/sub/Zq7MARKx.json", "GET /sub/Zq7MARKx.json.xray"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        settings->set(keys::subUrl, QString::fromLatin1(c.stored));
        controller->mutableState().lastError =
            QStringLiteral("VPN http://127.0.0.1:2096: ") + c.echoes.first();
        engine->log = c.echoes;
        const QString text = test::await(buildDiagnosticsReport(*controller), 30s);
        // Ignoring case matters for the echo that is wholly in lower case: an exact search for
        // Zq7MARKx would miss zq7markx.
        EXPECT_FALSE(text.contains(QStringLiteral("Zq7MARKx"), Qt::CaseInsensitive)) << text.toStdString();
        // The backend's own address is no secret: it stays readable.
        EXPECT_TRUE(text.contains(QStringLiteral("ошибка: VPN http://127.0.0.1:2096: ")))
            << text.toStdString();
    }
}

} // namespace
