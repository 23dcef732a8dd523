/*
 * Drives a CoreEngine owned by a real VpnController against a fake platform, secret store, clock
 * and account link, and checks what a start leaves behind: files, child processes, controller
 * state and the text shown to the user. A test usually signs in and stores a subscription first
 * and then calls makeController, because building the controller also initializes it. Many cases
 * launch a shell script that does not answer on the control API, so the start fails after writing
 * its files and the test inspects those. The cases under DEVCORE_BINARY launch a real executable
 * instead and mostly follow connect through to a connected tunnel.
 */
#include "engine/core_engine.h"

#include "common/build_config.h"
#include "common/user_error.h"
#include "engine/cdn_runner.h"
#include "engine/control_api_client.h"
#include "engine/core_process.h"
#include "engine/subscription_store.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/child_processes.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_http_server.h"
#include "support/scripted_services.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// Three servers, which the engine turns into three protocol entries in the controller's state. The
// addresses come from a block reserved for documentation, so they name no real host.
const char* kSubscription = R"({"outbounds":[
  {"type":"vless","tag":"Reality","server":"203.0.113.5","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
  {"type":"hysteria2","tag":"Hysteria2","server":"203.0.113.5","server_port":8443,"password":"p",
   "tls":{"enabled":true,"server_name":"h2.example"}},
  {"type":"vless","tag":"Relay-Moscow","server":"203.0.113.7","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"}]})";

// Creates missing parent folders first, since tests write below core and rules before a run has
// made them. A failed assertion here returns from this helper alone: it is recorded as a failure,
// but the calling test goes on.
void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A file that is missing or cannot be opened reads as an empty array, just like an empty file, so
// callers have to check the content they get.
QByteArray readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An auxiliary core that each start may or may not need; counts what the engine asks of it.
class CountingCdn : public CdnRunner {
public:
    // Keeps references, not copies: a test changes the flag between two starts and the next
    // prepareCdn call reports the new value, while the calls collect in the test's own list. Both
    // must outlive this object.
    explicit CountingCdn(bool& needed, QStringList& calls) : m_needed(needed), m_calls(calls) {}
    QCoro::Task<bool> prepareCdn() override { co_return m_needed; }
    QCoro::Task<> startCdn() override {
        m_calls << "start";
        co_return;
    }
    QCoro::Task<> stopCdn() override {
        m_calls << "stop";
        co_return;
    }

private:
    bool& m_needed;
    QStringList& m_calls;
};

