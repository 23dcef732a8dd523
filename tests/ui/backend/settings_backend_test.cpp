// The settings page driven through its real widgets against the devbackend program, with the real
// account service behind the controller. Only the tunnel itself is scripted.
#include "account/account_service.h"
#include "account/ui/devices_section.h"
#include "account/ui/qr_code_view.h"
#include "common/detach.h"
#include "devbackend_process.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_services.h"
#include "ui/app_root.h"
#include "ui/components/confirm_dialog.h"
#include "ui/components/list_row.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/navigator.h"
#include "ui/components/snack_bar.h"
#include "ui/components/status_pill.h"
#include "ui/components/themed_button.h"
#include "ui/main/main_screen.h"
#include "ui/settings/settings_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

// Three accounts share the subscription "ann": Ann is the owner with a limit of 5, Bob needs the
// e-mailed code, and Cat has a limit of 3. The device "this-pc" has the id that start() stores as
// this computer's own, and "phone-2" has no name, for the row that needs a substitute title.
// "tok-ann" is known from the outset, so a test can begin signed in without going through the
// form.
const char* const kState = R"({
  "accounts": [
    {"email": "ann@example.org", "password": "password-1", "status": "active", "limit": 5,
     "owner": true, "subscription": "ann"},
    {"email": "bob@example.org", "password": "password-2", "second_factor": "email", "code": "424242",
     "subscription": "ann", "owner": false},
    {"email": "cat@example.org", "password": "password-3", "status": "active", "limit": 3,
     "subscription": "ann", "owner": false}
  ],
  "tokens": {"tok-ann": "ann@example.org"},
  "cabinet_account": "ann@example.org",
  "devices": [
    {"account": "ann@example.org", "id": "this-pc", "name": "ANN-PC", "platform": "windows",
     "last_seen": "2025-12-06T05:45:00Z"},
    {"account": "ann@example.org", "id": "phone-1", "name": "Pixel 8", "platform": "android",
     "last_seen": "2025-12-06T04:00:00Z"},
    {"account": "ann@example.org", "id": "phone-2", "name": "", "platform": "ios",
     "last_seen": "2025-12-01T00:00:00Z"},
    {"account": "cat@example.org", "id": "cat-mac", "name": "CAT-MAC", "platform": "macos",
     "last_seen": "2025-12-06T05:00:00Z"}
  ],
  "subscriptions": {"ann": {"outbounds": [{"type": "socks", "tag": "A", "server": "127.0.0.1", "server_port": 9}]}}
})";

// The probe gives the port up when it is destroyed on return, so connecting there is refused
// instead of timing out.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A test calls start() first, then signedInAndConnected() if it wants to skip the form, then
// open(); the helpers that look up widgets work only after open(). The devbackend process keeps
// the state on its side, and tests compare the page with it through backendDevices() and
// backendRequests().
class SettingsBackendTest : public ::testing::Test {
protected:
    // `failures`: devbackend's failure switches per path, as JSON.
    void start(const char* failures = "{}") {
        // Each test parses its own copy, so devices removed or switches set in one test do not
        // reach the next.
        nlohmann::ordered_json state = nlohmann::ordered_json::parse(kState);
        state["failures"] = nlohmann::ordered_json::parse(failures);
        base = test::startDevbackend(backend, QStringLiteral(DEVBACKEND_BINARY),
                                     dir.filePath(QStringLiteral("state.json")),
                                     QByteArray::fromStdString(state.dump()));
        ASSERT_FALSE(base.isEmpty());

        settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        // Matches the first device in kState; this is how the page knows which row to mark as "это
        // устройство".
        settings->set(keys::deviceId, QStringLiteral("this-pc"));
        BuildConfig config = test::localConfig();
        config.accountApiBase = base;
        config.vpnApiBase = base;
        // Differs from the API address on purpose of the share link: the stored link starts with
        // `base`, and the page has to show it under this origin.
        config.vpnWebBase = QStringLiteral("https://web.velmora.example");
        // No relay answers on this port, so relayed requests cannot leave the machine.
        const quint16 closed = closedPort();
        for (RelayEntry& relay : config.relay.relays)
            relay.port = closed;
        Timings timings;
        // Well beyond the longest wait in these tests, so that account requests come from the
        // steps of a test and not from a timed retry.
        timings.accountRetry = 1h;
        timings.reachabilityConnectLimit = 1500ms;
        controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
        auto e = std::make_unique<test::ScriptedTunnelEngine>();
        // The controller owns the engine after the move below; this pointer is valid only until
        // the controller is reset.
        engine = e.get();
        controller->setTunnelEngine(std::move(e));
        controller->setAccountLink(std::make_unique<AccountService>(*controller));
        controller->setUpdateJobs(std::make_unique<test::CountingUpdateJobs>());
    }

