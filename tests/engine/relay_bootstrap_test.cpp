/*
 * Checks the short-lived bootstrap core, which opens five local proxy ports so that a backend
 * request can be tried over five tunnels at once, and the exit-country look-up. runBootstrap
 * writes bootstrapDocument to disk, starts the core, calls the given attempt once per port, takes
 * the first answer and stops the core before it returns. Runs queue behind one another, and the
 * main core's start waits for a run in progress, so several tests watch port 46809 to see whether
 * a core is up. Tests that need a working tunnel are skipped without the devcore binary.
 */
#include "engine/relay_bootstrap.h"

#include "common/wait_until.h"
#include "engine/core_process.h"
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
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

namespace {

// A file that can't be opened reads as empty, so a missing config shows up as a failed comparison.
QByteArray readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes a real connection and blocks for at most 300 ms. On the local host a closed port refuses
// at once, so a negative answer is normally quick.
bool portListens(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(300);
}

// The document is compared byte for byte, so reordered keys or added spaces fail the test as well
// as wrong values.
TEST(RelayBootstrapDocument, IsCompactWithKeysInOrder) {
    BuildConfig config;
    config.vpnServerAddress = "198.51.100.1";
    config.relay.userId = "user-1";
    config.relay.directNameA = "a.example";
    config.relay.directNameB = "b.example";
    config.relay.directPublicKey = "DKEY";
    config.relay.directShortId = "d1";
    config.relay.serviceName = "svc";
    // The relays differ only in their server name, which shows that each outbound takes the name
    // of its own entry.
    for (const char* name : {"r0.example", "r1.example", "r2.example"})
        config.relay.relays.append(RelayEntry{"198.51.100.2", 443, "RKEY", "r1", name});

    // Builds the TLS block common to the five outbounds. It closes the reality and tls objects but
    // not the outbound, so the callers add the last brace or, for grpc, the transport first.
    const auto tls = [](const QByteArray& name, const QByteArray& key, const QByteArray& sid) {
        return R"({"enabled":true,"server_name":")" + name +
               R"(","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":")" +
               key + R"(","short_id":")" + sid + R"("}})";
    };
    QByteArray expected = R"({"log":{"level":"warn"},"inbounds":[)"
                          R"({"type":"mixed","tag":"b-reality","listen":"127.0.0.1","listen_port":46809},)"
                          R"({"type":"mixed","tag":"b-grpc","listen":"127.0.0.1","listen_port":46810},)"
                          R"({"type":"mixed","tag":"b-relay0","listen":"127.0.0.1","listen_port":46811},)"
                          R"({"type":"mixed","tag":"b-relay1","listen":"127.0.0.1","listen_port":46812},)"
                          R"({"type":"mixed","tag":"b-relay2","listen":"127.0.0.1","listen_port":46813}],)"
                          R"("outbounds":[)";
    expected +=
        R"({"type":"vless","tag":"reality","server":"198.51.100.1","server_port":443,"uuid":"user-1",)"
        R"("flow":"xtls-rprx-vision","tls":)" +
        tls("a.example", "DKEY", "d1") + "},";
    // The grpc outbound has its own port and a transport but no flow, unlike the other four.
    expected +=
        R"({"type":"vless","tag":"grpc","server":"198.51.100.1","server_port":2053,"uuid":"user-1","tls":)" +
        tls("b.example", "DKEY", "d1") + R"(,"transport":{"type":"grpc","service_name":"svc"}},)";
    for (int i = 0; i < 3; ++i) {
        const QByteArray n = QByteArray::number(i);
        expected +=
            R"({"type":"vless","tag":"relay)" + n +
            R"(","server":"198.51.100.2","server_port":443,"uuid":"user-1","flow":"xtls-rprx-vision","tls":)" +
            tls("r" + n + ".example", "RKEY", "r1") + "}" + (i < 2 ? "," : "");
    }
    // b-reality has no rule of its own: its traffic matches none of the four and falls through to
    // the final outbound, reality.
    expected +=
        R"(],"route":{"rules":[{"inbound":["b-grpc"],"outbound":"grpc"},)"
        R"({"inbound":["b-relay0"],"outbound":"relay0"},{"inbound":["b-relay1"],"outbound":"relay1"},)"
        R"({"inbound":["b-relay2"],"outbound":"relay2"}],"final":"reality"}})";

    EXPECT_EQ(bootstrapDocument(config).toStdString(), expected.toStdString());
}

