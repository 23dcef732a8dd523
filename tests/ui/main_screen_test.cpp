/*
 * Drives the main screen through its real widgets, with AppRoot built on the fixture's controller
 * and a scripted engine and account behind it. Tests either click, and then wait with runUntil
 * because connecting and syncing finish later, or change the state directly and read the widgets
 * right after. Widgets are found by object name, so renaming one breaks the tests that look it up.
 * Times come from the fixture's clock, which the tests move by hand, while timers and animations
 * run in real time.
 */
#include "ui/app_root.h"
#include "ui/components/bottom_sheet.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/navigator.h"
#include "ui/components/snack_bar.h"
#include "ui/components/status_pill.h"
#include "ui/connect/connect_button.h"
#include "ui/main/error_box.h"
#include "ui/main/main_screen.h"
#include "ui/main/notice_banner.h"
#include "ui/main/route_card.h"
#include "ui/main/stats_panel.h"
#include "ui/main/status_block.h"
#include "ui/protocol/protocol_sheet.h"
#include "ui/theme/theme.h"
#include "ui_fixture.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

// AppRoot gets the controller by reference, so its life lies inside that of the base fixture:
// built after the base set-up, destroyed before the base tear-down.
class MainScreenTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        root = std::make_unique<AppRoot>(*controller);
        root->resize(420, 728);
        // The window has to be shown: isVisible() is false for a widget whose window is hidden,
        // and the page does not refresh its texts off screen.
        root->show();
    }
    void TearDown() override {
        // Goes first, while the controller the widgets refer to still exists.
        root.reset();
        UiTest::TearDown();
    }

    // Reads only the pills inside the row, in child order. The pill widget gives its text in upper
    // case, unlike the labels of the model.
    QStringList pills() const {
        QStringList labels;
        for (auto* pill : find<QWidget>(*root, "pillRow")->findChildren<StatusPill*>())
            labels << pill->text();
        return labels;
    }
    QString tile(const char* name) const { return find<StatTile>(*root, name)->value(); }
    // Clicks the real button, so a test covers the whole way from the widget to the engine or the
    // account.
    void press() { find<ConnectButton>(*root, "connectButton")->click(); }

    std::unique_ptr<AppRoot> root;
};

TEST_F(MainScreenTest, PressWithoutAccountOpensSettingsAndWithTokenOnlySyncs) {
    // Neither a token nor anything to connect with: the press leads to the settings page, and the
    // engine is left alone.
    press();
    EXPECT_EQ(root->navigator().depth(), 2);
    EXPECT_EQ(root->navigator().currentPage()->objectName(), QStringLiteral("settingsScreen"));
    EXPECT_EQ(engine->startCalls, 0);
    // Returns to the main page, so that the depth checks after the next presses start from 1.
    find<QAbstractButton>(*root->navigator().currentPage(), "backButton")->click();
    EXPECT_EQ(root->navigator().depth(), 1);

    // A device that joined by invite, without a token, syncs like a signed-in one.
    settings->set(keys::inviteCode, QStringLiteral("INVITE42"));
    controller->notify();
    press();
    ASSERT_TRUE(test::runUntil([&] { return account->interactiveLinks == 1; }));
    EXPECT_EQ(root->navigator().depth(), 1);
    // Lets the first sync end before the account changes, so the next press does not meet one
    // still running.
    test::runUntil([&] { return !state().accountBusy; });
    settings->remove(keys::inviteCode);

    // This leaves a token but nothing to connect with, the case that syncs. The counter is
    // cumulative, so the second sync shows as 2.
    signIn(false);
    controller->notify();
    press();
    ASSERT_TRUE(test::runUntil([&] { return account->interactiveLinks == 2; }));
    EXPECT_EQ(root->navigator().depth(), 1);
    EXPECT_EQ(engine->startCalls, 0);
}

// A token the account service refused: a sync would be refused the same way, so the press leads
// to the sign-in form, which says why and has the address filled in.
TEST_F(MainScreenTest, PressOnAnExpiredSessionOpensTheSignInForm) {
    signIn(false);
    settings->set(keys::ssEmail, QStringLiteral("ann@example.org"));
    // This status makes the stored token count as expired. With nothing to connect with, the press
    // then opens the settings instead of syncing.
    settings->set(keys::ssStatus, QStringLiteral("login_required"));
    controller->notify();
    press();
    ASSERT_EQ(root->navigator().depth(), 2);
    QWidget* page = root->navigator().currentPage();
    EXPECT_EQ(page->objectName(), QStringLiteral("settingsScreen"));
    EXPECT_TRUE(find<QWidget>(*page, "signInForm")->isVisible());
    EXPECT_EQ(find<TextLabel>(*page, "signInHint")->plainText(),
              QStringLiteral("Сессия истекла — войдите снова"));
    EXPECT_EQ(find<QLineEdit>(*page, "emailField")->text(), QStringLiteral("ann@example.org"));
    // A sync would start only after the press returns, so a zero read at once would prove little.
    // The short run gives a wrong one time to show up.
    test::runFor(20ms);
    EXPECT_EQ(account->interactiveLinks, 0);
    EXPECT_EQ(engine->startCalls, 0);
}