    // Takes things down from the outside in: the page, the window, the controller, then the
    // backend. Each can still be used by the one before it, so changing the order would leave
    // running work with something that is gone.
    void TearDown() override {
        // Requests of the page end before the controller they use goes away.
        if (root)
            if (auto* settingsPage = qobject_cast<SettingsScreen*>(root->navigator().currentPage()))
                test::runUntil([&] { return !settingsPage->devicesSection()->busy(); }, 30s);
        // The window was built on a reference to the controller and must go before it.
        root.reset();
        if (controller) {
            // A sign-in or link step may still be running after a failed assertion; it gets up to
            // 20 s to finish.
            test::runUntil(
                [this] { return !controller->state().accountBusy && !controller->state().linkBusy; }, 20s);
            controller->stopMonitoring();
        }
        // Gives queued calls and deferred deletions a turn of the event loop while the controller
        // still exists.
        test::runFor(20ms);
        controller.reset();
        backend.kill();
        backend.waitForFinished(3000);
    }

    // Signed in as ann with a working subscription, connected (so requests go direct).
    void signedInAndConnected() {
        // Writes straight into the settings what a sign-in would have left there. Must follow
        // start(), which creates the settings and the `base` used for the link, and precede
        // open(), so that the page finds an account at once.
        settings->set(keys::ssToken, QStringLiteral("tok-ann"));
        // Dated now by the manual clock, so the token is fresh; ExpiredSessionSignsInAgain moves
        // this date back to get a stale one.
        settings->set(keys::ssTokenAt, clock.now());
        settings->set(keys::ssEmail, QStringLiteral("ann@example.org"));
        settings->set(keys::ssStatus, QStringLiteral("active"));
        settings->set(keys::ssOwner, true);
        settings->set(keys::personalSub, true);
        settings->set(keys::subUrl, base + QStringLiteral("/sub/ann"));
        // Only the status is set; no tunnel is started for it.
        controller->mutableState().status = VpnStatus::Connected;
        // The clock stands two minutes after ANN-PC's last contact.
        clock.current = QDateTime::fromString(QStringLiteral("2025-12-06T05:47:00Z"), Qt::ISODate);
    }