class RelayBootstrapTest : public ::testing::Test {
protected:
    // Without DEVCORE_BINARY the executable path keeps its default, and haveDevcore decides by
    // whether a file exists there.
    void SetUp() override {
        setup.appSupportDir = dir.filePath("support");
        setup.config = test::localConfig();
#ifdef DEVCORE_BINARY
        setup.coreExecutable = QStringLiteral(DEVCORE_BINARY);
#endif
    }

    // With executable set to false the file exists but can't be started, a different failure from
    // a missing file.
    QString script(const QString& name, const QByteArray& body, bool executable = true) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable)
            permissions |= QFile::ExeOwner;
        QFile::setPermissions(path, permissions);
        return path;
    }

    bool haveDevcore() const {
        return QFileInfo::exists(setup.coreExecutable);
    }

    QTemporaryDir dir;
    BootstrapSetup setup;
    QStringList sink;
};

// An attempt that fetches `path` from the local server through the bootstrap proxy on its port.
BootstrapAttempt<QByteArray> fetchThroughTunnel(quint16 serverPort,
                                                std::function<QByteArray(quint16)> pathFor) {
    // The coroutine reads its captures through the closure and holds no copies of its own, so the
    // attempt has to outlive the tasks it has started.
    return [serverPort, pathFor](quint16 port) -> QCoro::Task<std::optional<QByteArray>> {
        const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient(port);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(serverPort) +
                       QString::fromLatin1(pathFor(port)));
        const HttpResponse response = co_await httpGet(*client, url, HttpLimits{8s, 15s});
        // Any other status counts as no answer, which leaves the decision to the remaining ports.
        if (response.status != 200)
            co_return std::nullopt;
        co_return std::optional<QByteArray>(response.body);
    };
}

TEST_F(RelayBootstrapTest, FirstAnswerEndsTheRunAndStopsTheCore) {
    if (!haveDevcore())
        GTEST_SKIP() << "devcore is not built";
    // The relay entry 2 answers at once; the other four ports wait on a request that never ends.
    test::ScriptedHttpServer server([](const auto& request, auto reply) {
        if (request.path() == "/fast")
            reply.send(200, "from relay2", "text/plain");
    });
    // 46813 is the inbound routed to relay2. The port alone picks the path, so the text of the
    // answer also proves which attempt won.
    const auto attempt = fetchThroughTunnel(server.port(), [](quint16 port) {
        return port == 46813 ? QByteArray("/fast") : QByteArray("/slow");
    });

    QElapsedTimer elapsed;
    elapsed.start();
    const std::optional<QByteArray> result = test::await(runBootstrap(attempt, sink, setup), 20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "from relay2");
    EXPECT_LT(elapsed.elapsed(), 12000); // not the 15 s of the requests that never end
    // Lines go to the sink when a run fails; a successful one adds nothing.
    EXPECT_TRUE(sink.isEmpty()) << sink.join('\n').toStdString();
    EXPECT_FALSE(portListens(46809)) << "the bootstrap core still runs";
    // The config file stays on disk after the run and holds exactly the generated document.
    EXPECT_EQ(readText(setup.appSupportDir + "/bootstrap/config.json"), bootstrapDocument(setup.config));
}