TEST_F(MainScreenTest, PressConnectsAndPressesWhileBusyDisconnect) {
    signIn(true);
    // The scripted start stops halfway until release() is called, which keeps the short connecting
    // phase open long enough to look at it.
    engine->starts = {{std::nullopt, true}}; // hold in connecting
    controller->notify();
    press();
    ASSERT_TRUE(test::runUntil([&] { return engine->holding; }));
    EXPECT_EQ(state().status, VpnStatus::Connecting);
    // The name changes with Connected only: while connecting, the button still carries the name
    // for connecting.
    EXPECT_EQ(find<ConnectButton>(*root, "connectButton")->accessibleName(),
              QStringLiteral("Подключить VPN"));
    EXPECT_EQ(pills(), (QStringList{"ПОДКЛЮЧЕНИЕ"}));
    EXPECT_EQ(find<TextLabel>(*root, "subText")->plainText(),
              QStringLiteral("Проверяем протоколы и выбираем тот, что сейчас не блокируется."));
    engine->release();
    ASSERT_TRUE(test::runUntil([&] { return state().status == VpnStatus::Connected; }));
    EXPECT_EQ(find<ConnectButton>(*root, "connectButton")->accessibleName(), QStringLiteral("Отключить VPN"));

    // From Connected the same button disconnects. It also clears the stored wish to be connected,
    // which closing the window leaves alone.
    press();
    ASSERT_TRUE(test::runUntil([&] { return state().status == VpnStatus::Disconnected; }));
    EXPECT_FALSE(settings->wantConnected());
}

TEST_F(MainScreenTest, ShowsEveryPillRouteAndFigureWhileConnected) {
    signIn(true);
    // The state is set directly, without an engine start, so every flag and figure can be present
    // at once.
    change([&](VpnState& s) {
        s.status = VpnStatus::Connected;
        s.whitelistMode = true;
        s.gameRunning = true;
        s.phoneHost = PhoneHost{QStringLiteral("192.168.43.1")};
        s.protocols = {{"Reality", "vless", 120}, {"Relay-MSK", "vless", 230}};
        // The active entry is the second one: its 230 ms gives amber, where the first entry's 120
        // would give green.
        s.activeOutbound = QStringLiteral("Relay-MSK");
        s.downloadRate = 125'000;
        s.uploadRate = 124;
        s.connectedSince = clock.now().addSecs(-3725);
    });
    EXPECT_EQ(pills(), (QStringList{"ЗАЩИЩЕНО", "ЧЕРЕЗ ТЕЛЕФОН", "ИГРОВОЙ РЕЖИМ", "РЕЖИМ БЕЛЫХ СПИСКОВ"}));
    auto* headline = find<Headline>(*root, "headline");
    EXPECT_EQ(headline->line1(), QStringLiteral("Интернет"));
    EXPECT_EQ(headline->line2(), QStringLiteral("без границ"));
    EXPECT_EQ(tile("downloadTile"), QStringLiteral("1.0 Мбит"));
    EXPECT_EQ(tile("uploadTile"), QStringLiteral("992 бит"));
    EXPECT_EQ(tile("delayTile"), QStringLiteral("230 мс"));
    EXPECT_EQ(find<StatTile>(*root, "delayTile")->valueColour(), QColor::fromRgba(theme::warnAmber));
    EXPECT_EQ(tile("uptimeTile"), QStringLiteral("01:02:05"));

    // Phone and whitelist are both set: the route text follows the phone, the stripe keeps the
    // whitelist colour. No exit country is set, so the default one appears.
    auto* route = find<RouteCard>(*root, "routeCard");
    EXPECT_EQ(route->routeLine(), QStringLiteral("Через телефон → Нидерланды"));
    EXPECT_EQ(find<CountryBox>(*root, "countryCode")->code(), QStringLiteral("NL"));
    EXPECT_EQ(route->chips(), (QStringList{"АВТО", "СЕРВЕР В РФ"}));
    EXPECT_EQ(route->stripe(), QColor::fromRgba(theme::accentPurple));

    // The uptime moves on with the one-second refresh alone.
    clock.current = clock.current.addSecs(10);
    EXPECT_TRUE(test::runUntil([&] { return tile("uptimeTile") == QStringLiteral("01:02:15"); }, 20s));

    // Only the status changes. The three flag pills stay, while the figures turn into dashes
    // although their values are still in the state.
    change([](VpnState& s) { s.status = VpnStatus::Disconnected; });
    EXPECT_EQ(pills(), (QStringList{"НЕ ЗАЩИЩЕНО", "ЧЕРЕЗ ТЕЛЕФОН", "ИГРОВОЙ РЕЖИМ", "РЕЖИМ БЕЛЫХ СПИСКОВ"}));
    for (const char* name : {"downloadTile", "uploadTile", "delayTile", "uptimeTile"})
        EXPECT_EQ(tile(name), QStringLiteral("—")) << name;
    EXPECT_EQ(route->chips(), (QStringList{"АВТО", "2 ПРОТОКОЛОВ"}));
    EXPECT_EQ(route->stripe(), QColor::fromRgba(theme::lineColor));
}

