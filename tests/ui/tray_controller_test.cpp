#include "shell/application.h"
#include "shell/launch_options.h"
#include "shell/main_window.h"
#include "shell/tray_controller.h"
#include "ui_fixture.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>

using namespace std::chrono_literals;

namespace {

class TrayTest : public test::UiTest {
protected:
    MainWindow window;
    int exits = 0;
    // The callback captures the fixture, so the tray must not outlive it; each test holds the tray
    // as a local, which is destroyed first. The co_return is what makes the lambda a coroutine.
    std::unique_ptr<TrayController> makeTray() {
        return std::make_unique<TrayController>(*controller, window, [this]() -> QCoro::Task<> {
            ++exits;
            co_return;
        });
    }
};

TEST_F(TrayTest, MenuAndTooltipChangeOnlyBetweenDisconnectedAndTheRest) {
    auto tray = makeTray();
    tray->init(false);
    EXPECT_EQ(tray->menuBuilds(), 1);
    EXPECT_EQ(tray->toolTip(), QStringLiteral("TORVEX — отключено"));
    using Item = TrayController::MenuItem;
    EXPECT_EQ(tray->menuItems(),
              (QList<Item>{{"show", "Открыть"}, {"toggle", "Подключить"}, {"", ""}, {"exit", "Выход"}}));

    // Three status changes add one build, taking the count from 1 to 2: only the step out of
    // Disconnected alters the menu, and Connecting already shows the connected texts.
    for (VpnStatus status : {VpnStatus::Connecting, VpnStatus::Connected, VpnStatus::Reconnecting})
        change([status](VpnState& s) { s.status = status; });
    EXPECT_EQ(tray->menuBuilds(), 2);
    EXPECT_EQ(tray->toolTip(), QStringLiteral("TORVEX — подключено"));
    EXPECT_EQ(tray->menuItems()[1], (Item{"toggle", "Отключить"}));

    change([](VpnState& s) { s.status = VpnStatus::Disconnected; });
    // An error arriving while already disconnected must not rebuild, so the count of 3 comes from
    // the status change above alone.
    change([](VpnState& s) { s.lastError = QStringLiteral("x"); });
    EXPECT_EQ(tray->menuBuilds(), 3);
    EXPECT_EQ(tray->menuItems()[1].label, QStringLiteral("Подключить"));
}

TEST_F(TrayTest, WindowSettingsAutostartAndTrayActions) {
    auto tray = makeTray();
    tray->init(true);
    EXPECT_FALSE(window.isVisible()); // started at logon: hidden until asked for
    EXPECT_EQ(window.size(), QSize(420, 760));
    EXPECT_EQ(window.minimumSize(), QSize(380, 640));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("TORVEX"));
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor(6, 10, 24));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);

    tray->choose(QStringLiteral("nonsense"));
    tray->choose(QString());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(exits, 0);

    tray->iconClicked();
    EXPECT_TRUE(window.isVisible());
    // A new QCloseEvent starts out accepted, so the check below proves that the window refused it
    // and hid instead.
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_FALSE(window.isVisible());
    tray->choose(QStringLiteral("show"));
    EXPECT_TRUE(window.isVisible());

    signIn(true);
    tray->choose(QStringLiteral("toggle"));
    ASSERT_TRUE(test::runUntil([&] { return state().status == VpnStatus::Connected; }));
    tray->choose(QStringLiteral("exit"));
    tray->choose(QStringLiteral("exit")); // one exit only
    // Keeps the event loop running a little, so that a second exit still pending would show in the
    // count.
    test::runFor(5ms);
    EXPECT_EQ(exits, 1);
}

// The exit sequence as the program runs it: intent kept, icon removed.
class TrayExitTest : public ::testing::TestWithParam<bool> {};

TEST_P(TrayExitTest, ExitKeepsTheIntentItFound) {
    const bool connectedAtExit = GetParam();
    test::ScriptedTunnelEngine* engine = nullptr;
    LaunchOptions options =
        parseLaunchOptions({QStringLiteral("--autostart")}, QCoreApplication::applicationDirPath());
    Application app(std::move(options),
                    std::make_unique<test::FakePlatform>(), std::make_unique<test::FakeSecretStore>(),
                    [&engine](VpnController& c) {
                        // The raw pointer is taken before the move, which leaves e null. The
                        // engine belongs to the controller afterwards, so the pointer is good only
                        // while app lives.
                        auto e = std::make_unique<test::ScriptedTunnelEngine>();
                        engine = e.get();
                        c.setTunnelEngine(std::move(e));
                        c.setAccountLink(std::make_unique<test::ScriptedAccountLink>());
                    });
    test::await(app.start());
    VpnController& controller = *app.controller();
    SettingsStore& settings = controller.settings();
    settings.set(keys::ssToken, QStringLiteral("t"));
    settings.set(keys::personalSub, true);
    settings.set(keys::subUrl, QStringLiteral("https://sub.example/1"));
    test::await(controller.connect());
    // An explicit disconnect clears the intent, so false is expected at the end; without it, exit
    // drops the tunnel yet wantConnected() must stay true.
    if (!connectedAtExit)
        test::await(controller.disconnect());
    ASSERT_TRUE(app.tray());

    app.tray()->choose(QStringLiteral("exit"));
    ASSERT_TRUE(test::runUntil(
        [&] { return !engine->coreRunning && controller.state().status == VpnStatus::Disconnected; }));
    // The extra wait lets late writes to the settings land before the intent is read.
    test::runFor(20ms);
    EXPECT_EQ(settings.wantConnected(), connectedAtExit);
    EXPECT_FALSE(app.tray()->iconVisible());
}

INSTANTIATE_TEST_SUITE_P(ConnectedOrNot, TrayExitTest, ::testing::Bool());

} // namespace

namespace {

// The icon travels inside the program, whatever folders a package installs beside it.
TEST(TrayIcon, IsBuiltIntoTheProgram) {
    const QImage png(QStringLiteral(":/tray.png"));
    EXPECT_EQ(png.size(), QSize(64, 64));
    // QIcon reports no load error, so an empty size list is the sign of a missing or unreadable
    // icon.
    const QIcon ico(QStringLiteral(":/tray.ico"));
    EXPECT_FALSE(ico.availableSizes().isEmpty());
}

} // namespace