TEST_F(RelayBootstrapTest, WithoutAnAnswerTheCoreLogGoesToTheSink) {
    if (!haveDevcore())
        GTEST_SKIP() << "devcore is not built";
    // The wrapper prints one log line and then becomes devcore through exec, so stopping the
    // started process stops the real core. The script has to be built before coreExecutable is
    // changed, or it would contain its own path and start itself.
    const QString core = script("noisy-core", "echo 'WARN relay handshake refused'\nexec '" +
                                                  setup.coreExecutable.toUtf8() + "' \"$@\"");
    setup.coreExecutable = core;
    auto ports = std::make_shared<QList<quint16>>();
    const BootstrapAttempt<QByteArray> attempt =
        [ports](quint16 port) -> QCoro::Task<std::optional<QByteArray>> {
        ports->append(port);
        co_await QCoro::sleepFor(50ms);
        if (port == 46810)
            throw std::runtime_error("attempt failed"); // counts as none
        co_return std::nullopt;
    };

    const std::optional<QByteArray> result = test::await(runBootstrap(attempt, sink, setup), 12s);
    EXPECT_FALSE(result);
    // The attempts run side by side, so the order in which they record their ports is not part of
    // the contract; only the set of five is.
    std::sort(ports->begin(), ports->end());
    EXPECT_EQ(*ports, kBootstrapPorts);
    // Five attempts without an answer, one of them ending in an exception, still give a single
    // line.
    ASSERT_EQ(sink.size(), 1) << sink.join('\n').toStdString();
    EXPECT_TRUE(sink[0].startsWith("лог туннеля: WARN relay handshake refused")) << sink[0].toStdString();
    EXPECT_FALSE(portListens(46809));
}