    // Shows the window and goes to the settings the way a user does, through the main screen.
    // Simulated typing needs an active window, so activation is waited for.
    SettingsScreen& open() {
        root = std::make_unique<AppRoot>(*controller);
        root->resize(420, 728);
        root->show();
        root->activateWindow();
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. The same holds in widget().
        EXPECT_TRUE(QTest::qWaitForWindowActive(root.get()));
        root->mainScreen().openSettings();
        return page();
    }
    // Valid only while the settings page is the current one; the cast result is dereferenced
    // without a check.
    SettingsScreen& page() const { return *qobject_cast<SettingsScreen*>(root->navigator().currentPage()); }
    // Finds a child by its object name and type. A missing one is recorded as a failure and null
    // is still returned, so the message "no <name>" explains whatever follows.
    template <typename T = QWidget> T* widget(const char* name) const {
        T* found = page().findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }
    // Asks about visibility relative to the page, so the state of the window around it does not
    // matter. A widget that does not exist counts as hidden, so a name used in an EXPECT_FALSE has
    // to match the page's exactly.
    bool shown(const char* name) const {
        QWidget* w = page().findChild<QWidget*>(QString::fromLatin1(name));
        return w && w->isVisibleTo(&page());
    }
    QString text(const char* name) const { return widget<TextLabel>(name)->plainText(); }
    void click(QWidget* w) const { QTest::mouseClick(w, Qt::LeftButton); }
    void click(const char* name) const { click(widget(name)); }
    // The click gives the field the focus before the keys are sent. Text already there is not
    // removed; a test that wants to replace it clears the field first.
    void type(const char* field, const QString& text) const {
        auto* edit = widget<QLineEdit>(field);
        click(edit);
        QTest::keyClicks(edit, text);
    }
    // Looked up anew on each call, since the list changes after a removal or a sign-in. Tests rely
    // on the order, with the current device at index 0.
    QList<ListRow*> rows() const { return page().findChildren<ListRow*>(QStringLiteral("deviceRow")); }
    QString snack() const {
        // The newest one; a replaced one may wait for its deletion.
        const QList<SnackBar*> bars = root->findChildren<SnackBar*>();
        return bars.isEmpty() ? QString() : bars.last()->text();
    }
    // The open question, if any (an answered one hides at once and is deleted later).
    ConfirmDialog* dialog() const {
        // Returns null when no question is open, which is also how tests wait for one to close.
        for (ConfirmDialog* open : root->findChildren<ConfirmDialog*>())
            if (open->isVisible())
                return open;
        return nullptr;
    }
    // Device ids devbackend holds for ann.
    QStringList backendDevices() {
        // Uses a network client of its own, so the answer does not pass through the program under
        // test. The ids come in the order the backend holds them.
        QNetworkAccessManager client;
        std::unique_ptr<QNetworkReply> reply(client.get(QNetworkRequest(QUrl(base + "/control/state"))));
        test::runUntil([&] { return reply->isFinished(); }, 5s);
        // With exceptions turned off, a reply that is not JSON gives a discarded value instead of
        // throwing here.
        const auto state = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
        QStringList ids;
        for (const auto& device : state["devices"])
            if (device.value("account", "") == "ann@example.org")
                ids << QString::fromStdString(device.value("id", ""));
        return ids;
    }

    // How many requests devbackend has had for `path`.
    int backendRequests(const char* path) {
        QNetworkAccessManager client;
        std::unique_ptr<QNetworkReply> reply(client.get(QNetworkRequest(QUrl(base + "/control/state"))));
        test::runUntil([&] { return reply->isFinished(); }, 5s);
        const auto state = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
        // A path that was not requested has no entry and counts as 0, which lets a test show that
        // nothing was sent.
        return state["requests"].value(path, 0);
    }

    QTemporaryDir dir;
    QProcess backend;
    QString base;
    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    test::ScriptedTunnelEngine* engine = nullptr;
    std::unique_ptr<AppRoot> root;
};

// ---- sign-in (the link step runs the bootstrap core on the fixed ports) ----

class SettingsSignInTest : public SettingsBackendTest {};