// Holds one controller at a time together with what it depends on. Each test gets a new fixture,
// so settings, clock and data folder do not carry over from one test to the next.
class CoreEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        Timings t;
        // Short limits keep the deliberately failing starts quick: 400 ms of waiting with a poll
        // each 50 ms leaves room for about eight polls. Tests that expect a core to come up raise
        // these values before they build the controller.
        t.coreReadyLimit = 400ms;
        t.coreReadyPoll = 50ms;
        t.coreStopGrace = 500ms;
        t.trafficRetry = 300ms;
        // The boundary is inclusive: a copy aged 6 * 3600 = 21600 seconds is used as it stands,
        // while one aged 21601 seconds leads to a download.
        t.subscriptionMaxAge = std::chrono::hours(6);
        timings = t;
    }
    void TearDown() override {
        // Attempts may still be running when a test body ends, and they refer to members of this
        // fixture. They get up to 20 seconds to settle before the disconnect and again after it,
        // ahead of the members' destruction. Tests that built no controller skip this.
        if (controller) {
            test::runUntil([this] { return controller->attemptsSettled(); }, 20s);
            test::await(controller->disconnect());
            test::runUntil([this] { return controller->attemptsSettled(); }, 20s);
        }
    }

    // A controller driving a CoreEngine on `coreExecutable`, with a scripted account (and the
    // given auxiliary core instead of the real one).
    void makeController(const QString& coreExecutable, std::unique_ptr<CdnRunner> cdn = nullptr) {
        // A test may call this repeatedly. The assignment destroys the previous controller
        // together with its engine and account link, which is why both raw pointers are set again
        // below.
        controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
        auto e = std::make_unique<CoreEngine>(*controller, coreExecutable);
        engine = e.get();
        // Has to happen before initialize, which already ends leftovers of an earlier run and so
        // calls the auxiliary core's runner.
        if (cdn)
            engine->setCdnRunner(std::move(cdn));
        controller->setTunnelEngine(std::move(e));
        auto a = std::make_unique<test::ScriptedAccountLink>();
        account = a.get();
        controller->setAccountLink(std::move(a));
        test::await(controller->initialize(false));
    }

    // The file name matters: cores are also stopped by name, and tests look for this one in the
    // platform's list of killed processes. A second call overwrites the same script. Relative
    // paths in the body, such as core/core.log, resolve against the working directory the engine
    // gives its child.
    QString fakeCore(const QByteArray& body) {
        const QString path = bin.filePath("fake-core");
        writeText(path, "#!/bin/sh\n" + body + "\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // Stores what a start needs to get past the account check; without these values it fails with
    // the request to sign in. Call it before makeController so that initialization already sees
    // them.
    void signIn() {
        settings->set(keys::ssToken, QStringLiteral("t"));
        settings->set(keys::personalSub, true);
        settings->set(keys::subUrl, QStringLiteral("https://sub.example/u/1"));
        settings->set(keys::wantConnected, false); // no automatic connect at initialize
    }

    // Saving stamps the file with the real time, while the engine's idea of now comes from the
    // manual clock. Pass a time derived from that clock when the age of the copy matters.
    void storeSubscription(const QByteArray& text, std::optional<QDateTime> modified = std::nullopt) {
        SubscriptionStore(platform.appDataDir()).save(ordered_json::parse(text.toStdString()));
        if (modified) {
            QFile file(QDir(platform.appDataDir()).filePath("subscription.json"));
            // Qt sets a file time only on an open file, and ReadWrite is used because WriteOnly
            // would truncate the subscription just saved.
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(*modified, QFileDevice::FileModificationTime));
        }
    }

    // Runs one start and returns the text a user would read. Exceptions other than UserError pass
    // through and fail the test. Several tests ignore the result and call this for what the start
    // writes or calls on its way.
    QString startFailure() {
        try {
            test::await(engine->startCore(), 10s);
        } catch (const UserError& e) {
            return e.text();
        }
        return QStringLiteral("<no failure>");
    }

    QTemporaryDir bin;
    // What a CountingCdn is told: kept here, since the controller outlives a test's body.
    bool cdnNeeded = true;
    QStringList cdnCalls;
    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    BuildConfig config = test::localConfig();
    Timings timings;
    std::unique_ptr<SettingsStore> settings;
    // Declared after the settings, clock, platform and call list it refers to: members are
    // destroyed in reverse order, so the controller goes while those still exist.
    std::unique_ptr<VpnController> controller;
    // The engine and account pointers do not own anything; the controller does. They are null
    // until set and dangle once that controller is destroyed. A test that wires its controller by
    // hand may leave account null.
    CoreEngine* engine = nullptr;
    test::ScriptedAccountLink* account = nullptr;
};

TEST_F(CoreEngineTest, ControlSecretIsFreshUrlSafeBase64) {
    // Base64 packs three bytes into four characters, so 24 characters carry 18 bytes and need no
    // padding. The pattern therefore admits no equals sign, and no plus or slash either.
    static const QRegularExpression form("^[A-Za-z0-9_-]{24}$");
    const QString a = CoreEngine::makeControlSecret();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, CoreEngine::makeControlSecret());
}