TEST_F(RelayBootstrapTest, CoreFailuresBecomeOneLineWithoutTheFullWait) {
    // The expected line holds the last 400 characters of the log: 396 x's and END1. END1 lies
    // beyond the 4000th character, so it would be missing if the chunk were cut there, and LATER
    // would end the line if the log went on growing.
    QFile big(dir.filePath("big.txt"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(4996, 'x') + "END1"); // 5000 characters, written in one piece
    big.close();

    struct Case {
        const char* name;
        QString core;
        QString expected; // the whole line, or its start when `prefixOnly`
        bool prefixOnly = false;
    };
    const QString absent = dir.filePath("absent-core");
    // The core's output counts from either stream: the bad config writes to the error output, the
    // long log to the standard output. For the file that can't be executed only the beginning is
    // compared, so the system's wording of the failure doesn't matter.
    const QList<Case> cases = {
        {"missing", absent, "туннель: нет ядра (" + QDir::toNativeSeparators(absent) + ")"},
        {"not executable", script("plain-file", "exit 0", false), "туннель: ядро не запускается: ", true},
        {"exits with code 1", script("bad-config", "echo 'FATAL decode config: unknown field' >&2\nexit 1"),
         "туннель: ядро не поднялось (код 1) FATAL decode config: unknown field"},
        // The chunk that crosses 4000 characters stays whole; what comes after it is dropped.
        {"long log",
         script("long-log", "cat '" + big.fileName().toUtf8() + "'\nsleep 0.3\necho LATER\nexit 3"),
         "туннель: ядро не поднялось (код 3) " + QString(396, QLatin1Char('x')) + "END1"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        setup.coreExecutable = c.core;
        auto attempts = std::make_shared<int>(0);
        const BootstrapAttempt<QByteArray> attempt =
            [attempts](quint16) -> QCoro::Task<std::optional<QByteArray>> {
            ++*attempts;
            co_return std::nullopt;
        };
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_FALSE(test::await(runBootstrap(attempt, sink, setup), 12s));
        EXPECT_LT(elapsed.elapsed(), 6000); // an ended core is not waited for like a silent one (8 s)
        // Attempts begin only once the core is up, so none may have been made here.
        EXPECT_EQ(*attempts, 0);
        ASSERT_EQ(sink.size(), 1) << sink.join('\n').toStdString();
        if (c.prefixOnly)
            EXPECT_TRUE(sink[0].startsWith(c.expected)) << sink[0].toStdString();
        else
            EXPECT_EQ(sink[0].toStdString(), c.expected.toStdString());
    }
}

// The main core's start kills leftovers of the core's file name; a bootstrap core that a backend
// request is using at that moment is no leftover: the kill waits until the run has ended.
TEST_F(RelayBootstrapTest, MainCoreStartDoesNotKillABootstrapCoreInUse) {
    if (!haveDevcore())
        GTEST_SKIP() << "devcore is not built";
    // Notes with each kill whether the bootstrap core was still listening at that moment, which
    // the bare list of names could not show.
    struct RecordingPlatform : test::FakePlatform {
        QCoro::Task<> killProcesses(const QString& name) override {
            killed << name + (portListens(46809) ? ":bootstrap up" : ":bootstrap down");
            co_return;
        }
    } platform;
    auto release = std::make_shared<bool>(false);
    const BootstrapAttempt<QString> attempt = [release](quint16 port) -> QCoro::Task<std::optional<QString>> {
        const bool* released = release.get(); // a closure without owners: GCC 12 may destroy it twice
        co_await waitUntil([released] { return *released; });
        if (port != 46809)
            co_return std::nullopt;
        co_return std::optional<QString>(QStringLiteral("answer"));
    };
    std::optional<QString> result;
    bool runDone = false;
    // The closure is a temporary that dies at the end of this statement while the coroutine runs
    // on. It therefore captures nothing: parameters are copied into the coroutine's frame, and the
    // pointers lead to locals of the test.
    [](BootstrapAttempt<QString> attempt, QStringList* sink, BootstrapSetup setup,
       std::optional<QString>* result, bool* done) -> QCoro::Task<> {
        *result = co_await runBootstrap(attempt, *sink, setup);
        *done = true;
    }(attempt, &sink, setup, &result, &runDone);
    // The main core may start only after the bootstrap core is up; otherwise there would be
    // nothing for the kill to wait for.
    ASSERT_TRUE(test::runUntil([] { return portListens(46809); }, 10s));

    QDir().mkpath(dir.filePath("work"));
    // The script carries the name torvex-core because the kill goes by file name. With exec the
    // sleep replaces the shell, so stop() reaches it directly.
    CoreProcess main(platform, script("torvex-core", "exec sleep 30"), 500ms);
    bool started = false;
    [](CoreProcess* main, QString config, bool* started) -> QCoro::Task<> {
        co_await main->start(config);
        *started = true;
    }(&main, dir.filePath("work/config.json"), &started);
    // Time enough for a start that does not wait to show itself, either by a recorded kill or by a
    // running child.
    test::runFor(300ms);
    EXPECT_TRUE(platform.killed.isEmpty());
    EXPECT_FALSE(started);

    *release = true;
    // The flag lets the attempt on 46809 answer. The run then stops its core and ends, and only
    // after that may the kill and the start go ahead.
    ASSERT_TRUE(test::runUntil([&] { return runDone && started; }, 15s));
    EXPECT_EQ(result, "answer");
    EXPECT_EQ(platform.killed, QStringList{"torvex-core:bootstrap down"});
    test::await(main.stop());
}

TEST_F(RelayBootstrapTest, SecondRunBeginsAfterTheFirstHasStoppedItsCore) {
    if (!haveDevcore())
        GTEST_SKIP() << "devcore is not built";
    auto events = std::make_shared<QStringList>();
    const auto attemptFor = [events](QString name,
                                     std::chrono::milliseconds delay) -> BootstrapAttempt<QString> {
        return [events, name, delay](quint16 port) -> QCoro::Task<std::optional<QString>> {
            events->append(name + ":attempt");
            co_await QCoro::sleepFor(delay);
            if (port != 46809)
                co_return std::nullopt;
            co_return std::optional<QString>(name);
        };
    };
    QStringList otherSink;
    std::optional<QString> first;
    std::optional<QString> second;
    bool firstDone = false;
    bool secondDone = false;
    // Unlike a closure called on the spot, these two are named and live until the test ends, so
    // their captured references stay valid across each co_await.
    auto runFirst = [&]() -> QCoro::Task<> {
        first = co_await runBootstrap(attemptFor("first", 400ms), sink, setup);
        // Recorded as soon as the run returns, so "core down" means the core was stopped before
        // the result was handed over, not some time later.
        events->append(QStringLiteral("first:done:") + (portListens(46809) ? "core up" : "core down"));
        firstDone = true;
    };
    auto runSecond = [&]() -> QCoro::Task<> {
        second = co_await runBootstrap(attemptFor("second", 0ms), otherSink, setup);
        secondDone = true;
    };
    // Both runs are begun before the event loop turns again, so the second finds the first in
    // progress and has to queue.
    auto a = runFirst();
    auto b = runSecond();
    ASSERT_TRUE(test::runUntil([&] { return firstDone && secondDone; }, 20s));

    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "second");
    // All five attempts of a run are begun even when, as in the second run with its delay of 0,
    // the first port answers at once. No second attempt may appear before the first run is done.
    QStringList expected;
    for (int i = 0; i < 5; ++i)
        expected << "first:attempt";
    expected << "first:done:core down";
    for (int i = 0; i < 5; ++i)
        expected << "second:attempt";
    EXPECT_EQ(*events, expected);
    EXPECT_TRUE(sink.isEmpty());
    EXPECT_TRUE(otherSink.isEmpty());
}

// The user gave up on what the runs were for (a disconnect during a connect): a run waiting in the
// queue leaves it at once, a run whose tries hang stops its core at once, and the run behind them
// starts right away instead of after the hanging requests' own 15 s.
TEST_F(RelayBootstrapTest, CancelledRunsLeaveTheQueueAndStopTheirCoreAtOnce) {
    if (!haveDevcore())
        GTEST_SKIP() << "devcore is not built";
    int slowRequests = 0;
    test::ScriptedHttpServer server([&](const auto& request, auto reply) {
        if (request.path() == "/fast")
            reply.send(200, "answer", "text/plain");
        else
            ++slowRequests; // never answered
    });
    // The same token goes to the request and to runBootstrap, so one cancel reaches the open
    // requests as well as the run, whether it is queued or under way.
    const auto fetch = [&server](QByteArray path, CancelToken cancel) -> BootstrapAttempt<QByteArray> {
        const quint16 serverPort = server.port();
        return [serverPort, path, cancel](quint16 port) -> QCoro::Task<std::optional<QByteArray>> {
            const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient(port);
            const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(serverPort) + QString::fromLatin1(path));
            const HttpResponse response = co_await httpGet(*client, url, HttpLimits{8s, 15s}, {}, cancel);
            co_return std::optional<QByteArray>(response.body);
        };
    };
    struct Run {
        CancelToken cancel = std::make_shared<Cancellation>();
        QStringList sink;
        std::optional<QByteArray> result;
        bool done = false;
        qint64 endedAt = 0;
    };
    // Each run has its own token, sink and result, so cancelling one can be seen to leave the
    // others alone. They are declared ahead of the coroutines that hold references to them.
    Run hanging, queued, next;
    QElapsedTimer clock;
    clock.start();
    const auto start = [&](Run& run, QByteArray path) -> QCoro::Task<> {
        run.result = co_await runBootstrap(fetch(path, run.cancel), run.sink, setup, run.cancel);
        run.done = true;
        run.endedAt = clock.elapsed();
    };
    auto a = start(hanging, "/slow");
    auto b = start(queued, "/fast");
    auto c = start(next, "/fast");
    // Five slow requests mean that the first run has all its tries hanging. The other two ask for
    // /fast and are still in the queue, so they add nothing to the count.
    ASSERT_TRUE(test::runUntil([&] { return slowRequests == 5; }, 15s));

    queued.cancel->cancel();
    // The hanging run still holds the core here, so finishing within 2 s is possible only by
    // leaving the queue. A cancelled run also reports no line.
    ASSERT_TRUE(test::runUntil([&] { return queued.done; }, 2s));
    EXPECT_FALSE(queued.result);
    EXPECT_TRUE(queued.sink.isEmpty()) << queued.sink.join('\n').toStdString();
    EXPECT_FALSE(hanging.done);

    // The time is taken just before the cancel, so the wait for the queued run above is not
    // counted.
    const qint64 cancelledAt = clock.elapsed();
    hanging.cancel->cancel();
    ASSERT_TRUE(test::runUntil([&] { return hanging.done && next.done; }, 10s));
    EXPECT_FALSE(hanging.result);
    EXPECT_LT(hanging.endedAt - cancelledAt, 3500); // the core's stop, not the requests' limit
    EXPECT_EQ(next.result, "answer");
    // Both times are whole milliseconds of one clock, so equal values are allowed.
    EXPECT_LE(hanging.endedAt, next.endedAt);
    EXPECT_FALSE(portListens(46809)) << "a bootstrap core still runs";
}