// Goes from the empty form to a connected tunnel and back again. The card and the connection are
// waited for separately, because the card can show before the tunnel is up.
TEST_F(SettingsSignInTest, FormSignInEndsOnTheAccountCardAndConnects) {
    start();
    open();
    // The spaces must not stop the sign-in: the card shows the bare address later on, while the
    // field keeps exactly what was typed.
    type("emailField", QStringLiteral("  ann@example.org "));
    type("passwordField", QStringLiteral("password-1"));
    click("submitButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("accountCard"); }, 60s)) << text("formError").toStdString();
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 60s))
        << controller->state().accountError.value_or("").toStdString();
    EXPECT_EQ(text("accountEmail"), QStringLiteral("ann@example.org"));
    // The pill shows its label in capitals; accountBadge() itself gives "Владелец".
    EXPECT_EQ(widget<StatusPill>("accountBadge")->text(), QStringLiteral("ВЛАДЕЛЕЦ"));
    // The password is gone from the form; the e-mail stays.
    EXPECT_TRUE(widget<QLineEdit>("passwordField")->text().isEmpty());
    EXPECT_EQ(widget<QLineEdit>("emailField")->text(), QStringLiteral("  ann@example.org "));
    // The devices arrive although the page was opened signed out.
    EXPECT_TRUE(shown("devicesSection"));
    // Still three and not four: the computer signs in under the id "this-pc", which is already on
    // Ann's list.
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 3; }, 30s)) << text("deviceLine").toStdString();
    EXPECT_EQ(rows()[0]->title(), QStringLiteral("ANN-PC · это устройство"));
    // The focused password field went away with its form; the list stayed where it was.
    EXPECT_EQ(page().scrollArea()->verticalScrollBar()->value(), 0);

    // Signing out from the card: back to the form, still at the top.
    click("signOutButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("signInForm"); }, 30s));
    EXPECT_FALSE(shown("devicesSection"));
    EXPECT_EQ(page().scrollArea()->verticalScrollBar()->value(), 0);
    // Signing out also takes the tunnel down, as the subscription belonged to the account.
    EXPECT_EQ(controller->state().status, VpnStatus::Disconnected);
}

// Bob's account answers the password with a challenge instead of a session. The test enters a
// wrong code, asks for another and then enters the right one, all in the same view.
TEST_F(SettingsSignInTest, SecondFactorThroughTheCodeView) {
    start();
    open();
    type("emailField", QStringLiteral("bob@example.org"));
    type("passwordField", QStringLiteral("password-2"));
    // Return in the field has to submit just as the button does; the code field is tried both ways
    // below.
    QTest::keyClick(widget("passwordField"), Qt::Key_Return);
    ASSERT_TRUE(test::runUntil([&] { return shown("codeView"); }, 20s)) << text("formError").toStdString();
    // The address is masked to its first letter and its domain.
    EXPECT_EQ(text("codeText"),
              QStringLiteral("Код отправлен на почту b***@example.org. Он действует 10 минут"));

    type("codeField", QStringLiteral("111111"));
    QTest::keyClick(widget("codeField"), Qt::Key_Return);
    ASSERT_TRUE(test::runUntil([&] { return shown("codeError"); }, 20s));
    EXPECT_EQ(text("codeError"), QStringLiteral("Неверный код"));
    // A wrong code must leave the challenge open, so that the user can try again without the
    // password.
    EXPECT_TRUE(shown("codeView"));

    click("resendButton");
    ASSERT_TRUE(test::runUntil([&] { return !snack().isEmpty(); }, 20s));
    EXPECT_EQ(snack(), QStringLiteral("Код отправлен ещё раз"));

    // The rejected code is still in the field, and typing would only add to it.
    widget<QLineEdit>("codeField")->clear();
    type("codeField", QStringLiteral("424242"));
    click("confirmButton");
    // The e-mail comes with the link reply; then the card shows and the tunnel comes up.
    ASSERT_TRUE(test::runUntil([&] { return shown("accountCard"); }, 60s))
        << controller->state().accountError.value_or("").toStdString();
    EXPECT_EQ(text("accountEmail"), QStringLiteral("bob@example.org"));
    EXPECT_EQ(widget<StatusPill>("accountBadge")->text(), QStringLiteral("ПОДПИСКА АКТИВНА"));
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 60s));
    // Waited for and not checked at once, since the field may be emptied a little after the card
    // appears.
    EXPECT_TRUE(test::runUntil([&] { return widget<QLineEdit>("codeField")->text().isEmpty(); }, 10s));
}