TEST_F(CoreEngineTest, LogTailPrefersACrashMarkerElseTheLastLines) {
    // The path names no executable, which is fine here: reading the log tail works on files and
    // starts nothing.
    makeController(bin.filePath("none"));
    const QString core = QDir(platform.appDataDir()).filePath("core");
    QByteArray log;
    for (int i = 1; i <= 8; ++i)
        log += "line " + QByteArray::number(i) + "\n\n   \n";
    writeText(core + "/core.log", log);
    EXPECT_EQ(engine->coreLogTail(), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8");
    EXPECT_EQ(engine->coreLogTail(30).count('\n'), 7);

    // Once a marker is found, the excerpt begins there and not at the end of the file: "starting"
    // is dropped, the panic line and goroutines 1 to 9 make ten lines, and the six last lines of
    // core.log follow, 16 in total. The carriage returns must be gone as well.
    QByteArray crash = "starting\n";
    crash += "panic: runtime error: index out of range\n";
    for (int i = 1; i <= 12; ++i)
        crash += "goroutine " + QByteArray::number(i) + "\r\n\n";
    writeText(core + "/stdout.log", crash);
    const QStringList lines = engine->coreLogTail().split('\n');
    ASSERT_EQ(lines.size(), 10 + 6);
    EXPECT_EQ(lines[0], "panic: runtime error: index out of range");
    EXPECT_EQ(lines[9], "goroutine 9");
    EXPECT_EQ(lines[10], "line 3"); // then core.log
}

// A connect before start-up has prepared the engine (from the tray) waits for the working
// directory instead of writing the run's files into the current directory.
TEST_F(CoreEngineTest, ConnectBeforeStartUpWaitsForTheWorkingDirectory) {
    signIn();
    storeSubscription(kSubscription);
    QTemporaryDir current;
    const QString previous = QDir::currentPath();
    // An empty folder becomes the current directory, so a file written through a relative path too
    // early would show up in the listing at the end.
    ASSERT_TRUE(QDir::setCurrent(current.path()));
    // Wired by hand because makeController would initialize at once, and this test needs connect
    // to come first.
    controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
    auto e = std::make_unique<CoreEngine>(*controller, fakeCore("exec sleep 30"));
    engine = e.get();
    controller->setTunnelEngine(std::move(e));
    controller->setAccountLink(std::make_unique<test::ScriptedAccountLink>());

    auto ended = std::make_shared<bool>(false);
    // The task and the flag are passed as parameters because a coroutine copies its parameters
    // into its own frame. Captures would live in the lambda object, which is gone at the end of
    // this statement while the coroutine is still suspended. The shared flag likewise stays valid
    // for as long as the coroutine holds it.
    [](QCoro::Task<> task, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        co_await std::move(task);
        *ended = true;
    }(controller->connect(), ended);
    test::runFor(300ms);
    EXPECT_FALSE(*ended);
    EXPECT_FALSE(engine->isCoreRunning());

    // Initialization releases the waiting connect. The script does not answer on the control API,
    // so the test waits for the connect to end, not for it to succeed.
    test::await(controller->initialize(false));
    ASSERT_TRUE(test::runUntil([&] { return *ended; }, 10s));
    // Moves out of the temporary folder before that folder is removed at the end of the test.
    QDir::setCurrent(previous);
    EXPECT_TRUE(QFile::exists(QDir(platform.appDataDir()).filePath("clash.secret")));
    EXPECT_TRUE(QFile::exists(QDir(platform.appDataDir()).filePath("config.json")));
    EXPECT_EQ(QDir(current.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// The configuration routes the auxiliary core's own traffic by this platform's process name.
TEST_F(CoreEngineTest, TheAuxiliaryCoresProcessRuleCarriesThePlatformsName) {
    signIn();
    storeSubscription(kSubscription);
    for (const QString& suffix : {QString(), QStringLiteral(".exe")}) {
        platform.suffix = suffix;
        makeController(fakeCore("sleep 30"), std::make_unique<CountingCdn>(cdnNeeded, cdnCalls));
        // The start is expected to fail, since the script offers no control API, but by then
        // config.json has been written, and that is what the test reads.
        startFailure();
        const ordered_json cfg =
            ordered_json::parse(readText(QDir(platform.appDataDir()).filePath("config.json")).toStdString());
        bool found = false;
        // The name is compared with a one-element array, so a rule that lists further processes,
        // lacks the suffix or uses another outbound does not count.
        for (const ordered_json& rule : cfg["route"]["rules"])
            if (rule.contains("process_name") && rule["outbound"] == "direct" &&
                rule["process_name"] == ordered_json::array({("torvex-xray" + suffix).toStdString()}))
                found = true;
        EXPECT_TRUE(found) << suffix.toStdString();
        // Lets the attempts of this pass settle before the next pass replaces the controller.
        test::await(controller->disconnect());
        test::runUntil([this] { return controller->attemptsSettled(); }, 20s);
    }
}

// An auxiliary core of an earlier run is stopped by a start that does not use it.
TEST_F(CoreEngineTest, AStartWithoutTheAuxiliaryCoreStopsTheOneOfAnEarlierRun) {
    signIn();
    storeSubscription(kSubscription);
    makeController(fakeCore("sleep 30"), std::make_unique<CountingCdn>(cdnNeeded, cdnCalls));
    cdnCalls.clear(); // start-up ended the leftovers of an earlier run
    startFailure();
    EXPECT_EQ(cdnCalls, QStringList{"start"});
    // The runner holds a reference to this flag, so the next start is told that no auxiliary core
    // is needed. The engine still knows the one from the first start and stops it once; the third
    // start finds nothing to stop and leaves the list unchanged.
    cdnNeeded = false;
    startFailure();
    EXPECT_EQ(cdnCalls, (QStringList{"start", "stop"}));
    startFailure(); // none left to stop
    EXPECT_EQ(cdnCalls, (QStringList{"start", "stop"}));
}

// A core an earlier run left running is ours when it answers with the stored secret: it is taken
// over, and stopped by its name, there being no handle to it. Start-up ends leftovers otherwise.
TEST_F(CoreEngineTest, ALeftoverCoreIsTakenOverOnlyWhenItAnswersWithTheStoredSecret) {
    signIn();
    makeController(fakeCore("sleep 30"));
    const QString secretPath = QDir(platform.appDataDir()).filePath("clash.secret");
    writeText(secretPath, "secret-of-the-last-run");
    // Plays the core of an earlier run on the control API's default port. It accepts just the one
    // secret and answers 401 to anything else, so adoption depends on what clash.secret holds and
    // not on something listening there.
    test::ScriptedHttpServer leftover(
        [](const test::ScriptedHttpServer::Request& r, test::ScriptedHttpServer::Reply reply) {
            const bool ours = r.header("Authorization") == "Bearer secret-of-the-last-run";
            reply.send(ours ? 200 : 401, R"({"version":"1.12.0"})");
        },
        ControlApiClient::kDefaultPort);
    EXPECT_TRUE(test::await(engine->adoptLeftoverCore()));
    EXPECT_TRUE(engine->isCoreRunning());
    EXPECT_EQ(engine->controlClient()->secret(), "secret-of-the-last-run");
    // Drops the kills recorded so far, so that the list afterwards shows what stopCore did by
    // itself.
    platform.killed.clear();
    test::await(engine->stopCore());
    EXPECT_FALSE(engine->isCoreRunning());
    EXPECT_EQ(platform.killed, QStringList{"fake-core"});

    // The server still answers, but with 401 for this secret, so it counts as someone else's core
    // and is not taken over.
    writeText(secretPath, "a-secret-it-does-not-know");
    EXPECT_FALSE(test::await(engine->adoptLeftoverCore()));
    EXPECT_FALSE(engine->isCoreRunning());

    platform.killed.clear();
    test::await(engine->stopLeftoverCores());
    // The list comparison also fixes the order: the core is ended first, then the auxiliary core.
    EXPECT_EQ(platform.killed, (QStringList{"fake-core", "torvex-xray"}));

    // No core was ever started from this folder: the cores of that name are another's.
    QFile::remove(secretPath);
    platform.killed.clear();
    test::await(engine->stopLeftoverCores());
    EXPECT_TRUE(platform.killed.isEmpty());
}

TEST_F(CoreEngineTest, StartNeedsAUsableSubscription) {
    makeController(fakeCore("sleep 30"));
    EXPECT_EQ(startFailure(), "Войдите аккаунтом Velmora");
}

TEST_F(CoreEngineTest, FreshCopyIsUsedWithoutADownloadAndTheRunIsPrepared) {
    signIn();
    storeSubscription(kSubscription, clock.now().addSecs(-6 * 3600)); // exactly six hours: still fresh
    writeText(
        QDir(platform.appDataDir()).filePath("bypass-rules.json"),
        R"({"windows_game_processes": ["CS2.exe", "dota2.exe"], "windows_direct_processes": ["Steam.exe"]})");
    // The script writes the log itself and then stays alive, so the start fails by running out of
    // its readiness time and not by an exit. The reason in the message therefore has to come from
    // core.log.
    makeController(fakeCore("echo 'panic: cannot create TUN' > core/core.log; sleep 30"));

    const QString failure = startFailure();
    EXPECT_EQ(failure, "Ядро не запустилось. panic: cannot create TUN");
    EXPECT_EQ(account->downloadCalls, 0);
    EXPECT_EQ(controller->state().protocols.size(), 3);
    // Names are stored in lower case, so CS2.exe becomes cs2.exe. Steam.exe is in the direct list
    // and must not turn up among the games.
    EXPECT_EQ(controller->state().gameProcesses, (QSet<QString>{"cs2.exe", "dota2.exe"}));

    const QString work = platform.appDataDir();
    const QByteArray secret = readText(work + "/clash.secret");
    // The same secret has to appear in clash.secret, in the configuration the core reads and in
    // the control client. If one differed, the client's requests would be refused or a later run
    // could not recognize the core.
    EXPECT_EQ(secret.size(), 24);
    const ordered_json cfg = ordered_json::parse(readText(work + "/config.json").toStdString());
    EXPECT_EQ(cfg["experimental"]["clash_api"]["secret"], secret.toStdString());
    EXPECT_EQ(cfg["experimental"]["clash_api"]["external_controller"], "127.0.0.1:19190");
    EXPECT_TRUE(QDir(work + "/core").exists());
    EXPECT_EQ(engine->controlClient()->secret(), QString::fromLatin1(secret));
    EXPECT_TRUE(platform.killed.contains("fake-core"));
}

TEST_F(CoreEngineTest, StaleCopyIsReplacedByADownloadOrKeptWhenItFails) {
    signIn();
    storeSubscription(kSubscription, clock.now().addSecs(-6 * 3600 - 1));
    makeController(fakeCore("sleep 30"));

    // A string in this queue scripts a failed download with that text, a byte array a successful
    // one with that body.
    account->downloads = {QStringLiteral("Не удалось загрузить подписку: [таймаут]")};
    EXPECT_TRUE(startFailure().startsWith("Ядро не запустилось. ")); // went on with the stored copy
    EXPECT_EQ(account->downloadCalls, 1);

    // The failed download left the old copy in place and still out of date, so the second start
    // downloads again. This time the result replaces the three stored servers with one.
    account->downloads = {
        QByteArray(R"({"outbounds":[{"type":"trojan","tag":"Trojan","server":"x","server_port":1}]})")};
    startFailure();
    EXPECT_EQ(account->downloadCalls, 2);
    ASSERT_EQ(controller->state().protocols.size(), 1);
    EXPECT_EQ(controller->state().protocols[0].tag, "Trojan");
}

TEST_F(CoreEngineTest, WithoutAStoredCopyTheDownloadFailureIsShown) {
    signIn();
    makeController(fakeCore("sleep 30"));
    // With nothing to fall back on, the download's own text reaches the user unchanged, without
    // the prefix used when the core fails to start.
    account->downloads = {QStringLiteral("Не удалось загрузить подписку: [нет сети]")};
    EXPECT_EQ(startFailure(), "Не удалось загрузить подписку: [нет сети]");
}

TEST_F(CoreEngineTest, EmptySubscriptionFailsBeforeAnyCoreStarts) {
    signIn();
    // A selector is a group and not a server, so this subscription parses but offers nothing to
    // connect to.
    storeSubscription(R"({"outbounds":[{"type":"selector","tag":"x","outbounds":[]}]})");
    makeController(fakeCore("touch started; sleep 30"));
    EXPECT_EQ(startFailure(), "В подписке нет серверов");
    EXPECT_FALSE(engine->isCoreRunning());
}

TEST_F(CoreEngineTest, ACrashOfTheCoreLeadsToAReconnect) {
    signIn();
    storeSubscription(kSubscription);
    // Crashes at once: the reconnect loop keeps trying while the tunnel is wanted.
    makeController(fakeCore("echo 'FATAL: bind: address already in use' >&2; exit 1"));
    // Set after makeController, so initialization did not connect by itself, yet the crash handler
    // finds the tunnel wanted and starts to reconnect.
    settings->set(keys::wantConnected, true);
    QStringList events;
    QObject::connect(&engine->core(), &CoreProcess::event, [&](const QString& e) { events << e; });
    // No core has been started yet; the event is handed over directly. The state must first show
    // reconnecting and later an error from a failed attempt, and the disconnect then has to end
    // the loop.
    controller->handleEngineEvent(QStringLiteral("crashed:1:boom"));
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Reconnecting; }, 20s));
    ASSERT_TRUE(test::runUntil([&] { return controller->state().lastError.has_value(); }, 20s));
    test::await(controller->disconnect());
    EXPECT_EQ(controller->state().status, VpnStatus::Disconnected);
}

// Everything a run leaves in the data folder holds secrets or sits beside them: this user's only,
// also where an older build left the folder and its files open to everyone.
TEST_F(CoreEngineTest, TheDataFolderAndEveryFileOfARunAreThisUsersOnly) {
    // Looks at the entry itself and does not follow links. The mask 07777 keeps the special bits
    // too, so the comparison is exact, and 0xFFFF lies outside that mask and cannot match an
    // expected mode when the call fails.
    const auto modeOf = [](const QString& path) {
        struct stat info {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777)
                                                                        : 0xFFFFu;
    };
    const auto widen = [](const QString& path, unsigned mode) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
    };
    const QString work = platform.appDataDir();
    writeText(work + "/config.json", "{}");
    writeText(work + "/rules/direct.json", "{}");
    storeSubscription(kSubscription);
    for (const char* name : {"/config.json", "/rules/direct.json", "/subscription.json"})
        widen(work + name, 0644);
    // The modes are widened after the files are stored, so the start really meets open files and
    // has to tighten existing ones, not merely create new ones correctly.
    widen(work + "/rules", 0755);
    widen(work, 0755);

    signIn();
    makeController(fakeCore("sleep 30"));
    EXPECT_TRUE(startFailure().startsWith("Ядро не запустилось. ")); // after writing everything

    QStringList seen;
    // Hidden and system entries are included so that dot files, sockets or broken links cannot
    // escape the check. The iterator does not return the folder it starts from, so that one is
    // compared separately.
    QDirIterator entries(work, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    EXPECT_EQ(modeOf(work), 0700u);
    while (entries.hasNext()) {
        const QString path = entries.next();
        seen << QDir(work).relativeFilePath(path);
        EXPECT_EQ(modeOf(path), entries.fileInfo().isDir() ? 0700u : 0600u) << path.toStdString();
    }
    // Guards against a pass that proves nothing: these entries must really have been visited. The
    // test did not create bypass-rules.json itself, so its presence shows that the program's own
    // files were covered.
    for (const char* written : {"clash.secret", "config.json", "subscription.json", "core",
                                "rules/direct.json", "bypass-rules.json"})
        EXPECT_TRUE(seen.contains(QString::fromLatin1(written))) << written;
}

#ifdef DEVCORE_BINARY
// Sets an environment variable for the cores this test starts, and removes it afterwards.
struct EnvironmentValue {
    // Child processes inherit the variable when they are launched, so the object must exist before
    // the connect. The pointer is kept for the destructor and has to stay valid until then, as a
    // string literal does. An earlier value is removed, not restored.
    EnvironmentValue(const char* name, const QByteArray& value) : name(name) { qputenv(name, value); }
    ~EnvironmentValue() { qunsetenv(name); }
    const char* name;
};

// Disconnect while the start still downloads the subscription, then connect again: the first
// start ends with the disconnect and never launches its core, and exactly one core comes up.
TEST_F(CoreEngineTest, DisconnectDuringASlowDownloadThenConnectBringsUpOneCore) {
    // Set before the controller is built, because a real process may need longer than the
    // fixture's 400 ms to become ready.
    timings.coreReadyLimit = 15s;
    timings.coreReadyPoll = 100ms;
    signIn(); // nothing stored: the start downloads the subscription first
    // Listening on port 0 makes the system pick a free port; closing the probe frees it again for
    // the core to bind.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    settings->set(keys::proxyPort, probe.serverPort());
    probe.close();
    makeController(QStringLiteral(DEVCORE_BINARY));
    account->downloads = {QByteArray(kSubscription), QByteArray(kSubscription)};
    // Holds back the first download until releaseDownloads is called, so the disconnect reliably
    // arrives while the start is waiting for it. The second download goes through at once.
    account->holdDownloads = 1;

    int mostCores = 0;
    bool afterDisconnect = false;
    bool coreAfterDisconnect = false;
    QTimer watch;
    // Samples the child processes on each 2 ms tick, since a core that lived briefly would be
    // missed by a single look at the end. One variable keeps the highest count, the other stays
    // true once a core is seen while afterDisconnect is set.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const qsizetype cores = test::ownChildren(QStringLiteral(DEVCORE_BINARY)).size();
        mostCores = std::max(mostCores, int(cores));
        coreAfterDisconnect = coreAfterDisconnect || (afterDisconnect && cores > 0);
    });
    watch.start(2);

    const auto first = test::started(controller->connect());
    // Disconnecting earlier could hit the start before its download and would test a different
    // path.
    ASSERT_TRUE(test::runUntil([&] { return account->waitingDownloads == 1; }));
    QElapsedTimer elapsed;
    elapsed.start();
    test::await(controller->disconnect());
    afterDisconnect = true;
    EXPECT_TRUE(test::runUntil([&] { return *first; }, 1s)) << "the connect outlived the disconnect";
    EXPECT_LT(elapsed.elapsed(), 1500);
    EXPECT_FALSE(controller->state().busy);
    // Its requests and bootstrap run are called off too, so the next connect's need not queue.
    ASSERT_EQ(account->downloadCancels.size(), 1u);
    EXPECT_TRUE(isCancelled(account->downloadCancels[0])) << "the disconnect left the download running";

    account->releaseDownloads(); // the abandoned start gets its subscription late
    test::runFor(500ms);
    // Ends the observed window before the second connect, which is supposed to start a core.
    afterDisconnect = false;
    EXPECT_FALSE(coreAfterDisconnect) << "a core started after the disconnect";

    test::await(controller->connect(), 30s);
    ASSERT_EQ(controller->state().status, VpnStatus::Connected)
        << controller->state().lastError.value_or("").toStdString();
    // One download for each connect: the second start asks again and does not run on what the
    // abandoned one received late.
    EXPECT_EQ(account->downloadCalls, 2);
    EXPECT_FALSE(isCancelled(account->downloadCancels.at(1)));
    // Leaves time for a surplus core to show up before the children are counted.
    test::runFor(300ms);
    EXPECT_EQ(test::ownChildren(QStringLiteral(DEVCORE_BINARY)).size(), 1);
    EXPECT_EQ(mostCores, 1);
}