// The exit-country look-up against a local stand-in of the geolocation service.
class ExitCountryTest : public ::testing::Test {
protected:
    void SetUp() override { settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets)); }

    // Fills the state with a country before the look-up, so that a kept value, a replaced one and
    // a cleared one can be told apart. Writing through mutableState does not call the listener,
    // and notified therefore counts only what the look-up reports. The short limits end a silent
    // server after 700 ms.
    void makeController(const QString& geoLookupUrl) {
        BuildConfig config = test::localConfig();
        config.geoLookupUrl = geoLookupUrl;
        Timings timings;
        timings.geoConnectLimit = 500ms;
        timings.geoTotalLimit = 700ms;
        controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
        controller->addListener([this] { ++notified; });
        controller->mutableState().exitCountry = QStringLiteral("Германия");
        controller->mutableState().exitCountryCode = QStringLiteral("DE");
    }

    // The controller is declared after the platform, clock and settings it is given, so it is
    // destroyed before them.
    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    int notified = 0;
};

TEST_F(ExitCountryTest, StoresTheAnswerDecodedByItsCharset) {
    QStringEncoder cp1251("windows-1251");
    if (!cp1251.isValid())
        GTEST_SKIP() << "no windows-1251 codec in this Qt";
    // In windows-1251 each Cyrillic letter is one byte, and this sequence is not valid UTF-8. The
    // right name can only come out if the charset of the Content-Type header is used.
    const QByteArray body =
        cp1251.encode(QStringLiteral(R"({"query":"203.0.113.9","country":"Финляндия","countryCode":"FI"})"));
    test::ScriptedHttpServer server(
        [&](const auto&, auto reply) { reply.send(200, body, "text/plain; charset=windows-1251"); });
    makeController(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));

    test::await(checkExitCountry(*controller));
    ASSERT_EQ(server.requests.size(), 1);
    // The look-up adds its own path and query to the configured address, which here is just the
    // host and port.
    EXPECT_EQ(server.requests[0].target, "/json?fields=query,country,countryCode&lang=ru");
    EXPECT_EQ(controller->state().exitCountry.value_or(""), "Финляндия");
    EXPECT_EQ(controller->state().exitCountryCode.value_or(""), "FI");
    // Country and code change together, and listeners are told once for both.
    EXPECT_EQ(notified, 1);
}