// The browser step for real: headless Chromium opens the address the program would open, follows
// devbackend's cabinet page back to the program's loopback server and shows its result page.
TEST_F(SettingsSignInTest, WebCabinetSignInThroughHeadlessChromium) {
    // The browser is optional on a machine that runs the tests; without it the test is skipped,
    // not failed.
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        GTEST_SKIP() << "chromium (Debian package chromium) is not installed";
    start();
    open();
    click("cabinetButton");
    // Fatal because the first entry is used below. The click opens exactly one address, and the
    // fake platform records it instead of starting a browser.
    ASSERT_EQ(platform.openedUrls.size(), 1);
    EXPECT_TRUE(shown("cabinetWaiting"));

    QTemporaryDir profile;
    QProcess browser;
    browser.start(chromium,
                  {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                   QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                   QStringLiteral("--disable-background-networking"),
                   QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                   QStringLiteral("--no-pings"), QStringLiteral("--dns-prefetch-disable"),
                   // Anything but the loopback pages goes to a closed local port.
                   QStringLiteral("--proxy-server=http://127.0.0.1:9"),
                   QStringLiteral("--user-data-dir=") + profile.path(), QStringLiteral("--dump-dom"),
                   platform.openedUrls[0].toString(QUrl::FullyEncoded)});
    // The program's own callback server answers from this event loop: never block it.
    ASSERT_TRUE(test::runUntil([&] { return browser.state() == QProcess::NotRunning; }, 60s));
    // With --dump-dom the browser prints the page it ended on, after the redirects, so the output
    // is the program's own result page.
    const QString page = QString::fromUtf8(browser.readAllStandardOutput());
    EXPECT_TRUE(page.contains(QStringLiteral("Готово — TORVEX вошёл"))) << page.toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("Вернитесь в приложение. Эту вкладку можно закрыть.")));

    ASSERT_TRUE(test::runUntil([&] { return shown("accountCard"); }, 60s))
        << controller->state().accountError.value_or("").toStdString();
    EXPECT_FALSE(shown("cabinetWaiting"));
    // The cabinet signs in the account that kState names as "cabinet_account".
    EXPECT_EQ(text("accountEmail"), QStringLiteral("ann@example.org"));
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 60s))
        << controller->state().accountError.value_or("").toStdString();
}