// A core that ends during the readiness wait fails the start at once, and its own error output
// decides the text the user reads.
TEST_F(CoreEngineTest, ACoreThatEndsAtStartFailsAtOnceWithItsOwnReason) {
    // The long limit is what gives the two-second check below its meaning: a start that merely
    // waited for readiness would take 15 seconds, so finishing early shows that the exit itself
    // was noticed.
    timings.coreReadyLimit = 15s;
    timings.coreReadyPoll = 300ms;
    signIn();
    storeSubscription(kSubscription);
    makeController(QStringLiteral(DEVCORE_BINARY));
    struct Case {
        const char* said;
        QString shown;
    };
    const Case cases[] = {
        {"start service: listen tcp 127.0.0.1:2080: bind: address already in use",
         QStringLiteral("Порт занят другим VPN-приложением")},
        {"start service: configure tun: open /dev/net/tun: access denied",
         QStringLiteral("Нужны права администратора")},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the variable is removed before the next case sets its
        // own text.
        const EnvironmentValue failing("TORVEX_DEVCORE_FAIL_START", c.said);
        QElapsedTimer elapsed;
        elapsed.start();
        // Unlike startCore, connect does not throw here: the failure is read from the controller's
        // status and last error.
        test::await(controller->connect(), 20s);
        EXPECT_LT(elapsed.elapsed(), 2000) << c.said;
        EXPECT_EQ(controller->state().status, VpnStatus::Disconnected);
        const QString shown = controller->state().lastError.value_or(QString());
        EXPECT_TRUE(shown.startsWith(c.shown)) << shown.toStdString();
        // For a taken port the message also quotes the core's own line, which tells the reader
        // which address was in use.
        if (c.shown.startsWith(QStringLiteral("Порт"))) {
            EXPECT_TRUE(shown.contains(QString::fromUtf8(c.said))) << shown.toStdString();
        }
    }
}