TEST_F(ExitCountryTest, FieldsThatAreNotTextBecomeNone) {
    test::ScriptedHttpServer server([](const auto&, auto reply) {
        // Neither null nor 7 is a string, so both old values are cleared. The "fail" status does
        // not count as a failed look-up: the body is a JSON object, so its fields are taken and
        // the listener is called.
        reply.send(200, R"({"status":"fail","country":null,"countryCode":7})", "application/json");
    });
    makeController(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));

    test::await(checkExitCountry(*controller));
    EXPECT_FALSE(controller->state().exitCountry);
    EXPECT_FALSE(controller->state().exitCountryCode);
    EXPECT_EQ(notified, 1);
}

TEST_F(ExitCountryTest, FailuresKeepWhatWasShown) {
    // The inner block closes the listener again, which leaves a port number where a connection is
    // refused.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    struct Case {
        const char* name;
        std::function<void(const test::ScriptedHttpServer::Request&, test::ScriptedHttpServer::Reply)>
            handler;
        bool refused = false;
    };
    // Four ways to get no usable object: a body that isn't JSON, JSON that is an array, no reply
    // until the time limit, and a refused connection. The last one still creates a server, but the
    // address then points to closedPort.
    const QList<Case> cases = {
        {"not JSON",
         [](const auto&, auto reply) {
             reply.send(200, "<html>busy</html>", "text/html");
         }},
        {"not an object",
         [](const auto&, auto reply) {
             reply.send(200, R"(["NL"])", "application/json");
         }},
        {"silent server",
         [](const auto&, auto) {
         }},
        {"nobody listens", [](const auto&, auto) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notified = 0;
        test::ScriptedHttpServer server(c.handler);
        // Builds a new controller for each case with Germany filled in again, so no case depends
        // on what the one before it left.
        makeController(QStringLiteral("http://127.0.0.1:%1").arg(c.refused ? closedPort : server.port()));

        test::await(checkExitCountry(*controller), 20s);
        EXPECT_EQ(controller->state().exitCountry.value_or(""), "Германия");
        EXPECT_EQ(controller->state().exitCountryCode.value_or(""), "DE");
        // Nothing changed, so listeners must not be called either.
        EXPECT_EQ(notified, 0);
    }
}

} // namespace
