/*
 * Checks XrayRunner on two levels: shell scripts standing in for the core exercise file, log and
 * exit handling, while the live tests push real SOCKS5 traffic through a wrapper binary. The path
 * under test runs in order: saveCdnOutbound stores one outbound as cdn.json, prepareCdn wraps it
 * into cdn-shim.json, and startCdn and stopCdn control the process that reads that shim. Temporary
 * folders keep the files of each test apart, but the live tests share the fixed local port 46807,
 * so they first check that nothing listens there. Exits are noticed asynchronously, which is why
 * the tests wait for a condition after starting instead of checking at once.
 */
#include "engine/xray_runner.h"

#include "engine/core_engine.h"
#include "engine/vpn_controller.h"
#include "net/http_request.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_http_server.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// A file that cannot be opened reads as empty, so a missing file fails a text comparison instead
// of stopping the test. processesNaming depends on this when a process ends while it is being
// looked at.
QByteArray readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The assertion leaves only this helper, so the calling test carries on after a failed open.
// Opening for writing truncates the file but keeps its permission bits, so a script rewritten by a
// test stays executable.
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
    // Built from bin, so bin must be declared above it: members are initialised in declaration
    // order.
    QString executable = bin.filePath("torvex-xray");
    test::FakePlatform platform;
};

TEST_F(XrayRunnerFiles, KeepsTheFirstCdnOutboundAsItCame) {
    XrayRunner runner(platform, data.path(), executable);
    // The entries cover a non-object, another tag and two outbounds tagged "cdn", of which the
    // first must win. ordered_json keeps "protocol" ahead of "tag" as in the input, which the
    // exact text comparison below needs.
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
    // In turn: a tag in the wrong case and a tag that is an array, "outbounds" as an object, no
    // "outbounds" at all, and an array as the root. All four run against the same cdn.json, so a
    // single wrong match would overwrite the older outbound.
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
    // The outbound goes in unchanged as the only entry of "outbounds". The inbound listens on
    // loopback alone, on the port that the live tests connect to, and "udp":true is what the UDP
    // test relies on.
    EXPECT_EQ(
        readText(file("cdn-shim.json")),
        R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":46807,"protocol":"socks",)"
        R"("settings":{"udp":true,"auth":"noauth"}}],"outbounds":[{"tag":"cdn","protocol":"vless","settings":{}}]})");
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
        // A new folder for each case, so that the check for an absent cdn-shim.json cannot be
        // upset by an earlier case.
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
        // The list was cleared after prepareCdn, so this one entry comes from startCdn: it ends
        // leftovers by name even when it then has nothing to run.
        EXPECT_EQ(platform.killed, QStringList{"torvex-xray"});
    }
}

// A missing file gives false, so this also proves that the file exists. Only group and other bits
// are tested; the owner's bits may be anything.
bool ownerOnly(const QString& path) {
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    return QFileInfo::exists(path) && !(QFile::permissions(path) & others);
}

TEST_F(XrayRunnerFiles, ItsOutputAndAnExitNobodyAskedForGoToItsLog) {
    writeText(executable, "#!/bin/sh\necho 'Xray 26.7.28 started'\necho 'panic: boom' >&2\nexit 3\n");
    writeText(file("cdn.json"), R"({"tag":"cdn","protocol":"freedom"})");
    XrayRunner runner(platform, data.path(), executable, 1s);
    EXPECT_EQ(runner.logPath(), file("core/xray.log"));
    ASSERT_TRUE(test::await(runner.prepareCdn()));
    test::await(runner.startCdn());
    // The script ends by itself, and its exit reaches the runner some time after startCdn, hence
    // the wait.
    ASSERT_TRUE(test::runUntil([&] { return runner.exitedOnItsOwn(); }, 10s));
    EXPECT_FALSE(runner.isRunning());

    const QString log = QString::fromUtf8(readText(runner.logPath()));
    // Standard output and standard error land in one log, ahead of the exit note.
    EXPECT_TRUE(log.startsWith("Xray 26.7.28 started\npanic: boom\n")) << log.toStdString();
    EXPECT_TRUE(
        log.contains(" [torvex] the auxiliary core exited with code 3 while the CDN route was in use"))
        << log.toStdString();
    EXPECT_TRUE(ownerOnly(runner.logPath()));
    // The log holds three lines, the two from the script and the note, so a tail of two starts at
    // "panic: boom". A trailing newline in the tail would make split return a third, empty
    // element.
    const QStringList tail = runner.logTail(2).split('\n');
    ASSERT_EQ(tail.size(), 2);
    EXPECT_EQ(tail[0], "panic: boom");
    EXPECT_TRUE(tail[1].contains("exited with code 3"));

    // Started again, it is up again; a stop is no exit and leaves no note.
    writeText(executable, "#!/bin/sh\nexec sleep 30\n");
    test::await(runner.startCdn());
    EXPECT_TRUE(runner.isRunning());
    EXPECT_FALSE(runner.exitedOnItsOwn());
    test::await(runner.stopCdn());
    // Leaves time for a late exit notice to arrive; without the pause, a stop wrongly taken for an
    // exit could go unseen.
    test::runFor(200ms);
    EXPECT_FALSE(runner.exitedOnItsOwn());
    // Equality also shows that the second start appended to the log or left it alone, and did not
    // truncate it.
    EXPECT_EQ(QString::fromUtf8(readText(runner.logPath())), log);
}

