#include "engine/xray_runner.h"

#include "engine/core_engine.h"
#include "engine/vpn_controller.h"
#include "net/http_request.h"
#include "settings/settings_store.h"
#include "support/local_config.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/manual_clock.h"
#include "support/scripted_http_server.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

QByteArray readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

class XrayRunnerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        writeText(executable, "#!/bin/sh\n");
        QFile::setPermissions(executable, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString file(const char* name) const { return QDir(data.path()).filePath(name); }

    QTemporaryDir data;
    QTemporaryDir bin;
    QString executable = bin.filePath("torvex-xray");
    test::FakePlatform platform;
};

TEST_F(XrayRunnerFiles, KeepsTheFirstCdnOutboundAsItCame) {
    XrayRunner runner(platform, data.path(), executable);
    runner.saveCdnOutbound(ordered_json::parse(R"({"outbounds":[
        5, {"tag":"direct","protocol":"freedom"},
        {"protocol":"vless","tag":"cdn","settings":{"vnext":[{"port":443}]},"streamSettings":{"network":"ws"}},
        {"tag":"cdn","protocol":"second"}]})"));
    EXPECT_EQ(
        readText(file("cdn.json")),
        R"({"protocol":"vless","tag":"cdn","settings":{"vnext":[{"port":443}]},"streamSettings":{"network":"ws"}})");
}

TEST_F(XrayRunnerFiles, DocumentsWithoutACdnOutboundKeepTheOlderFile) {
    writeText(file("cdn.json"), R"({"tag":"cdn","protocol":"old"})");
    XrayRunner runner(platform, data.path(), executable);
    for (const char* document :
         {R"({"outbounds":[{"tag":"CDN"},{"tag":["cdn"]}]})", R"({"outbounds":{"tag":"cdn"}})", R"({})",
          R"([{"outbounds":[{"tag":"cdn"}]}])"}) {
        SCOPED_TRACE(document);
        runner.saveCdnOutbound(ordered_json::parse(document));
        EXPECT_EQ(readText(file("cdn.json")), R"({"tag":"cdn","protocol":"old"})");
    }
}

TEST_F(XrayRunnerFiles, PrepareWrapsTheOutboundInALocalSocksServer) {
    writeText(file("cdn.json"), R"({"tag":"cdn","protocol":"vless","settings":{}})");
    XrayRunner runner(platform, data.path(), executable);
    EXPECT_TRUE(runner.cdnAvailable());
    EXPECT_TRUE(test::await(runner.prepareCdn()));
    EXPECT_EQ(
        readText(file("cdn-shim.json")),
        R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":46807,"protocol":"socks",)"
        R"("settings":{"udp":false,"auth":"noauth"}}],"outbounds":[{"tag":"cdn","protocol":"vless","settings":{}}]})");
}

TEST_F(XrayRunnerFiles, PrepareIsFalseWhenTheTransportCannotRun) {
    struct Case {
        const char* name;
        QByteArray cdnJson; // empty: no file
        bool withExecutable;
    };
    const QList<Case> cases = {
        {"no executable", R"({"tag":"cdn"})", false},
        {"no cdn.json", {}, true},
        {"damaged cdn.json", R"({"tag":"cd)", true},
        {"cdn.json not an object", R"([{"tag":"cdn"}])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        if (!c.cdnJson.isEmpty())
            writeText(folder.filePath("cdn.json"), c.cdnJson);
        XrayRunner runner(platform, folder.path(), c.withExecutable ? executable : bin.filePath("absent"));
        EXPECT_FALSE(test::await(runner.prepareCdn()));
        EXPECT_FALSE(QFile::exists(folder.filePath("cdn-shim.json")));

        // Starting without a usable shim runs nothing, and still ends leftovers.
        platform.killed.clear();
        test::await(runner.startCdn());
        EXPECT_FALSE(runner.isRunning());
        EXPECT_EQ(platform.killed, QStringList{"torvex-xray"});
    }
}

TEST_F(XrayRunnerFiles, TheEngineRunsItOnTheWorkingDirectory) {
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    const std::unique_ptr<SettingsStore> settings =
        test::await(SettingsStore::load(platform.appDataDir(), &secrets));
    VpnController controller(*settings, platform, test::localConfig(), clock);
    controller.setTunnelEngine(std::make_unique<CoreEngine>(controller, bin.filePath("absent-core")));
    test::await(controller.initialize(false));

    platform.killed.clear();
    test::await(controller.engine().stopCdn());
    EXPECT_EQ(platform.killed, QStringList{"torvex-xray"});
}

// Processes whose command line names `needle`: the auxiliary cores started on this test's shim.
int processesNaming(const QString& needle) {
    int count = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        entry.toInt(&isPid);
        if (!isPid)
            continue;
        QByteArray cmdline = readText("/proc/" + entry + "/cmdline");
        cmdline.replace('\0', ' ');
        count += cmdline.contains(needle.toUtf8()) ? 1 : 0;
    }
    return count;
}

bool socksListens() {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, 46807);
    return socket.waitForConnected(200);
}

QCoro::Task<QByteArray> fetchThroughSocks(quint16 serverPort) {
    QNetworkAccessManager client;
    client.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 46807));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/hello").arg(serverPort));
    const HttpResponse response = co_await httpGet(client, url, HttpLimits{5s, 8s});
    co_return response.body;
}

TEST(XrayRunnerLive, CarriesSocksTrafficAndKeepsOneInstance) {
#ifndef XRAY_WRAPPER
    GTEST_SKIP() << "no auxiliary core wrapper in this build (v2ray missing)";
#else
    const QString wrapper = QStringLiteral(XRAY_WRAPPER);
    if (!QFileInfo::exists(wrapper))
        GTEST_SKIP() << "wrapper not built: " << wrapper.toStdString();
    ASSERT_FALSE(socksListens()) << "port 46807 is taken";
    test::ScriptedHttpServer server(
        [](const auto&, auto reply) { reply.send(200, "through cdn", "text/plain"); });

    QTemporaryDir data;
    test::FakePlatform platform;
    XrayRunner runner(platform, data.path(), wrapper, 1s);
    runner.saveCdnOutbound(
        ordered_json::parse(R"({"outbounds":[{"tag":"cdn","protocol":"freedom","settings":{}}]})"));
    ASSERT_TRUE(test::await(runner.prepareCdn()));
    const QString shim = QDir(data.path()).filePath("cdn-shim.json");

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        test::await(runner.startCdn());
        ASSERT_TRUE(runner.isRunning());
        ASSERT_TRUE(test::runUntil(socksListens, 10s)) << "the auxiliary core does not listen";
        EXPECT_EQ(test::await(fetchThroughSocks(server.port())), "through cdn");
        EXPECT_EQ(processesNaming(shim), 1);
    }

    test::await(runner.stopCdn());
    EXPECT_FALSE(runner.isRunning());
    EXPECT_EQ(processesNaming(shim), 0);
    EXPECT_FALSE(socksListens());
    EXPECT_EQ(platform.killed, QStringList({"torvex-xray", "torvex-xray", "torvex-xray"}));
#endif
}

} // namespace