// The whole path with the stand-in core: a real child process, a real control API, real traffic.
TEST_F(CoreEngineTest, ConnectsThroughDevcoreCarriesTrafficAndReconnectsAfterAKill) {
    timings.coreReadyLimit = 15s;
    timings.coreReadyPoll = 300ms;
    signIn();
    storeSubscription(kSubscription);
    // The proxy port is chosen before the core binds it; a start that lost it to another process
    // is tried again on a new one.
    quint16 proxyPort = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        proxyPort = probe.serverPort();
        probe.close();
        settings->set(keys::proxyPort, proxyPort);
        if (controller)
            test::await(controller->disconnect());
        makeController(QStringLiteral(DEVCORE_BINARY));
        test::await(controller->connect(), 30s);
        // Leaves the loop on success and also on any other failure, so an unrelated error is
        // reported by the assertion below and not hidden by further attempts. A lost port is
        // retried until five attempts are used up.
        if (controller->state().status == VpnStatus::Connected ||
            !controller->state().lastError.value_or(QString()).contains(
                QLatin1String("address already in use")))
            break;
    }
    ASSERT_EQ(controller->state().status, VpnStatus::Connected)
        << controller->state().lastError.value_or("").toStdString();

    // Download through the local proxy so the core counts the bytes.
    QTcpServer web;
    web.listen(QHostAddress::LocalHost, 0);
    // Answers as soon as some request bytes arrive, without parsing them. The socket is the
    // context object, so the handler goes away with it, and disconnectFromHost lets the pending
    // 400,000 bytes go out before closing.
    QObject::connect(&web, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = web.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
            s->readAll();
            const QByteArray body(400'000, 'x');
            s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                     body);
            s->disconnectFromHost();
        });
    });
    QNetworkAccessManager http;
    // The proxy is set explicitly because a direct request would reach the web server without
    // passing the core, and no traffic would be counted.
    http.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxyPort));
    std::unique_ptr<QNetworkReply> reply(
        http.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/big").arg(web.serverPort())))));
    ASSERT_TRUE(test::runUntil([&] { return reply->isFinished(); }, 30s));
    EXPECT_EQ(reply->readAll().size(), 400'000);
    // The rate comes from the controller's traffic reporting and may appear after the reply has
    // finished, so the test waits for it.
    ASSERT_TRUE(test::runUntil([&] { return controller->state().downloadRate > 0; }, 20s));

    // Kill the core behind the program's back: the crash event brings it back.
    ASSERT_EQ(test::killOwnChildren(QStringLiteral(DEVCORE_BINARY)), 1);
    // Waits first for the status to leave connected; otherwise the next wait would be met at once
    // by the state from before the kill.
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status != VpnStatus::Connected; }, 20s));
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 60s));
    EXPECT_TRUE(engine->isCoreRunning());
}