TEST_F(XrayRunnerFiles, ItsLogIsRotatedBeforeItOutgrowsItsLimit) {
    // Each run writes 600 bytes and its exit note: with a 1000-byte limit every run starts a new file.
    writeText(executable, "#!/bin/sh\nhead -c 600 /dev/zero | tr '\\0' x\necho\nexit 1\n");
    writeText(file("cdn.json"), R"({"tag":"cdn","protocol":"freedom"})");
    // A log left readable by others is narrowed at the first write.
    ASSERT_TRUE(QDir().mkpath(file("core")));
    writeText(file("core/xray.log"), "older line\n");
    // Set explicitly, because the mode of a newly created file depends on the umask of whoever
    // runs the test.
    QFile::setPermissions(file("core/xray.log"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    XrayRunner runner(platform, data.path(), executable, 1s);
    runner.setLogLimit(1000);
    ASSERT_TRUE(test::await(runner.prepareCdn()));
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        test::await(runner.startCdn());
        ASSERT_TRUE(test::runUntil([&] { return runner.exitedOnItsOwn(); }, 10s));
        // Checked after every run, so a file begun by rotation has to be private too, not just the
        // one whose permissions were narrowed.
        EXPECT_TRUE(ownerOnly(runner.logPath()));
        EXPECT_LE(QFileInfo(runner.logPath()).size(), 1000);
    }
    // One run writes 600 bytes and a newline, so two runs would need at least 1202 bytes and
    // cannot share a file. After three runs the current log therefore holds the third and ".1" the
    // second; the "older line" text must have been pushed out, or one of the prefix checks would
    // fail.
    const QByteArray current = readText(runner.logPath());
    const QByteArray older = readText(runner.logPath() + ".1");
    EXPECT_TRUE(current.startsWith(QByteArray(600, 'x'))) << current.toStdString();
    EXPECT_TRUE(older.startsWith(QByteArray(600, 'x'))) << older.toStdString();
    EXPECT_LE(older.size(), 1000);
    EXPECT_TRUE(ownerOnly(runner.logPath() + ".1"));
}

TEST_F(XrayRunnerFiles, TheEngineRunsItOnTheWorkingDirectory) {
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    const std::unique_ptr<SettingsStore> settings =
        test::await(SettingsStore::load(platform.appDataDir(), &secrets));
    VpnController controller(*settings, platform, test::localConfig(), clock);
    controller.setTunnelEngine(std::make_unique<CoreEngine>(controller, bin.filePath("absent-core")));
    test::await(controller.initialize(false));

    // Drops whatever initialize ended, so that the list below shows the effect of stopCdn alone.
    platform.killed.clear();
    // Nothing was started here, yet stopping still ends leftover processes by name.
    test::await(controller.engine().stopCdn());
    EXPECT_EQ(platform.killed, QStringList{"torvex-xray"});
}

// Processes whose command line names `needle`: the auxiliary cores started on this test's shim.
int processesNaming(const QString& needle) {
    int count = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        // Entries of /proc that are not numbers, such as "self", are no processes of their own and
        // are skipped.
        entry.toInt(&isPid);
        if (!isPid)
            continue;
        // A process that ended since the listing reads as empty and is not counted.
        QByteArray cmdline = readText("/proc/" + entry + "/cmdline");
        // The kernel separates arguments with NUL bytes; as spaces they make one readable line to
        // search.
        cmdline.replace('\0', ' ');
        count += cmdline.contains(needle.toUtf8()) ? 1 : 0;
    }
    return count;
}