// A renewal the service refuses: the page asks for a new sign-in with the address typed in, and
// signing in replaces the dead token.
TEST_F(SettingsSignInTest, ExpiredSessionSignsInAgain) {
    start();
    signedInAndConnected();
    settings->set(keys::ssToken, QStringLiteral("tok-expired")); // devbackend does not know it
    // Two days old by the manual clock, so the sync below has a reason to renew it.
    settings->set(keys::ssTokenAt, clock.now().addDays(-2));
    open();
    // An old token alone changes nothing on the page; the card goes away only once the service has
    // refused the renewal.
    EXPECT_TRUE(shown("accountCard"));
    detach(controller->syncAccount()); // as at start-up or from the retry
    ASSERT_TRUE(test::runUntil([&] { return shown("signInForm"); }, 30s));
    // This stored status is what turns the page to the form, although the token and the e-mail are
    // still there.
    EXPECT_EQ(settings->get(keys::ssStatus).value_or(""), "login_required");
    EXPECT_EQ(text("signInHint"), QStringLiteral("Сессия истекла — войдите снова"));
    // Filled in from the stored account, so only the password is typed below.
    EXPECT_EQ(widget<QLineEdit>("emailField")->text(), QStringLiteral("ann@example.org"));
    EXPECT_FALSE(shown("devicesSection"));

    type("passwordField", QStringLiteral("password-1"));
    click("submitButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("accountCard") && shown("devicesSection"); }, 60s))
        << text("formError").toStdString() << controller->state().accountError.value_or("").toStdString();
    // The fallback equals the dead token, so a missing token fails this check just like an
    // unchanged one.
    EXPECT_NE(settings->get(keys::ssToken).value_or("tok-expired"), "tok-expired");
    EXPECT_EQ(settings->get(keys::ssStatus).value_or(""), "active");
    EXPECT_EQ(widget<StatusPill>("accountBadge")->text(), QStringLiteral("ВЛАДЕЛЕЦ"));
}

// Ann signs out (the unlink is slow) and Cat signs in on the same open page: the sign-out shows
// that it works and runs once, and Cat sees only Cat's devices and no link of Ann's.
TEST_F(SettingsSignInTest, SecondAccountOnTheSamePage) {
    // The delay holds the sign-out open for 1.5 s, long enough to look at the busy button and
    // click it a second time.
    start(R"({"/api/unlink": {"delay_ms": 1500}})");
    signedInAndConnected();
    open();
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 3; }, 20s)) << text("deviceLine").toStdString();
    click("createLinkButton");
    // Ann's link has to exist first, or its absence under Cat would prove nothing.
    ASSERT_TRUE(test::runUntil([&] { return shown("createdLink"); }, 20s));

    click("signOutButton");
    EXPECT_TRUE(widget<ThemedButton>("signOutButton")->isBusy());
    // A second click while the first is at work must be ignored; the request count below shows
    // whether it was.
    click("signOutButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("signInForm"); }, 30s));
    EXPECT_EQ(backendRequests("/api/unlink"), 1);
    EXPECT_FALSE(shown("devicesSection"));

    // The field may hold an earlier address, and type() would add to it.
    widget<QLineEdit>("emailField")->clear();
    type("emailField", QStringLiteral("cat@example.org"));
    type("passwordField", QStringLiteral("password-3"));
    click("submitButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("accountCard") && shown("devicesSection"); }, 60s))
        << text("formError").toStdString() << controller->state().accountError.value_or("").toStdString();
    ASSERT_TRUE(test::runUntil([&] { return !rows().isEmpty(); }, 60s)) << text("deviceLine").toStdString();
    QStringList titles;
    for (ListRow* row : rows())
        titles << row->title();
    EXPECT_TRUE(titles.contains(QStringLiteral("CAT-MAC"))) << titles.join(", ").toStdString();
    EXPECT_FALSE(titles.contains(QStringLiteral("Pixel 8"))) << titles.join(", ").toStdString();
    // The number of rows is taken from the list, but the limit is fixed: 3 is Cat's, while a
    // leftover from Ann would read 5.
    EXPECT_TRUE(text("deviceLine").startsWith(QStringLiteral("Занято %1 из 3.").arg(titles.size())))
        << text("deviceLine").toStdString();
    EXPECT_FALSE(shown("createdLink"));
    // The value is checked besides the widget, because a link that is merely hidden could show up
    // again.
    EXPECT_FALSE(page().devicesSection()->createdLink());
}

// An invite link handed to the program while it is signed in is not kept for later.
TEST_F(SettingsBackendTest, InviteWhileSignedInIsNotKept) {
    start();
    signedInAndConnected();
    open();
    test::await(controller->account().acceptInvite(QStringLiteral("torvex://invite?code=Someone-Else-1")));
    EXPECT_EQ(snack(), QStringLiteral("Вы уже вошли — приглашение не нужно"));
    EXPECT_FALSE(settings->get(keys::inviteCode));
    EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "tok-ann");
    // Leaves time for a request sent by mistake to reach the backend before its count is read.
    test::runFor(200ms);
    EXPECT_EQ(backendRequests("/api/invite-accept"), 0);
    EXPECT_TRUE(shown("accountCard"));
}

// ---- devices (connected: requests go direct) ----