// Outbounds the real core refuses to start with (a repeated tag, one of the program's own tags, a
// "wireguard" outbound, a detour to it) and an "ip_cidr" it cannot parse are left out of the
// document, so the stand-in that refuses them as sing-box does still starts; so does a
// subscription of CDN outbounds alone, whose "auto" group would otherwise have no member.
TEST_F(CoreEngineTest, ASubscriptionWithOutboundsTheCoreRefusesStillConnects) {
    timings.coreReadyLimit = 15s;
    timings.coreReadyPoll = 300ms;
    signIn();
    // One valid range and two entries that do not parse as addresses: the invalid ones must be
    // dropped without losing the connection.
    writeText(QDir(platform.appDataDir()).filePath("bypass-rules.json"),
              R"({"force_proxy_ips": ["192.0.2.0/24", "192.0.2.300", "not-an-ip"], "packages": []})");
    const char* refused = R"({"outbounds":[
      {"type":"vless","tag":"Reality","server":"203.0.113.5","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
      {"type":"trojan","tag":"Reality","server":"203.0.113.6","server_port":443,"password":"p"},
      {"type":"vless","tag":"auto","server":"203.0.113.7","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
      {"type":"wireguard","tag":"WG","server":"203.0.113.8","server_port":51820,"private_key":"x"},
      {"type":"vless","tag":"Via-WG","server":"203.0.113.9","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15","detour":"WG"}]})";
    const char* cdnOnly = R"({"outbounds":[
      {"type":"vless","tag":"CDN-Front","server":"203.0.113.9","server_port":443,"uuid":"5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"}]})";
    for (const char* subscription : {refused, cdnOnly}) {
        storeSubscription(subscription);
        for (int attempt = 0; attempt < 5; ++attempt) {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            settings->set(keys::proxyPort, probe.serverPort());
            probe.close();
            if (controller)
                test::await(controller->disconnect());
            makeController(QStringLiteral(DEVCORE_BINARY));
            test::await(controller->connect(), 30s);
            if (controller->state().status == VpnStatus::Connected ||
                !controller->state().lastError.value_or(QString()).contains(
                    QLatin1String("address already in use")))
                break;
        }
        ASSERT_EQ(controller->state().status, VpnStatus::Connected)
            << subscription << "\n"
            << controller->state().lastError.value_or("").toStdString();
        QStringList tags;
        for (const ProtocolEntry& entry : controller->state().protocols)
            tags << entry.tag;
        // Of the five outbounds the first remains: the second repeats its tag, the third uses the
        // reserved tag auto, the fourth is wireguard and the fifth detours through it. The
        // comparison with refused is one of pointers, which works because the loop copies the same
        // pointer.
        EXPECT_EQ(tags, subscription == refused ? QStringList{"Reality"} : QStringList{"CDN-Front"});
    }
}
#endif

} // namespace