// True for whatever accepts a connection on the port, not just the core under test, so the live
// tests assert that it is false before they start anything. The wait blocks for at most 200 ms.
bool socksListens() {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, 46807);
    return socket.waitForConnected(200);
}

QCoro::Task<QByteArray> fetchThroughSocks(quint16 serverPort) {
    // A local of the coroutine, so it lives until the awaited request has finished. The proxy is
    // set on this client only and leaves other connections alone.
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
    // The macro only fixes the path at build time; the file itself may still be absent, which
    // skips the test instead of failing it.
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

    // The second round starts again without a stop in between, so startCdn has to replace the
    // running core, not add another.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        test::await(runner.startCdn());
        ASSERT_TRUE(runner.isRunning());
        ASSERT_TRUE(test::runUntil(socksListens, 10s)) << "the auxiliary core does not listen";
        EXPECT_EQ(test::await(fetchThroughSocks(server.port())), "through cdn");
        // The shim path lies in this test's own temporary folder, so cores started by others are
        // not counted.
        EXPECT_EQ(processesNaming(shim), 1);
    }

    test::await(runner.stopCdn());
    EXPECT_FALSE(runner.isRunning());
    // Checked with no wait, so stopCdn may complete only once the process is gone and its port is
    // closed.
    EXPECT_EQ(processesNaming(shim), 0);
    EXPECT_FALSE(socksListens());
    // One entry for each of the two starts and one for the stop.
    EXPECT_EQ(platform.killed, QStringList({"torvex-xray", "torvex-xray", "torvex-xray"}));
#endif
}