TEST_F(SettingsBackendTest, DeviceListRowsAndRemovalThroughTheDialog) {
    start();
    signedInAndConnected();
    open();
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 3; }, 20s)) << text("deviceLine").toStdString();
    EXPECT_EQ(rows()[0]->title(), QStringLiteral("ANN-PC · это устройство"));
    // Against the clock at 05:47, contact at 05:45 is 2 minutes ago and counts as online. For the
    // phone, 04:00 is 1 h 47 min ago, shown as 1 hour, and the unnamed device's 1 December is a
    // little over 5 days ago.
    EXPECT_EQ(rows()[0]->subtitle(), QStringLiteral("сейчас в сети"));
    EXPECT_EQ(rows()[1]->title(), QStringLiteral("Pixel 8"));
    EXPECT_EQ(rows()[1]->subtitle(), QStringLiteral("был 1 ч назад"));
    EXPECT_EQ(rows()[2]->title(), QStringLiteral("Без названия"));
    EXPECT_EQ(rows()[2]->subtitle(), QStringLiteral("был 5 дн назад"));
    EXPECT_EQ(text("deviceLine"), QStringLiteral("Занято 3 из 5. Удалите лишнее — место освободится сразу."));

    // Fetches the row again on each call, as the rows may be rebuilt between steps and a kept
    // pointer could be stale.
    const auto deleteButton = [&](int row) {
        return rows()[row]->trailing();
    };
    // The current device gets its own warning; "Отмена" sends nothing.
    click(deleteButton(0));
    // The question is open as soon as the click returns, so no wait is needed here; the same goes
    // for the ones below.
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->title(), QStringLiteral("Удалить устройство?"));
    EXPECT_EQ(dialog()->text(),
              QStringLiteral("Это устройство, на котором вы сейчас. VPN здесь отключится, и в "
                             "аккаунт придётся войти заново."));
    click(dialog()->findChild<QWidget*>(QStringLiteral("dialogNo")));
    ASSERT_TRUE(test::runUntil([&] { return dialog() == nullptr; }, 20s));

    // A device without a name is asked about by the title its row shows.
    click(deleteButton(2));
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->text(), QStringLiteral("Доступ к VPN на «Без названия» перестанет работать."));
    click(dialog()->findChild<QWidget*>(QStringLiteral("dialogNo")));
    ASSERT_TRUE(test::runUntil([&] { return dialog() == nullptr; }, 20s));

    // Escape counts as "no" too.
    click(deleteButton(1));
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->text(), QStringLiteral("Доступ к VPN на «Pixel 8» перестанет работать."));
    QTest::keyClick(dialog(), Qt::Key_Escape);
    ASSERT_TRUE(test::runUntil([&] { return dialog() == nullptr; }, 20s));
    // A removal sent by mistake would need a moment to arrive; only then does the unchanged list
    // mean something.
    test::runFor(200ms);
    EXPECT_EQ(backendDevices(), (QStringList{"this-pc", "phone-1", "phone-2"}));
    EXPECT_EQ(rows().size(), 3);

    click(deleteButton(1));
    click(dialog()->findChild<QWidget*>(QStringLiteral("dialogYes")));
    // Checked before the event loop runs again, while the request is certainly still open. Another
    // row's button is disabled too, so two removals cannot overlap.
    EXPECT_TRUE(page().devicesSection()->removingDevice());
    EXPECT_FALSE(deleteButton(0)->isEnabled());
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 2; }, 20s));
    // The backend is asked as well, so the row did not just vanish from the page.
    EXPECT_EQ(backendDevices(), (QStringList{"this-pc", "phone-2"}));
    EXPECT_TRUE(deleteButton(0)->isEnabled());
    EXPECT_EQ(text("deviceLine"), QStringLiteral("Занято 2 из 5. Удалите лишнее — место освободится сразу."));
}

TEST_F(SettingsBackendTest, FailedRemovalKeepsTheListAndSaysSo) {
    start(R"({"/api/device-remove": {"status": 500}})");
    signedInAndConnected();
    open();
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 3; }, 20s));
    click(rows()[2]->trailing());
    click(dialog()->findChild<QWidget*>(QStringLiteral("dialogYes")));
    // The row count stays the same on failure, so the end of the removal is the thing to wait for.
    ASSERT_TRUE(test::runUntil([&] { return !page().devicesSection()->removingDevice(); }, 20s));
    EXPECT_EQ(rows().size(), 3);
    // Only the end of the line is compared; the failure text may follow other words.
    EXPECT_TRUE(text("deviceLine").endsWith(QStringLiteral("Не удалось удалить — попробуйте ещё раз")));
}