// Texts are refreshed only while the page can be seen, but the button follows the status at all
// times. The test checks both halves, first for a hidden window and then for a minimised one.
TEST_F(MainScreenTest, PageOffScreenCatchesUpWhenBackWithoutReplayingTheChange) {
    signIn(true);
    change([&](VpnState& s) {
        s.status = VpnStatus::Connected;
        s.connectedSince = clock.now().addSecs(-5);
    });
    // Fixes the starting point: the stale text checked below must be this one.
    ASSERT_EQ(pills(), (QStringList{"ЗАЩИЩЕНО"}));

    root->hide();
    change([](VpnState& s) {
        s.status = VpnStatus::Disconnected;
        s.connectedSince.reset();
    });
    // Nothing on the hidden page's texts is worked out again...
    EXPECT_EQ(pills(), (QStringList{"ЗАЩИЩЕНО"}));
    EXPECT_NE(tile("uptimeTile"), QStringLiteral("—"));
    // ...but the button already has the new status, so showing starts no animation of the old one.
    EXPECT_EQ(find<ConnectButton>(*root, "connectButton")->accessibleName(),
              QStringLiteral("Подключить VPN"));

    // Showing alone refreshes the texts; no further state change is needed.
    root->show();
    EXPECT_EQ(pills(), (QStringList{"НЕ ЗАЩИЩЕНО"}));
    EXPECT_EQ(tile("uptimeTile"), QStringLiteral("—"));

    // Minimised the same: restoring the window brings the texts up to date.
    root->showMinimized();
    // The status goes back to Connected while minimised, so the old text and the new one differ
    // again and a missed refresh would be seen.
    change([](VpnState& s) { s.status = VpnStatus::Connected; });
    EXPECT_EQ(pills(), (QStringList{"НЕ ЗАЩИЩЕНО"}));
    root->showNormal();
    EXPECT_EQ(pills(), (QStringList{"ЗАЩИЩЕНО"}));
}

// The timer runs under two conditions together: there is a connection time, and the page is on
// screen. Each step takes one of them away or gives it back.
TEST_F(MainScreenTest, ConnectionTimeTicksOnlyWhileThePageIsOnScreen) {
    auto* ticker = root->findChild<QTimer*>(QStringLiteral("uptimeTicker"));
    ASSERT_NE(ticker, nullptr);
    EXPECT_FALSE(ticker->isActive()); // no connection time to move
    signIn(true);
    change([&](VpnState& s) {
        s.status = VpnStatus::Connected;
        s.connectedSince = clock.now().addSecs(-5);
    });
    EXPECT_TRUE(ticker->isActive());
    EXPECT_EQ(tile("uptimeTile"), QStringLiteral("00:00:05"));

    // In the tray the page wakes for nothing; back on screen it shows the time at once.
    root->hide();
    EXPECT_FALSE(ticker->isActive());
    // A minute passes while the timer stands still. On show the tile reads 5 + 60 = 65 seconds at
    // once, since the time is taken from the clock and not counted in ticks.
    clock.current = clock.current.addSecs(60);
    root->show();
    EXPECT_EQ(tile("uptimeTile"), QStringLiteral("00:01:05"));
    EXPECT_TRUE(ticker->isActive());

    root->showMinimized();
    EXPECT_FALSE(ticker->isActive());
    // Another minute, now minimised: 65 + 60 = 125 seconds, shown as 00:02:05.
    clock.current = clock.current.addSecs(60);
    root->showNormal();
    EXPECT_EQ(tile("uptimeTile"), QStringLiteral("00:02:05"));
    EXPECT_TRUE(ticker->isActive());

    // Here the page stays on screen and the connection time goes away, which must stop the timer
    // as well.
    change([](VpnState& s) {
        s.status = VpnStatus::Disconnected;
        s.connectedSince.reset();
    });
    EXPECT_FALSE(ticker->isActive());
}