// A datagram through the SOCKS5 inbound's UDP ASSOCIATE to `target` on 127.0.0.1: what came back,
// or why nothing did ("refused <code>" when the inbound turns the associate down).
QByteArray udpThroughSocks(quint16 target) {
    // Has to stay open until the answer is in: a SOCKS5 UDP association ends with the TCP
    // connection that asked for it.
    QTcpSocket control;
    control.connectToHost(QHostAddress::LocalHost, 46807);
    if (!test::runUntil([&] { return control.state() == QAbstractSocket::ConnectedState; }, 3s))
        return "no connection";
    // The length is given because the bytes contain a NUL, at which a plain C string would end.
    control.write(QByteArray("\x05\x01\x00", 3));
    if (!test::runUntil([&] { return control.bytesAvailable() >= 2; }, 3s))
        return "no greeting";
    control.read(2);
    control.write(QByteArray("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    if (!test::runUntil([&] { return control.bytesAvailable() >= 2; }, 3s))
        return "no reply";
    // Peeking leaves the two bytes in the buffer for the full read below. Looking at the status
    // before waiting for ten bytes lets a short refusal be reported as a refusal, not as a short
    // reply.
    if (const char status = control.peek(2).at(1); status != 0)
        return "refused " + QByteArray::number(int(uchar(status)));
    if (!test::runUntil([&] { return control.bytesAvailable() >= 10; }, 3s))
        return "short reply";
    const QByteArray reply = control.read(10);
    // The port comes high byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080. Without the uchar
    // casts, a byte above 0x7F could turn negative where char is signed and spoil the result.
    const quint16 relayPort = quint16(uchar(reply.at(8)) << 8 | uchar(reply.at(9)));

    QUdpSocket udp;
    udp.bind(QHostAddress::LocalHost, 0);
    QByteArray datagram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    datagram.append(char(target >> 8)).append(char(target & 0xff)).append("ping");
    udp.writeDatagram(datagram, QHostAddress::LocalHost, relayPort);
    if (!test::runUntil([&] { return udp.hasPendingDatagrams(); }, 5s))
        return "no answer";
    // The answer carries the same ten-byte header, which is cut off to leave the payload.
    return udp.receiveDatagram().data().mid(10);
}

TEST(XrayRunnerLive, CarriesUdpOverItsSocksInbound) {
#ifndef XRAY_WRAPPER
    GTEST_SKIP() << "no auxiliary core wrapper in this build (v2ray missing)";
#else
    const QString wrapper = QStringLiteral(XRAY_WRAPPER);
    if (!QFileInfo::exists(wrapper))
        GTEST_SKIP() << "wrapper not built: " << wrapper.toStdString();
    ASSERT_FALSE(socksListens()) << "port 46807 is taken";
    QUdpSocket echo;
    ASSERT_TRUE(echo.bind(QHostAddress::LocalHost, 0));
    QObject::connect(&echo, &QUdpSocket::readyRead, [&echo] {
        // Drains the queue, since readyRead is not emitted again while an earlier datagram is
        // still unread.
        while (echo.hasPendingDatagrams()) {
            const QNetworkDatagram in = echo.receiveDatagram();
            // The reply goes back to the sender's address and port, here the core's. The prefix
            // proves that the data reached this socket and was not merely reflected on the way.
            echo.writeDatagram(in.makeReply("echo:" + in.data()));
        }
    });

    QTemporaryDir data;
    test::FakePlatform platform;
    XrayRunner runner(platform, data.path(), wrapper, 1s);
    runner.saveCdnOutbound(
        ordered_json::parse(R"({"outbounds":[{"tag":"cdn","protocol":"freedom","settings":{}}]})"));
    ASSERT_TRUE(test::await(runner.prepareCdn()));
    test::await(runner.startCdn());
    ASSERT_TRUE(test::runUntil(socksListens, 10s)) << "the auxiliary core does not listen";
    EXPECT_EQ(udpThroughSocks(echo.localPort()), "echo:ping");
    test::await(runner.stopCdn());
#endif
}

// Fields Debian's v2ray still runs with and current Xray refuses at start (infra/conf): the stand-in
// refuses them with Xray's words and code, and the runner keeps them in its log.
TEST(XrayRunnerLive, RefusesWhatCurrentXrayRefuses) {
#ifndef XRAY_WRAPPER
    GTEST_SKIP() << "no auxiliary core wrapper in this build (v2ray missing)";
#else
    const QString wrapper = QStringLiteral(XRAY_WRAPPER);
    if (!QFileInfo::exists(wrapper))
        GTEST_SKIP() << "wrapper not built: " << wrapper.toStdString();
    ASSERT_FALSE(socksListens()) << "port 46807 is taken";
    const std::string user = R"({"id":"3f7e2d10-6b5a-4c8e-9d21-7e0f5a6b8c34","encryption":"none"})";
    // Builds a whole document around one user and one stream object, so that each case differs
    // from a plain VLESS outbound only in the part being refused.
    const auto vless = [](const std::string& userJson, const std::string& stream) {
        return R"({"outbounds":[{"tag":"cdn","protocol":"vless","settings":{"vnext":[{"address":)"
               R"("cdn.example","port":443,"users":[)" +
               userJson + "]}]},\"streamSettings\":" + stream + "}]}";
    };
    struct Case {
        const char* name;
        std::string document;
        const char* says;
    };
    const Case cases[] = {
        {"allowInsecure",
         vless(
             user,
             R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.example","allowInsecure":true}})"),
         R"(infra/conf: Failed to build TLS config. > common/errors: The feature "allowInsecure" has been removed)"},
        {"h2", vless(user, R"({"network":"h2","security":"tls"})"),
         "failed to build stream settings for outbound detour > common/errors: The feature HTTP transport "
         "(without header padding, etc.) has been removed"},
        {"quic", vless(user, R"({"network":"quic"})"),
         "common/errors: The feature QUIC transport (without web service, etc.) has been removed"},
        {"no encryption",
         vless(R"({"id":"3f7e2d10-6b5a-4c8e-9d21-7e0f5a6b8c34"})", R"({"network":"ws","security":"tls"})"),
         R"(failed to build outbound handler for protocol vless > infra/conf: VLESS users: please add/set "encryption":"none" for every user)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case also means a new log, so a message left by one case cannot
        // satisfy the next.
        QTemporaryDir data;
        test::FakePlatform platform;
        XrayRunner runner(platform, data.path(), wrapper, 1s);
        runner.saveCdnOutbound(ordered_json::parse(c.document));
        // Succeeds for every case: prepareCdn does not judge the transport settings, so the
        // refusal comes from the core when it starts.
        ASSERT_TRUE(test::await(runner.prepareCdn()));
        test::await(runner.startCdn());
        ASSERT_TRUE(test::runUntil([&] { return runner.exitedOnItsOwn(); }, 10s));
        const QString log = runner.logTail(30);
        // The path in the message shows that the core was given the shim, not cdn.json.
        EXPECT_TRUE(log.contains("Failed to start: main: failed to load config files: [" +
                                 QDir(data.path()).filePath("cdn-shim.json") +
                                 "] > infra/conf: failed to build outbound config with tag cdn > "))
            << log.toStdString();
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.says))) << log.toStdString();
        EXPECT_TRUE(log.contains("exited with code 23")) << log.toStdString();
        EXPECT_FALSE(socksListens());
    }
#endif
}

} // namespace