TEST_F(SettingsBackendTest, DeviceListAnsweringAfterThePageClosedChangesNothing) {
    // The reply takes 800 ms, which leaves time to close the page while the request is still under
    // way.
    start(R"({"/api/devices": {"delay_ms": 800}})");
    signedInAndConnected();
    open();
    EXPECT_EQ(text("deviceLine"), QStringLiteral("Загружаем…"));
    // Becomes null when the page is destroyed, which tells a deleted page from one that is merely
    // out of sight.
    QPointer<QWidget> settingsPage(&page());
    root->navigator().pop();
    ASSERT_TRUE(test::runUntil([&] { return settingsPage.isNull(); }, 20s));
    // The reply still arrives (it sets the limit on the controller) and nothing breaks.
    ASSERT_TRUE(test::runUntil([&] { return controller->state().deviceLimit == 5; }, 20s));
    test::runFor(100ms);
    // Only the main screen is left; the late reply did not bring the settings page back.
    EXPECT_EQ(root->navigator().depth(), 1);
}

TEST_F(SettingsBackendTest, QrCodeAndAddDeviceLink) {
    start();
    signedInAndConnected();
    open();
    // The stored link is `base` + "/sub/ann"; the page replaces the origin with the web address
    // and appends ".xray". The QR code, the row and the clipboard must all carry this same text.
    const QString share = QStringLiteral("https://web.velmora.example/sub/ann.xray");
    EXPECT_EQ(widget<QrCodeView>("qrCode")->text(), share);
    EXPECT_EQ(widget<ListRow>("shareLinkRow")->subtitle(), share);
    click("copyShareLink");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), share);
    EXPECT_EQ(snack(), QStringLiteral("Скопировано"));

    EXPECT_FALSE(shown("createdLink"));
    click("createLinkButton");
    // Read right after the click, before the event loop can deliver a reply, so the button is
    // still in its waiting state.
    EXPECT_EQ(widget<ThemedButton>("createLinkButton")->text(), QStringLiteral("СОЗДАЁМ…"));
    EXPECT_FALSE(widget("createLinkButton")->isEnabled());
    ASSERT_TRUE(test::runUntil([&] { return shown("createdLink"); }, 20s))
        << text("deviceLine").toStdString();
    const QString link = *page().devicesSection()->createdLink();
    EXPECT_TRUE(link.startsWith(QStringLiteral("torvex://invite?code="))) << link.toStdString();
    // Creating the link copies it as well, without another click.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(snack(), QStringLiteral("Ссылка скопирована — отправьте её на новое устройство"));
    EXPECT_EQ(widget<ThemedButton>("createLinkButton")->text(), QStringLiteral("СОЗДАТЬ ССЫЛКУ"));
    // Emptied first, since the clipboard already holds the link and the next check would pass even
    // if the copy button did nothing.
    QGuiApplication::clipboard()->clear();
    click("copyCreatedLink");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
}

TEST_F(SettingsBackendTest, AddDeviceLinkFailureShowsBesideItsButton) {
    // Both replies have HTTP status 200, so the refusal of the invitation is told only by the
    // status in its body. The empty device list gives the device line a settled text to compare
    // with later.
    start(R"({"/api/invite": {"status": 200, "body": {"status": "not_approved"}},
              "/api/devices": {"status": 200, "body": {"status": "ok", "devices": []}}})");
    signedInAndConnected();
    open();
    ASSERT_TRUE(test::runUntil(
        [&] { return text("deviceLine") == QStringLiteral("Пока ни одного устройства"); }, 20s));
    click("createLinkButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("linkError"); }, 20s));
    EXPECT_EQ(text("linkError"), QStringLiteral("Доступ к VPN ещё не одобрен"));
    // The device line keeps its own text: a failed link is reported beside its button and must not
    // overwrite the state of the list.
    EXPECT_EQ(text("deviceLine"), QStringLiteral("Пока ни одного устройства"));
    EXPECT_FALSE(shown("createdLink"));
    // The button is usable again after the failure, so the user can retry.
    EXPECT_TRUE(widget("createLinkButton")->isEnabled());
}

} // namespace