TEST_F(MainScreenTest, ErrorBoxFollowsLastErrorAndCopiesIt) {
    auto* box = find<ErrorBox>(*root, "errorBox");
    EXPECT_FALSE(box->isVisible());
    // A line break and markup in the text: both must be shown and copied as they are, not
    // interpreted.
    const QString error = QStringLiteral("Ядро не запустилось:\n<b>порт 19190 занят</b>");
    change([&](VpnState& s) { s.lastError = error; });
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), error);

    find<QAbstractButton>(*box, "copyErrorButton")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), error);
    // The snack bar is looked up in the widget tree only after the click. A null result further
    // down means it has been removed, not just hidden.
    auto* snack = root->findChild<SnackBar*>(QStringLiteral("snackBar"));
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->text(), QStringLiteral("Текст ошибки скопирован"));
    EXPECT_TRUE(
        test::runUntil([&] { return root->findChild<SnackBar*>(QStringLiteral("snackBar")) == nullptr; },
                       6s)); // gone after its 4 s

    // Copying does not clear the error; the box goes only when the state has none.
    change([](VpnState& s) { s.lastError.reset(); });
    EXPECT_FALSE(box->isVisible());
}

TEST_F(MainScreenTest, NoticeBannerShowsUntilClosed) {
    auto* banner = find<NoticeBanner>(*root, "noticeBanner");
    EXPECT_FALSE(banner->isVisible());
    change([](VpnState& s) {
        s.noticeText = QStringLiteral("Не удалось установить обновление");
        // This flag selects the red stripe; the text is separate from it.
        s.noticeIsError = true;
    });
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), QStringLiteral("Не удалось установить обновление"));
    EXPECT_EQ(banner->stripe(), QColor::fromRgba(theme::errorRed));

    // The listener is added after the notice was set, so it counts only what the close button
    // causes: exactly one notification.
    int notifications = 0;
    auto listener = controller->addListener([&] { ++notifications; });
    find<QAbstractButton>(*banner, "closeNoticeButton")->click();
    // The listener refers to a local counter, so it is removed before the test ends.
    controller->removeListener(listener);
    // Closing clears the text in the shared state and does not merely hide the banner, so a later
    // refresh cannot bring it back.
    EXPECT_FALSE(state().noticeText);
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(MainScreenTest, RouteCardOpensTheProtocolSheet) {
    change([](VpnState& s) { s.protocols = {{"Reality", "vless", 0}}; });
    // The card leads to a bottom sheet that carries the protocol list as its content. It slides
    // in, so its size is checked only once its lower edge has reached the bottom of the window.
    find<RouteCard>(*root, "routeCard")->tap();
    auto* sheet = root->findChild<BottomSheet*>(QStringLiteral("bottomSheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(qobject_cast<ProtocolSheet*>(sheet->content()), nullptr);
    // Never taller than 82 % of the window.
    ASSERT_TRUE(test::runUntil([&] { return sheet->sheetGeometry().bottom() >= root->height() - 1; }, 20s));
    // With the window at 728 pixels, 728 * 0.82 = 596.96, cut to 596.
    EXPECT_LE(sheet->sheetGeometry().height(), int(root->height() * 0.82));
    // The sheet slides out before it is removed, hence the wait for it to vanish from the tree.
    sheet->close();
    EXPECT_TRUE(
        test::runUntil([&] { return !root->findChild<BottomSheet*>(QStringLiteral("bottomSheet")); }, 20s));
}

TEST_F(MainScreenTest, HeaderAndTitleBarActions) {
    find<QAbstractButton>(*root, "settingsButton")->click();
    EXPECT_EQ(root->navigator().currentPage()->objectName(), QStringLiteral("settingsScreen"));
    // The main page stays in the tree beneath the settings page, so its button can still be found.
    EXPECT_EQ(find<QAbstractButton>(*root, "settingsButton")->toolTip(), QStringLiteral("Настройки"));

    signIn(true);
    // Connects through the controller and not by setting the status, so that the stored wish to be
    // connected is set as well.
    test::await(controller->connect());
    ASSERT_EQ(state().status, VpnStatus::Connected);
    ASSERT_TRUE(root->isVisible());
    // Looked up inside the settings page, which is still on top.
    find<QAbstractButton>(*root->navigator().currentPage(), "closeButton")->click();
    EXPECT_FALSE(root->isVisible()); // hidden, nothing else
    EXPECT_EQ(state().status, VpnStatus::Connected);
    EXPECT_TRUE(settings->wantConnected());
}

} // namespace
