/*
 * Runs the whole Application inside the test process on fakes for the platform, credential store,
 * tunnel engine and account link, then starts the real binary once in an empty home directory.
 * makeApp() gives the fakes away to the application and leaves plain pointers behind, through
 * which the tests see what reached them. The order is to build, await start(), then inspect, and
 * for the exit test to connect and await exitProgram() as well. The last test has no such access
 * and judges the program by the files it leaves.
 */
#include "shell/application.h"

#include "engine/vpn_controller.h"
#include "shell/main_window.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/scripted_services.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Plain pointers to fakes the controller owns. They are null until the callback in makeApp() has
// run and must not be used once the application is gone.
struct Installed {
    test::ScriptedTunnelEngine* engine = nullptr;
    test::ScriptedAccountLink* account = nullptr;
};

// `platform` and `installed` are filled for the caller. The callback holds `installed` by
// reference, so the tests declare it before the application, which is then destroyed first.
std::unique_ptr<Application> makeApp(const QStringList& args, test::FakePlatform*& platform, Installed& installed,
                                     std::function<void(test::ScriptedAccountLink&)> script = {}) {
    auto p = std::make_unique<test::FakePlatform>();
    platform = p.get();
    LaunchOptions options = parseLaunchOptions(args, QCoreApplication::applicationDirPath());
    return std::make_unique<Application>(std::move(options), std::move(p),
                                         std::make_unique<test::FakeSecretStore>(), [&installed, script](VpnController& c) {
                                             auto e = std::make_unique<test::ScriptedTunnelEngine>();
                                             auto a = std::make_unique<test::ScriptedAccountLink>();
                                             // Taken before the moves below, after which e and a
                                             // would be null. The script also runs before the
                                             // hand-over, so a scripted failure is in place before
                                             // the controller can use the link.
                                             installed = {e.get(), a.get()};
                                             if (script)
                                                 script(*a);
                                             c.setTunnelEngine(std::move(e));
                                             c.setAccountLink(std::move(a));
                                         });
}

TEST(ApplicationTest, StartsHiddenWithAutostartAndHandsLinksOverInOrderAfterStartUp) {
    test::FakePlatform* platform = nullptr;
    Installed installed;
    auto app = makeApp({"torvex://link/1", "--autostart", "torvex://invite/2"}, platform, installed);
    // Awaiting start() covers the hand-over of the links as well: they are checked below without
    // further waiting.
    test::await(app->start());

    EXPECT_FALSE(app->window()->isVisible());
    EXPECT_EQ(installed.engine->prepareCalls, 1); // initialize ran before the links
    EXPECT_EQ(installed.account->invites, (QStringList{"torvex://link/1", "torvex://invite/2"}));
    EXPECT_EQ(platform->autostartCalls.size(), 1);
    EXPECT_TRUE(app->controller()->settings().autostartConfigured());
}

TEST(ApplicationTest, ShowsTheWindowAndSurvivesAFailingLink) {
    test::FakePlatform* platform = nullptr;
    Installed installed;
    auto app = makeApp({"torvex://bad", "torvex://good"}, platform, installed,
                       [](test::ScriptedAccountLink& a) { a.inviteFailure = "Код недействителен"; });
    test::await(app->start());
    EXPECT_TRUE(app->window()->isVisible());
    // The failure of the first link must neither end start-up nor keep the second from being
    // handed over.
    EXPECT_EQ(installed.account->invites, (QStringList{"torvex://bad", "torvex://good"}));
}

TEST(ApplicationTest, ExitKeepsTheIntentToBeConnected) {
    test::FakePlatform* platform = nullptr;
    Installed installed;
    auto app = makeApp({}, platform, installed);
    test::await(app->start());
    // Refers to the controller's own settings, which are still read after exitProgram(). This
    // works because `app` lives until the end of the test.
    SettingsStore& settings = app->controller()->settings();
    settings.set(keys::ssToken, QStringLiteral("t"));
    settings.set(keys::personalSub, true);
    settings.set(keys::subUrl, QStringLiteral("https://sub.example/1"));
    test::await(app->controller()->connect());
    // Stops the test if the tunnel never came up, since a Disconnected state after exit would then
    // prove nothing.
    ASSERT_EQ(app->controller()->state().status, VpnStatus::Connected);

    test::await(app->exitProgram());
    EXPECT_EQ(app->controller()->state().status, VpnStatus::Disconnected);
    EXPECT_FALSE(installed.engine->coreRunning);
    EXPECT_TRUE(settings.wantConnected());
    // Read without waiting, so exitProgram() must have persisted everything by the time it
    // completes. The file tells more than the getter above, whose default is true: a key missing
    // from the JSON would give false here.
    QFile file(settings.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(file.readAll()).object().value("want_connected").toBool());
}

// The real program, started as a user would, in an empty home directory.
TEST(ProgramTest, FirstStartCreatesDeviceIdSettingsAndAutostartEntry) {
    QFile machineId("/etc/machine-id");
    if (!machineId.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no /etc/machine-id";
    // The file ends with a newline, which deriveDeviceId() trims. The program has to arrive at the
    // same id by its own reading.
    const auto expectedId = SettingsStore::deriveDeviceId(QString::fromUtf8(machineId.readAll()));

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A new HOME is not enough: the XDG variables take precedence over it and would lead the
    // program to the real user's folders. Removing the display variables and choosing the
    // offscreen platform lets it run without a desktop session.
    env.insert("HOME", home.path());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "DBUS_SESSION_BUS_ADDRESS", "TORVEX_ENDPOINTS", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(name);
    env.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(TORVEX_BINARY, {});
    ASSERT_TRUE(program.waitForStarted());

    const QString settingsPath = home.filePath(".local/share/TORVEX/settings.json");
    QJsonObject settings;
    // The file may not exist yet, or may hold only one of the two keys, so both are awaited.
    // `settings` keeps the last content read for the failure message.
    const bool written = test::runUntil(
        [&] {
            QFile f(settingsPath);
            if (f.open(QIODevice::ReadOnly))
                settings = QJsonDocument::fromJson(f.readAll()).object();
            return settings.contains("device_id") && settings.value("autostart_configured").toBool();
        },
        20s);
    // Ended before the assertion, so that a failed wait does not leave the program running. A hard
    // kill is enough, as all that is checked below has to be on disk by now.
    program.kill();
    program.waitForFinished();
    ASSERT_TRUE(written) << "settings.json: " << QJsonDocument(settings).toJson().constData();

    EXPECT_EQ(settings.value("device_id").toString(), expectedId);
    // Not part of the wait above, so it must reach the file no later than autostart_configured
    // does.
    EXPECT_TRUE(settings.value("launch_at_startup").toBool());
    QFile entry(home.filePath(".config/autostart/torvex.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    // The path is quoted so that one with spaces stays a single argument, and --autostart is what
    // keeps the window hidden at logon.
    EXPECT_TRUE(QString::fromUtf8(entry.readAll())
                    .contains(QStringLiteral("Exec=\"%1\" --autostart\n").arg(QStringLiteral(TORVEX_BINARY))));
    EXPECT_EQ(QFile(settingsPath).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFileDevice::Permissions());
}

} // namespace
