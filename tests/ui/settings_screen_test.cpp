/*
 * Drives the settings page by mouse, keys and pasted text, and checks what it shows, what it
 * requests and where the focus goes. A test scripts its answers and settings, opens the window,
 * then acts through input or change(); the server's handler answers from a queue or keeps the
 * reply until release(). Tests wait with runUntil for an effect, and with runFor where nothing may
 * happen. Plain tests cover the QR picture and the confirm dialog, and free helpers walk the tab
 * order and the accessibility tree for the keyboard tests.
 */
#include "account/ui/account_section.h"
#include "account/ui/devices_section.h"
#include "account/ui/qr_code_view.h"
#include "support/scripted_http_server.h"
#include "ui/app_root.h"
#include "ui/components/confirm_dialog.h"
#include "ui/components/labeled_field.h"
#include "ui/components/list_row.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/navigator.h"
#include "ui/components/section_label.h"
#include "ui/components/snack_bar.h"
#include "ui/components/status_pill.h"
#include "ui/components/themed_button.h"
#include "ui/connect/connect_button.h"
#include "ui/main/main_screen.h"
#include "ui/settings/settings_screen.h"
#include "ui_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

// The settings page in a real window over a controller whose account service and VPN backend are
// one scripted local server: it answers what a test puts in `answers` (by path; the last answer of
// a path repeats), holds the paths in `hold` until the test answers them, and otherwise says 503.
class SettingsScreenTest : public test::UiTest {
protected:
    using Request = test::ScriptedHttpServer::Request;
    using Reply = test::ScriptedHttpServer::Reply;
    // One scripted reply. A list of them for a path lets the same request fail first and succeed
    // on the next try.
    struct Answer {
        int status;
        QByteArray body;
    };

    // The order matters: the server must have its port before the config can name it, and the
    // controller must exist before it is given its engine, link and update jobs. No window is made
    // here, so a test can still prepare settings, state and answers before it calls open().
    void SetUp() override {
        UiTest::SetUp();
        // The handler looks at `hold` and `answers` when a request arrives, so a test may change
        // both between two requests.
        server = std::make_unique<test::ScriptedHttpServer>([this](const Request& request, Reply reply) {
            const QByteArray path = request.path();
            // Holding wins over a scripted answer. The path is stored with the reply because
            // requests of several paths can wait at once.
            if (hold.contains(path)) {
                held.append({path, reply});
                return;
            }
            // For an unknown path operator[] adds an empty list, which leads to the 503 below.
            QList<Answer>& queue = answers[path];
            if (queue.isEmpty())
                return reply.send(503, "{}");
            // With {503, 200} queued, the first request takes the 503 off the list; the second
            // finds one answer left and reads it without removing it, as do all later ones. The
            // copy is needed because takeFirst() removes the element.
            const Answer answer = queue.size() > 1 ? queue.takeFirst() : queue.first();
            reply.send(answer.status, answer.body);
        });
        BuildConfig config = test::localConfig();
        config.accountApiBase = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
        // Both services share one address, so the path alone tells their requests apart in
        // `answers`, `hold` and requestsFor().
        config.vpnApiBase = config.accountApiBase;
        controller = std::make_unique<VpnController>(*settings, platform, config, clock);
        auto e = std::make_unique<test::ScriptedTunnelEngine>();
        // The plain pointer is taken before std::move hands the engine over; afterwards the test
        // no longer owns it and may use it only while the engine lives. The account link below
        // follows the same pattern.
        engine = e.get();
        controller->setTunnelEngine(std::move(e));
        auto a = std::make_unique<test::ScriptedAccountLink>();
        account = a.get();
        controller->setAccountLink(std::move(a));
        controller->setUpdateJobs(std::make_unique<test::CountingUpdateJobs>());
    }
    // `root` is null when a test stopped before it opened a window. The 20 seconds are an upper
    // limit: the result of the wait is not checked, and the teardown goes on either way.
    void TearDown() override {
        // Requests of the page end before the controller they use goes away.
        if (root)
            if (auto* settingsPage = qobject_cast<SettingsScreen*>(root->navigator().currentPage()))
                test::runUntil([&] { return !settingsPage->devicesSection()->busy(); }, 20s);
        // The window was built on *controller, so it has to go before the base class tears its
        // part down.
        root.reset();
        UiTest::TearDown();
    }

    // Opens the window on the main screen and goes to the settings page with its header button.
    SettingsScreen& open(QSize size = {420, 728}) {
        // Replaces the window of an earlier call, if there is one. What the page should show from
        // the start must be in the settings and the state by now.
        root = std::make_unique<AppRoot>(*controller);
        root->resize(size);
        root->show();
        root->activateWindow();
        // Without an active window QApplication::focusWidget() is null, and the focus checks would
        // fail whatever the page did. EXPECT is used because ASSERT needs a function that returns
        // void, and this one returns the page.
        EXPECT_TRUE(QTest::qWaitForWindowActive(root.get()));
        root->mainScreen().openSettings();
        return page();
    }
    // Needs the settings page to be the current one, since the cast gives null for another page.
    // widget(), shown(), rows() and the helpers built on them share this condition.
    SettingsScreen& page() const { return *qobject_cast<SettingsScreen*>(root->navigator().currentPage()); }

    template <typename T = QWidget> T* widget(const char* name) const { return find<T>(page(), name); }
    // isVisibleTo() looks at the hidden flags between the widget and the page, so a control that
    // is merely scrolled out of view still counts as shown.
    bool shown(const char* name) const { return widget(name)->isVisibleTo(&page()); }
    QString text(const char* name) const { return widget<TextLabel>(name)->plainText(); }
    // The click goes through normal event handling, so a disabled button ignores it. The tests
    // that press a busy button twice depend on this.
    void click(const char* name) const { QTest::mouseClick(widget(name), Qt::LeftButton); }
    // Adds to the text already there, since the click places the cursor and clears nothing: typing
    // "8" into a field that holds "1234567" gives "12345678". Tests that want a fresh text clear
    // the field first.
    void type(const char* field, const QString& text) const {
        auto* edit = widget<QLineEdit>(field);
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClicks(edit, text);
    }
    // Titles of hidden sections are left out. The order is that of the object tree, not of
    // positions on the screen, and the expected lists are compared in that order.
    QStringList sectionTitles() const {
        QStringList titles;
        for (auto* label : page().findChildren<SectionLabel*>())
            if (label->isVisibleTo(&page()))
                titles << label->text();
        return titles;
    }
    QString snack() const {
        // The newest one; a replaced one may wait for its deletion.
        const QList<SnackBar*> bars = root->findChildren<SnackBar*>();
        // No bar gives an empty string, so snack().isEmpty() can stand for "no message yet".
        return bars.isEmpty() ? QString() : bars.last()->text();
    }

    // Answers the first held request of `path`.
    void release(const QByteArray& path, int status, const QByteArray& body) {
        for (qsizetype i = 0; i < held.size(); ++i)
            if (held[i].first == path) {
                // The entry leaves the list before it is answered, so held.size() tells how many
                // requests still wait. The loop ends right after, as the removal shifts the
                // indexes.
                Reply reply = held.takeAt(i).second;
                reply.send(status, body);
                return;
            }
        // A wrong path or a request that has not arrived yet fails here with its name, not later
        // as an unexplained timeout.
        ADD_FAILURE() << "nothing held for " << path.data();
    }
    // Counts since the start of the test and includes held requests: the sign-out test reads 1
    // while its unlink still waits for an answer.
    int requestsFor(const QByteArray& path) const {
        return int(std::count_if(server->requests.cbegin(), server->requests.cend(),
                                 [&](const Request& r) { return r.path() == path; }));
    }
    // Looked up anew at each call, so the list follows removals and reloads. Tests index it in the
    // order in which the service listed the devices.
    QList<ListRow*> rows() const { return page().findChildren<ListRow*>(QStringLiteral("deviceRow")); }
    // Deletes the bars at once instead of through the event loop, so the next snack() can report
    // only a message that came later.
    void dropSnackBars() const { qDeleteAll(root->findChildren<SnackBar*>()); }

    // Signed in with an active subscription; connected, so backend requests go straight to the server.
    void activeAccount(const QString& email) {
        // Writes the settings and the state without telling the page. With a window already open,
        // controller->notify() has to follow.
        signIn(true);
        settings->set(keys::ssEmail, email);
        settings->set(keys::ssStatus, QStringLiteral("active"));
        state().status = VpnStatus::Connected;
    }

    std::unique_ptr<test::ScriptedHttpServer> server;
    QHash<QByteArray, QList<Answer>> answers;
    QSet<QByteArray> hold;
    // Oldest first, so release() answers several requests of one path in their order of arrival.
    QList<QPair<QByteArray, Reply>> held;
    std::unique_ptr<AppRoot> root;
};

// Two devices of five allowed. `current` is set on the first alone, and it is what adds the marker
// of this computer to that row's title.
const QByteArray kTwoDevices = R"({"status":"ok","limit":5,"devices":[
    {"id":"pc","name":"ANN-PC","platform":"windows","current":true,"last_seen":"2025-12-06T05:45:00Z"},
    {"id":"p1","name":"Pixel 8","platform":"android","last_seen":"2025-12-06T04:00:00Z"}]})";

// Does not use open(), because the way to the page is what is tested: pressing connect without a
// token must lead to the settings by itself.
TEST_F(SettingsScreenTest, ConnectWithoutTokenLandsOnTheSignInFormWithTheEmailFieldFocused) {
    root = std::make_unique<AppRoot>(*controller);
    root->resize(420, 728);
    root->show();
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    find<ConnectButton>(*root, "connectButton")->click();
    ASSERT_EQ(root->navigator().currentPage()->objectName(), QStringLiteral("settingsScreen"));
    // Waited for, since the page can be the current one before the focus has reached the field.
    ASSERT_TRUE(test::runUntil([&] { return widget("emailField")->hasFocus(); }, 20s));
    EXPECT_TRUE(shown("signInForm"));
    EXPECT_FALSE(shown("codeView"));
    EXPECT_FALSE(shown("accountCard"));
    // Items 1, 2 and 6 to 9 only.
    EXPECT_EQ(sectionTitles(),
              (QStringList{"АККАУНТ VELMORA", "РАБОТАЕТ САМО", "ПРОКСИ ДЛЯ ДРУГИХ ПРОГРАММ"}));
    EXPECT_FALSE(shown("devicesSection"));
    EXPECT_TRUE(shown("reportButton"));
    EXPECT_EQ(text("versionLine"), QStringLiteral("TORVEX 1.0.29 · семейство Velmora"));
    // No proxyPort is stored here, so this is the default; another test stores 3128 and expects
    // that instead.
    EXPECT_EQ(widget<ListRow>("proxyRow")->subtitle(), QStringLiteral("127.0.0.1:2080"));
    EXPECT_EQ(text("signInHint"),
              QStringLiteral("Войдите аккаунтом Velmora — подписка появится на всех ваших устройствах"));
    EXPECT_EQ(widget<ThemedButton>("submitButton")->text(), QStringLiteral("ВОЙТИ"));
    EXPECT_FALSE(shown("repeatField"));
}

// Takes one account from waiting for approval to active and then to owner on a page that stays
// open, so each step also checks that the page follows a notification.
TEST_F(SettingsScreenTest, DeviceSectionsNeedAnActiveSubscription) {
    signIn(true);
    settings->set(keys::ssEmail, QStringLiteral("ann@example.org"));
    settings->set(keys::ssStatus, QStringLiteral("not_approved"));
    open();
    EXPECT_TRUE(shown("accountCard"));
    EXPECT_FALSE(shown("devicesSection"));
    EXPECT_EQ(widget<StatusPill>("accountBadge")->text(), QStringLiteral("ЖДЁТ ОДОБРЕНИЯ"));
    EXPECT_TRUE(shown("retryButton"));

    // The subscription turns active while the page is open: the device sections appear.
    change([&](VpnState&) { settings->set(keys::ssStatus, QStringLiteral("active")); });
    EXPECT_TRUE(shown("devicesSection"));
    EXPECT_FALSE(shown("retryButton"));
    // The two device sections go in between the account and the features, not at the end of the
    // page.
    EXPECT_EQ(sectionTitles(), (QStringList{"АККАУНТ VELMORA", "IPHONE И ДРУГИЕ УСТРОЙСТВА", "МОИ УСТРОЙСТВА",
                                            "РАБОТАЕТ САМО", "ПРОКСИ ДЛЯ ДРУГИХ ПРОГРАММ"}));
    // The owner flag lives in the settings, so the page learns of it only through the notify()
    // that follows. The status is still active here, which shows that the owner's badge goes
    // before the badge of an active subscription.
    settings->set(keys::ssOwner, true);
    controller->notify();
    EXPECT_EQ(widget<StatusPill>("accountBadge")->text(), QStringLiteral("ВЛАДЕЛЕЦ"));
    EXPECT_EQ(text("accountEmail"), QStringLiteral("ann@example.org"));
}

TEST_F(SettingsScreenTest, WhitelistRowOnlyWithARelayProtocolAndProxyAddressCopies) {
    settings->set(keys::proxyPort, 3128);
    state().protocols = {{"Reality", "vless", 0}};
    open();
    EXPECT_FALSE(shown("whitelistFeature"));
    // The added protocol has the same second and third values as the first one, so it is the name
    // that makes it a relay.
    change([](VpnState& s) { s.protocols.append({"Relay-MSK", "vless", 0}); });
    EXPECT_TRUE(shown("whitelistFeature"));

    EXPECT_EQ(widget<ListRow>("proxyRow")->subtitle(), QStringLiteral("127.0.0.1:3128"));
    click("copyProxyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.0.1:3128"));
    EXPECT_EQ(snack(), QStringLiteral("Скопировано"));
}

// The features card speaks of the system the program runs on: this build is not the Windows one.
TEST_F(SettingsScreenTest, FeaturesNameNoOtherSystem) {
    open();
    QStringList texts;
    for (const TextLabel* label : widget("featuresCard")->findChildren<TextLabel*>())
        texts << label->plainText();
    // Also guards the loop below, which would pass without checking anything if no texts were
    // found.
    EXPECT_TRUE(texts.contains(QStringLiteral("Стартует вместе с системой и сразу защищает")))
        << texts.join('\n').toStdString();
    for (const QString& text : texts)
        EXPECT_FALSE(text.contains(QStringLiteral("Windows"))) << text.toStdString();
}

TEST_F(SettingsScreenTest, ReportButtonCopiesTheReport) {
    open();
    // Emptied first, so the report found later must come from this press.
    QGuiApplication::clipboard()->clear();
    click("reportButton");
    // The message marks the end of the work; the clipboard and the button are looked at only after
    // it.
    ASSERT_TRUE(test::runUntil([&] { return !snack().isEmpty(); }));
    EXPECT_EQ(snack(), QStringLiteral("Отчёт скопирован — отправьте его в поддержку"));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("TORVEX")));
    EXPECT_TRUE(widget("reportButton")->isEnabled());
}

TEST_F(SettingsScreenTest, TypedTextFocusAndScrollSurviveNotifications) {
    // Lower than the usual 728, so that the page does not fit and has room to scroll.
    open({420, 520});
    type("emailField", QStringLiteral("ann@example.org"));
    type("passwordField", QStringLiteral("secret-pass"));
    QScrollBar* bar = page().scrollArea()->verticalScrollBar();
    // A range above 100 makes sure that 90 is a real position and is not cut to the maximum.
    ASSERT_GT(bar->maximum(), 100);
    bar->setValue(90);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_EQ(focused, widget("passwordField"));
    // Steps 1 and 3 set an error and steps 2 and 4 take it away, so the form changes its height
    // twice while the scroll position, the focus and the typed text must hold.
    for (int i = 0; i < 5; ++i)
        change([i](VpnState& s) {
            s.downloadRate = 1000 * i;
            s.accountError = i % 2 ? std::optional<QString>("Нет сети") : std::nullopt;
        });
    change([](VpnState& s) { s.accountError.reset(); });
    EXPECT_EQ(widget<QLineEdit>("emailField")->text(), QStringLiteral("ann@example.org"));
    EXPECT_EQ(widget<QLineEdit>("passwordField")->text(), QStringLiteral("secret-pass"));
    EXPECT_EQ(QApplication::focusWidget(), focused);
    EXPECT_EQ(bar->value(), 90);
    // More typing lands in the same field.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("!"));
    EXPECT_EQ(widget<QLineEdit>("passwordField")->text(), QStringLiteral("secret-pass!"));
}

// The steps build on each other: texts typed early are completed later with a single "8", so
// moving a step changes what the following ones submit.
TEST_F(SettingsScreenTest, RegistrationValidatesBeforeSendingAnything) {
    open();
    click("modeRegister");
    EXPECT_TRUE(shown("repeatField"));
    EXPECT_EQ(widget<ThemedButton>("submitButton")->text(), QStringLiteral("ЗАРЕГИСТРИРОВАТЬСЯ"));
    EXPECT_EQ(text("signInHint"),
              QStringLiteral("Новый аккаунт Velmora — он же откроет и бота, когда его одобрят"));
    type("emailField", QStringLiteral("new@example.org"));
    // Seven characters, one too few. Both fields match, so the length is the only thing to object
    // to.
    type("passwordField", QStringLiteral("1234567"));
    type("repeatField", QStringLiteral("1234567"));
    click("submitButton");
    EXPECT_TRUE(shown("formError"));
    EXPECT_EQ(text("formError"), QStringLiteral("Пароль — не короче 8 символов"));

    // Makes the password 12345678 while the repeat stays at 1234567: long enough now, but
    // different.
    type("passwordField", QStringLiteral("8"));
    QTest::keyClick(widget("repeatField"), Qt::Key_Return); // Enter submits from the repeat field
    EXPECT_EQ(text("formError"), QStringLiteral("Пароли не совпадают"));

    // Seven signs outside the Basic Multilingual Plane are seven characters (fourteen UTF-16 units).
    const QString password = widget<QLineEdit>("passwordField")->text();
    const QString sevenSigns = QString::fromUcs4(U"🔑🗝🔒🔓🔐🛡🚀");
    // Seven signs of two units each. A length check on size() would see 14 and let the password
    // through, while the form must count 7 and refuse it.
    ASSERT_EQ(sevenSigns.size(), 14);
    for (const char* field : {"passwordField", "repeatField"}) {
        widget<QLineEdit>(field)->clear();
        QGuiApplication::clipboard()->setText(sevenSigns);
        QTest::mouseClick(widget(field), Qt::LeftButton);
        // A real paste goes through the field's input handling, which setText() would bypass; the
        // check below shows that the field took all the signs.
        QTest::keyClick(widget(field), Qt::Key_V, Qt::ControlModifier);
        ASSERT_EQ(widget<QLineEdit>(field)->text(), sevenSigns);
    }
    click("submitButton");
    EXPECT_EQ(text("formError"), QStringLiteral("Пароль — не короче 8 символов"));
    // Leaves time for a request sent by mistake to arrive, as an immediate check could pass too
    // early.
    test::runFor(100ms);
    EXPECT_TRUE(server->requests.isEmpty());
    // Restores the earlier pair, 12345678 and 1234567, which the final submit needs.
    widget<QLineEdit>("passwordField")->setText(password);
    widget<QLineEdit>("repeatField")->setText(QStringLiteral("1234567"));

    // Back to "Вход": the repeat field and the error go.
    click("modeSignIn");
    EXPECT_FALSE(shown("repeatField"));
    // The error has to be gone here, or the wait for formError further down would end before the
    // service has answered.
    EXPECT_FALSE(shown("formError"));

    // Eight characters that match are sent; the service's refusal shows under the form.
    click("modeRegister");
    // Completes the repeat to 12345678. It was kept while the sign-in face was shown, and so was
    // the password.
    type("repeatField", QStringLiteral("8"));
    click("submitButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("formError"); }));
    // Just the last submit went out; the three refused ones before it sent nothing.
    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests[0].path(), QByteArray("/api/auth/register"));
    // Nothing is scripted for this path, so the number is the handler's 503.
    EXPECT_EQ(text("formError"), QStringLiteral("Не удалось зарегистрироваться (503)"));
    // A failed sign-in keeps what was typed.
    EXPECT_EQ(widget<QLineEdit>("passwordField")->text(), QStringLiteral("12345678"));
}

TEST_F(SettingsScreenTest, SignInFormEnterSubmitsAndBusyDisablesItsButtons) {
    open();
    type("emailField", QStringLiteral("ann@example.org"));
    // Two characters are enough here: the rule of eight belongs to registration and must not keep
    // anybody from signing in.
    type("passwordField", QStringLiteral("pw"));
    QTest::keyClick(widget("passwordField"), Qt::Key_Return);
    ASSERT_TRUE(test::runUntil([&] { return server->requests.size() == 1; }));
    EXPECT_EQ(server->requests[0].path(), QByteArray("/api/auth/login"));
    ASSERT_TRUE(test::runUntil([&] { return shown("formError"); }));
    EXPECT_EQ(text("formError"), QStringLiteral("Не удалось войти (503)"));

    // Set by hand, since no request is running; the buttons must follow the state and not their
    // own press.
    change([](VpnState& s) { s.accountBusy = true; });
    EXPECT_TRUE(widget<ThemedButton>("submitButton")->isBusy());
    EXPECT_FALSE(widget("submitButton")->isEnabled());
    EXPECT_FALSE(widget("cabinetButton")->isEnabled());
    EXPECT_FALSE(widget("inviteButton")->isEnabled());
    change([](VpnState& s) { s.accountBusy = false; });
    EXPECT_FALSE(widget<ThemedButton>("submitButton")->isBusy());
    EXPECT_TRUE(widget("cabinetButton")->isEnabled());

    // A background failure shows under the form while no token is stored.
    change([](VpnState& s) { s.accountError = QStringLiteral("Ссылка устарела — попросите новую"); });
    EXPECT_TRUE(shown("accountError"));
    EXPECT_EQ(text("accountError"), QStringLiteral("Ссылка устарела — попросите новую"));
}

TEST_F(SettingsScreenTest, InviteRowIgnoresTextsWithoutACode) {
    open();
    // Too short to be taken as a code. The button and Enter are both tried, and both must do
    // nothing, without showing an error either.
    type("inviteField", QStringLiteral("abc"));
    click("inviteButton");
    QTest::keyClick(widget("inviteField"), Qt::Key_Return);
    test::runFor(50ms);
    EXPECT_TRUE(account->invites.isEmpty());
    EXPECT_FALSE(shown("formError"));

    // Cleared because type() would add the link to the "abc" still in the field.
    widget<QLineEdit>("inviteField")->clear();
    type("inviteField", QStringLiteral("torvex://invite?code=FRIEND-42"));
    QTest::keyClick(widget("inviteField"), Qt::Key_Return);
    ASSERT_TRUE(test::runUntil([&] { return account->invites.size() == 1; }));
    // The form hands the text over whole, with the scheme and the query; it does not cut the code
    // out itself.
    EXPECT_EQ(account->invites[0], QStringLiteral("torvex://invite?code=FRIEND-42"));
}

TEST_F(SettingsScreenTest, CabinetWaitingLineAndCancel) {
    open();
    click("cabinetButton");
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(platform.openedUrls.size(), 1);
    // The compared text stops at "state=", so the value that follows is left open.
    EXPECT_TRUE(platform.openedUrls[0].toString().startsWith(
        QStringLiteral("http://127.0.0.1:%1/vpn/?app=windows&state=").arg(server->port())));
    EXPECT_TRUE(shown("cabinetWaiting"));
    EXPECT_EQ(
        text("cabinetWaitingText"),
        QStringLiteral("Кабинет открыт в браузере — нажмите там «Войти в TORVEX». Если в кабинете вы ещё "
                       "не вошли, войдите там один раз."));
    click("cabinetCancel");
    EXPECT_FALSE(shown("cabinetWaiting"));
    EXPECT_FALSE(state().cabinetWaiting);
    // Cancelling has to drop the stored ssoState as well as the waiting flag in the state.
    EXPECT_FALSE(settings->get(keys::ssoState));
}

TEST_F(SettingsScreenTest, CodeViewTextsDigitsOnlyAndOtherAccountKeepsTheEmail) {
    open();
    type("emailField", QStringLiteral("bob@example.org"));
    // A pending challenge is what swaps the sign-in form for the code view; the method picks the
    // text and decides about the resend button.
    change([](VpnState& s) {
        s.pendingChallenge = QStringLiteral("ch-1");
        s.challengeMethod = QStringLiteral("totp");
    });
    EXPECT_TRUE(shown("codeView"));
    EXPECT_FALSE(shown("signInForm"));
    EXPECT_TRUE(widget("codeField")->hasFocus());
    EXPECT_EQ(text("codeText"),
              QStringLiteral("Откройте приложение-аутентификатор и введите код для Velmora"));
    // The code comes from the user's own app, so there is nothing to send again.
    EXPECT_FALSE(shown("resendButton"));

    change([](VpnState& s) {
        s.challengeMethod = QStringLiteral("email");
        s.challengeHint = QStringLiteral("b***@example.org");
    });
    EXPECT_EQ(text("codeText"),
              QStringLiteral("Код отправлен на почту b***@example.org. Он действует 10 минут"));
    EXPECT_TRUE(shown("resendButton"));
    // Without the hint the sentence must close up, with no double space or loose full stop where
    // the address was.
    change([](VpnState& s) { s.challengeHint.reset(); });
    EXPECT_EQ(text("codeText"), QStringLiteral("Код отправлен на почту. Он действует 10 минут"));
    // The letter, the hyphen and the space are dropped and the digits stay in order: 1, 2, 3, 4.
    type("codeField", QStringLiteral("12a-3 4"));
    EXPECT_EQ(widget<QLineEdit>("codeField")->text(), QStringLiteral("1234"));
    // A code copied from the e-mail, as mail programs hand it over: its digits are kept.
    auto* code = widget<QLineEdit>("codeField");
    // All four come down to 123456, whether the extra signs stand before, between or after the
    // digits.
    for (const char* pasted : {"123 456", "123456\n", "\t12 34 56\r\n", "Код: 123-456"}) {
        code->clear();
        QGuiApplication::clipboard()->setText(QString::fromUtf8(pasted));
        QTest::keyClick(code, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(code->text(), QStringLiteral("123456")) << pasted;
    }
    // Typing in the middle keeps the cursor where it was.
    code->setCursorPosition(3);
    // The space is dropped and the 9 goes in after the third digit: 123|456 becomes 1239|456. The
    // cursor belongs at 4, not at 5 as for two characters and not at the end, where replacing the
    // whole text would put it.
    QTest::keyClicks(code, QStringLiteral(" 9"));
    EXPECT_EQ(code->text(), QStringLiteral("1239456"));
    EXPECT_EQ(code->cursorPosition(), 4);

    click("otherAccountButton");
    EXPECT_FALSE(state().pendingChallenge);
    EXPECT_TRUE(shown("signInForm"));
    EXPECT_EQ(widget<QLineEdit>("emailField")->text(), QStringLiteral("bob@example.org"));
    // The address is worth keeping for the next try, but the code belongs to the challenge just
    // dropped.
    EXPECT_TRUE(widget<QLineEdit>("codeField")->text().isEmpty());
}

TEST_F(SettingsScreenTest, AccountCardRetryAndLimitText) {
    signIn(false);
    settings->set(keys::ssEmail, QStringLiteral("ann@example.org"));
    settings->set(keys::ssStatus, QStringLiteral("device_limit"));
    open();
    EXPECT_EQ(widget<StatusPill>("accountBadge")->text(), QStringLiteral("ЛИМИТ УСТРОЙСТВ"));
    EXPECT_EQ(text("accountDescription"),
              QStringLiteral("На аккаунте уже 5 устройств — выйдите из аккаунта на одном из старых"));
    click("retryButton");
    // The retry goes through the account link, so it is counted on the scripted link and not among
    // the server's requests.
    ASSERT_TRUE(test::runUntil([&] { return account->interactiveLinks == 1; }));
}

// A session whose renewal was refused asks for a new sign-in with the address filled in, and the
// sign-in replaces the dead token.
TEST_F(SettingsScreenTest, ExpiredSessionAsksToSignInAgain) {
    activeAccount(QStringLiteral("ann@example.org"));
    // Replaces the "active" just written. The account is otherwise complete, so the status alone
    // must bring the form back and hide the card and the devices.
    settings->set(keys::ssStatus, QStringLiteral("login_required"));
    open();
    EXPECT_TRUE(shown("signInForm"));
    EXPECT_FALSE(shown("accountCard"));
    EXPECT_FALSE(shown("devicesSection"));
    EXPECT_EQ(text("signInHint"), QStringLiteral("Сессия истекла — войдите снова"));
    EXPECT_EQ(widget<QLineEdit>("emailField")->text(), QStringLiteral("ann@example.org"));

    answers["/api/auth/login"] = {{200, R"({"token":"token-2"})"}};
    answers["/api/devices"] = {{200, kTwoDevices}};
    // Stands for a link step that succeeds: the status becomes active only through this hook. It
    // has to be in place before the form is submitted.
    account->onInteractiveLink = [&] {
        settings->set(keys::ssStatus, QStringLiteral("active"));
    };
    type("passwordField", QStringLiteral("password-1"));
    QTest::keyClick(widget("passwordField"), Qt::Key_Return);
    ASSERT_TRUE(test::runUntil([&] { return shown("accountCard") && shown("devicesSection"); }, 20s))
        << text("formError").toStdString();
    // Only the password was typed, so the address in the request comes from the field filled in by
    // the page.
    EXPECT_EQ(nlohmann::json::parse(server->requests[0].body.toStdString())["email"], "ann@example.org");
    EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "token-2");
    EXPECT_EQ(widget<StatusPill>("accountBadge")->text(), QStringLiteral("ПОДПИСКА АКТИВНА"));
}

// After the second factor the token is stored before the e-mail: a failing link step must show
// under the form, which is all the user sees, instead of looking like a sign-out.
TEST_F(SettingsScreenTest, LinkFailureAfterTheCodeShowsUnderTheForm) {
    open();
    change([](VpnState& s) {
        s.pendingChallenge = QStringLiteral("ch-1");
        s.challengeMethod = QStringLiteral("email");
    });
    answers["/api/auth/login/verify"] = {{200, R"({"token":"token-2fa"})"}};
    const QString failure =
        QStringLiteral("Сервер TORVEX не отвечает из этой сети — повторяем автоматически");
    // Makes the link step fail after the code itself was accepted, which is the moment this test
    // is about.
    account->linkFailure = failure;
    type("codeField", QStringLiteral("424242"));
    click("confirmButton");
    // The counter alone may go up before the failure has been dealt with; accountBusy going down
    // marks the end of the whole sign-in.
    ASSERT_TRUE(test::runUntil([&] { return account->interactiveLinks == 1 && !state().accountBusy; }, 20s));
    EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "token-2fa");
    // The token is stored, yet the form is still up, so an error placed on the account card would
    // not be seen.
    EXPECT_TRUE(shown("signInForm"));
    EXPECT_TRUE(shown("accountError"));
    EXPECT_EQ(text("accountError"), failure);
}

// "ВЫЙТИ" shows that it works while the unlink waits, keeps the other account buttons still, and
// a second press sends nothing more.
TEST_F(SettingsScreenTest, SignOutShowsItIsWorkingAndRunsOnce) {
    activeAccount(QStringLiteral("ann@example.org"));
    settings->set(keys::ssStatus, QStringLiteral("not_approved")); // "ПОВТОРИТЬ" is shown
    // Keeps the sign-out in its middle state for as long as the test needs to press the buttons
    // again.
    hold = {"/api/unlink"};
    open();
    click("signOutButton");
    ASSERT_TRUE(test::runUntil([&] { return held.size() == 1; }, 10s));
    EXPECT_TRUE(widget<ThemedButton>("signOutButton")->isBusy());
    EXPECT_FALSE(widget("retryButton")->isEnabled());
    // Both presses meet disabled buttons; the pause after them gives a wrongly sent request time
    // to be counted.
    click("signOutButton");
    click("retryButton");
    test::runFor(200ms);
    EXPECT_EQ(requestsFor("/api/unlink"), 1);
    EXPECT_EQ(account->interactiveLinks, 0);
    // The account stays on the page until the unlink is answered, and only then does the form
    // return.
    EXPECT_TRUE(shown("accountCard"));

    release("/api/unlink", 200, "{}");
    ASSERT_TRUE(test::runUntil([&] { return shown("signInForm"); }, 10s));
    EXPECT_FALSE(settings->get(keys::ssToken));
    EXPECT_FALSE(state().signingOut);
    // Still one after the answer: the second press was dropped and not put off until later.
    EXPECT_EQ(requestsFor("/api/unlink"), 1);
}

// "ОТПРАВИТЬ КОД ЕЩЁ РАЗ": one request at a time, the old error goes when it starts, and only a
// code the service sent is reported as sent.
TEST_F(SettingsScreenTest, ResendRunsOnceAndTellsRefusalsApart) {
    open();
    change([](VpnState& s) {
        s.pendingChallenge = QStringLiteral("ch-1");
        s.challengeMethod = QStringLiteral("email");
        s.challengeHint = QStringLiteral("a***@example.org");
    });
    answers["/api/auth/login/verify"] = {{400, R"({"error":"invalid_code"})"}};
    type("codeField", QStringLiteral("111111"));
    click("confirmButton");
    // This leaves an error on the screen, so the first resend below has something to clear.
    ASSERT_TRUE(test::runUntil([&] { return shown("codeError"); }, 10s));
    EXPECT_EQ(text("codeError"), QStringLiteral("Неверный код"));

    hold = {"/api/auth/login/resend"};
    // The refusals come first and the success last. Every round then starts with an error left by
    // the step before it, and the check that a new request clears it has something to prove.
    const struct {
        int status;
        QByteArray body;
        const char* error; // nullptr: sent
    } cases[] = {
        {429, R"({"error":"too_many_attempts"})", "Слишком много попыток. Попробуйте позже"},
        {400, R"({"error":"challenge_expired"})", "Слишком долго: введите почту и пароль заново"},
        {500, "{}", "Не удалось отправить код (500)"},
        {200, R"({"status":"sent"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        dropSnackBars();
        // The server's count grows from round to round, so each round is measured against the
        // number it started with.
        const int before = requestsFor("/api/auth/login/resend");
        click("resendButton");
        ASSERT_TRUE(test::runUntil([&] { return held.size() == 1; }, 10s));
        EXPECT_FALSE(shown("codeError")); // the old error is about the old code
        EXPECT_FALSE(widget("resendButton")->isEnabled());
        // Pressed while the first request is held. The count below must have grown by one, not by
        // two.
        click("resendButton");
        test::runFor(100ms);
        EXPECT_EQ(requestsFor("/api/auth/login/resend"), before + 1);

        release("/api/auth/login/resend", c.status, c.body);
        // The button coming back shows that the answer has been handled, so the texts can be read
        // now.
        ASSERT_TRUE(test::runUntil([&] { return widget("resendButton")->isEnabled(); }, 10s));
        if (c.error) {
            EXPECT_TRUE(shown("codeError"));
            EXPECT_EQ(text("codeError"), QString::fromUtf8(c.error));
            // A refused resend may not claim that a code is on its way.
            EXPECT_NE(snack(), QStringLiteral("Код отправлен ещё раз"));
        } else {
            EXPECT_FALSE(shown("codeError"));
            EXPECT_EQ(snack(), QStringLiteral("Код отправлен ещё раз"));
        }
    }
}

// "ВОЙТИ ДРУГИМ АККАУНТОМ" while the code is being checked: whatever the answer, it changes nothing.
TEST_F(SettingsScreenTest, AnswerForAnAbandonedChallengeChangesNothing) {
    open();
    type("emailField", QStringLiteral("bob@example.org"));
    hold = {"/api/auth/login/verify"};
    // The two answers could do harm in different ways: the first could sign in an account the user
    // has turned away from, the second could put an error about the old code on the fresh form.
    const Answer cases[] = {{200, R"({"token":"token-of-bob"})"}, {400, R"({"error":"invalid_code"})"}};
    for (const Answer& c : cases) {
        SCOPED_TRACE(c.status);
        // Set again in each round, since the press on "otherAccountButton" removes the challenge
        // of the round before.
        change([](VpnState& s) {
            s.pendingChallenge = QStringLiteral("ch-1");
            s.challengeMethod = QStringLiteral("email");
        });
        type("codeField", QStringLiteral("424242"));
        click("confirmButton");
        ASSERT_TRUE(test::runUntil([&] { return held.size() == 1; }, 10s));
        // The code is still being checked at this point: the reply is held and is released only
        // once the form is back.
        click("otherAccountButton");
        EXPECT_TRUE(shown("signInForm"));
        release("/api/auth/login/verify", c.status, c.body);
        ASSERT_TRUE(test::runUntil([&] { return !state().accountBusy; }, 10s));
        // Time for a late effect to show, since the checks below all expect that nothing has
        // changed.
        test::runFor(100ms);
        EXPECT_FALSE(settings->get(keys::ssToken));
        EXPECT_EQ(account->interactiveLinks, 0);
        EXPECT_TRUE(shown("signInForm"));
        EXPECT_FALSE(shown("formError"));
        EXPECT_FALSE(shown("accountError"));
        EXPECT_EQ(widget<QLineEdit>("emailField")->text(), QStringLiteral("bob@example.org"));
    }
}

// A device joined only by invite has no account token: no device list, no add-device card.
TEST_F(SettingsScreenTest, DeviceSectionsNeedAToken) {
    settings->set(keys::inviteCode, QStringLiteral("Invite77"));
    settings->set(keys::personalSub, true);
    settings->set(keys::subUrl, QStringLiteral("https://sub.example/u/1"));
    settings->set(keys::ssStatus, QStringLiteral("active"));
    state().status = VpnStatus::Connected;
    // Guards the setup: this device can connect, so what keeps the sections away is the missing
    // token and not a missing subscription.
    ASSERT_TRUE(controller->canConnect());
    // A list is ready although none should be asked for. If the page did ask, the request would
    // show in the count below.
    answers["/api/devices"] = {{200, kTwoDevices}};
    open();
    EXPECT_TRUE(shown("signInForm"));
    EXPECT_FALSE(shown("devicesSection"));
    test::runFor(200ms);
    EXPECT_EQ(requestsFor("/api/devices"), 0);
}

// Sign out and in as somebody else without leaving the page: nothing of the first account stays,
// and a link the first account asked for neither shows nor reaches the clipboard.
TEST_F(SettingsScreenTest, AnotherAccountSeesOnlyItsOwnDevices) {
    activeAccount(QStringLiteral("ann@example.org"));
    // The first load gets the first account's list and the next one gets the second's. An extra
    // reload before the change of accounts would use up the first answer too early, which is why
    // the requests are counted further down.
    answers["/api/devices"] = {
        {200, kTwoDevices},
        {200, R"({"status":"ok","limit":3,"devices":[{"id":"b1","name":"BOB-MAC","platform":"macos"}]})"}};
    open();
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 2; }, 10s));
    // These three are answered in another order than they are sent: the removal, the unlink and,
    // after the sign-out, the link.
    hold = {"/api/invite", "/api/device-remove", "/api/unlink"};
    click("createLinkButton");
    // Row 1 is the phone. Its removal is confirmed in the dialog, so the request is already on its
    // way when the sign-out starts.
    page().devicesSection()->askRemove(1);
    auto* dialog = root->findChild<ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QWidget*>(QStringLiteral("dialogYes")), Qt::LeftButton);
    ASSERT_TRUE(test::runUntil([&] { return held.size() == 2; }, 10s));

    // While the sign-out waits for the unlink, the sections stay as they are and take no input;
    // the removal's answer, which belongs to the account going away, changes nothing.
    click("signOutButton");
    ASSERT_TRUE(test::runUntil([&] { return held.size() == 3; }, 10s));
    EXPECT_FALSE(widget("createLinkButton")->isEnabled());
    EXPECT_FALSE(rows()[0]->trailing()->isEnabled());
    // This answer lists a single device. If it were applied, one row would be left, so two rows
    // show that it was dropped.
    release("/api/device-remove", 200,
            R"({"status":"ok","limit":5,"devices":[{"id":"pc","name":"ANN-PC"}]})");
    test::runFor(100ms);
    EXPECT_EQ(rows().size(), 2);
    release("/api/unlink", 200, "{}");
    ASSERT_TRUE(test::runUntil([&] { return shown("signInForm"); }, 10s));
    // The second list is still unused, so it is what the next account will get.
    EXPECT_EQ(requestsFor("/api/devices"), 1);

    // The link Ann asked for arrives after her sign-out: neither kept nor copied.
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    // Clears earlier messages, so the empty snack() below shows that the late link announced
    // nothing.
    dropSnackBars();
    release("/api/invite", 200, R"({"status":"ok","url":"torvex://invite?code=ANN-LINK-1"})");
    test::runFor(200ms);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    EXPECT_TRUE(snack().isEmpty());

    // Bob signs in.
    activeAccount(QStringLiteral("bob@example.org"));
    controller->notify();
    ASSERT_TRUE(shown("devicesSection"));
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 1; }, 10s)) << text("deviceLine").toStdString();
    EXPECT_EQ(rows()[0]->title(), QStringLiteral("BOB-MAC"));
    // Both numbers come from the second account's answer; the first account's limit was 5.
    EXPECT_EQ(text("deviceLine"), QStringLiteral("Занято 1 из 3. Удалите лишнее — место освободится сразу."));
    EXPECT_FALSE(shown("createdLink"));
    // Asks the section itself as well as the screen, since a link that is only hidden could still
    // turn up later.
    EXPECT_FALSE(page().devicesSection()->createdLink());
    EXPECT_EQ(widget<ThemedButton>("createLinkButton")->text(), QStringLiteral("СОЗДАТЬ ССЫЛКУ"));
    EXPECT_TRUE(widget("createLinkButton")->isEnabled());
}

// The list that failed to load can be asked for again; a failed add-device link shows under its
// own button, not in the device card above it.
TEST_F(SettingsScreenTest, DeviceListRetryAndLinkFailureBesideItsButton) {
    activeAccount(QStringLiteral("ann@example.org"));
    // The first answer makes the list fail, and the retry gets the second.
    answers["/api/devices"] = {{503, "{}"}, {200, kTwoDevices}};
    // A refusal that comes with HTTP status 200: it stands in the body, so the page has to read
    // that too.
    answers["/api/invite"] = {{200, R"({"status":"not_approved"})"}};
    open();
    ASSERT_TRUE(test::runUntil(
        [&] { return text("deviceLine") == QStringLiteral("Список устройств сейчас недоступен"); }, 10s));
    ASSERT_TRUE(shown("retryDeviceList"));
    click("retryDeviceList");
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 2; }, 10s));
    EXPECT_FALSE(shown("retryDeviceList"));
    // Kept for a comparison after the link has failed, when the line in the device card must not
    // have changed.
    const QString summary = text("deviceLine");

    click("createLinkButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("linkError"); }, 10s));
    EXPECT_EQ(text("linkError"), QStringLiteral("Доступ к VPN ещё не одобрен"));
    EXPECT_EQ(text("deviceLine"), summary);
    EXPECT_FALSE(shown("createdLink"));
}

// The smallest window: a long name gives way, the marker of this computer stays whole.
TEST_F(SettingsScreenTest, CurrentDeviceMarkerStaysWholeAt380) {
    activeAccount(QStringLiteral("ann@example.org"));
    answers["/api/devices"] = {{200, R"({"status":"ok","limit":5,"devices":[
        {"id":"pc","name":"DESKTOP-RABOCHIY-KOMPYUTER-ANNY-PETROVOY-2025","platform":"windows","current":true},
        {"id":"p1","name":"Pixel 8","platform":"android"}]})"}};
    // Narrow enough that the long name cannot fit beside the marker.
    open({380, 640});
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 2; }, 10s));
    // Gives the layout time to set the row's final width, on which the cut depends.
    test::runFor(50ms);
    // shownTitle() is the text after cutting and title() the full one; only the first may lose
    // letters, and it must lose them before the marker.
    const QString shownTitle = rows()[0]->shownTitle();
    EXPECT_TRUE(shownTitle.startsWith(QStringLiteral("DESKTOP-"))) << shownTitle.toStdString();
    EXPECT_TRUE(shownTitle.endsWith(QStringLiteral("… · это устройство"))) << shownTitle.toStdString();
    EXPECT_EQ(rows()[1]->shownTitle(), QStringLiteral("Pixel 8"));
    EXPECT_EQ(rows()[0]->title(),
              QStringLiteral("DESKTOP-RABOCHIY-KOMPYUTER-ANNY-PETROVOY-2025 · это устройство"));
}

// The QR code read back by an independent decoder (zbar) gives the share link.
TEST(QrCodeView, DecodesToTheShareLink) {
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    // The decoder is an outside program, so without it the test is skipped and not failed.
    if (zbar.isEmpty())
        GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
    const QString link =
        QStringLiteral("https://vpn.velmora.example/sub/4f1c2a9e-77b0-4c5e-9d1a-0c6b2f0e9a31.xray");
    const QImage image = QrCodeView::render(link);
    ASSERT_EQ(image.size(), QSize(180, 180));
    // White margin, black modules.
    EXPECT_EQ(image.pixel(5, 5), qRgb(255, 255, 255));
    // The top-left corner of a QR code holds a finder pattern, which is the same for any content,
    // so this pixel does not depend on the link.
    EXPECT_EQ(image.pixel(12, 12), qRgb(0, 0, 0));
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("qr.png"));
    // PNG loses nothing, so the decoder sees the pixels as they were rendered. The folder and the
    // file go away with `dir`.
    ASSERT_TRUE(image.save(file));
    QProcess decoder;
    // With --raw the decoder prints the content without the name of the code type before it; -q
    // leaves out its statistics.
    decoder.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    ASSERT_TRUE(decoder.waitForFinished(20000));
    EXPECT_EQ(decoder.exitCode(), 0) << decoder.readAllStandardError().toStdString();
    // trimmed() takes off the line end that the decoder prints after the content.
    EXPECT_EQ(QString::fromUtf8(decoder.readAllStandardOutput()).trimmed(), link);
}

} // namespace

namespace {

// The remove question answers "no" for Escape, a click beside it and the window going away, once.
TEST(ConfirmDialogTest, EverythingButYesIsNo) {
    const struct {
        const char* how;
        std::function<void(QWidget& window, ConfirmDialog& dialog)> act;
        bool yes;
    } cases[] = {
        {"yes",
         [](QWidget&, ConfirmDialog& d) {
             QTest::mouseClick(d.findChild<QWidget*>("dialogYes"), Qt::LeftButton);
         },
         true},
        {"no",
         [](QWidget&, ConfirmDialog& d) {
             QTest::mouseClick(d.findChild<QWidget*>("dialogNo"), Qt::LeftButton);
         },
         false},
        {"escape", [](QWidget&, ConfirmDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
        {"beside",
         [](QWidget&, ConfirmDialog& d) { QTest::mouseClick(&d, Qt::LeftButton, {}, QPoint(3, 3)); }, false},
        {"window closed", [](QWidget& w, ConfirmDialog&) { w.close(); }, false},
    };
    // Each case gets its own window and dialog, so no answer carries over from the case before.
    for (const auto& c : cases) {
        QWidget window;
        window.resize(420, 760);
        auto* white = new QWidget(&window);
        white->setGeometry(window.rect());
        white->setAutoFillBackground(true);
        // On white an undimmed corner would read 255 in red, so a value below 200 can only come
        // from the dialog's shade.
        white->setPalette(QPalette(Qt::white));
        window.show();
        ConfirmDialog* dialog =
            ConfirmDialog::ask(&window, "Удалить устройство?", "Текст", "Отмена", "Удалить");
        test::runFor(20ms);
        EXPECT_EQ(dialog->geometry(), window.rect()); // the whole window is dimmed and blocked
        const QImage shot = window.grab().toImage();
        for (const QPoint corner : {QPoint(5, 5), QPoint(5, 750), QPoint(410, 750)})
            EXPECT_LT(qRed(shot.pixel(corner)), 200) << c.how << " " << corner.y();
        // A list and not a flag: a dialog that answered twice, say for the key and again on
        // closing, would leave two entries and fail the comparison.
        QList<bool> answers;
        QObject::connect(dialog, &ConfirmDialog::answered, [&](bool yes) { answers << yes; });
        c.act(window, *dialog);
        test::runFor(20ms);
        EXPECT_EQ(answers, QList<bool>{c.yes}) << c.how;
    }
}

} // namespace

namespace {

// The settings page with the keyboard alone and read by assistive tools.

QString focusName() {
    // No focus at all gives a marker text, which stays apart from the empty string of a focused
    // widget that has no object name.
    const QWidget* focused = QApplication::focusWidget();
    return focused ? focused->objectName() : QStringLiteral("(nothing)");
}

QString accessibleName(QObject* object) {
    // An object without an accessible interface reads as unnamed, so the same check catches both.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// Sends the key to whatever has the focus, as a keyboard does, so a misplaced focus shows in the
// outcome. A failed ASSERT leaves only this helper; the test that called it runs on, marked as
// failed.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, key, modifiers);
}

// Tab (or Shift+Tab) from the focused control round the window back to it: each stop as
// "objectName: accessible name".
QStringList tabRound(bool backwards = false) {
    QStringList stops;
    const QWidget* start = QApplication::focusWidget();
    // The limit ends the walk if the focus circles without meeting the start again; the longest
    // expected round has 13 stops. With nothing focused at the beginning the list stays empty.
    for (int i = 0; i < 60 && start; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget* now = QApplication::focusWidget();
        // A lost focus ends the walk, and the marker at the end of the list shows after which
        // control it happened.
        if (!now)
            return stops << QStringLiteral("(nothing)");
        // The control the round starts from is not part of the list.
        if (now == start)
            break;
        stops << now->objectName() + QStringLiteral(": ") + accessibleName(now);
    }
    return stops;
}

// One entry of the accessibility tree as a screen reader would get it. The texts are copies;
// `object` is not owned and must still exist when a test uses it.
struct Shown {
    QAccessible::Role role;
    QString name;
    QString description;
    QObject* object;
};

// Goes depth first and puts a parent before its children. An invisible entry is left out together
// with everything below it, so hidden faces of the page do not get into the list.
void collect(QAccessibleInterface* iface, QList<Shown>& out) {
    if (!iface || iface->state().invisible)
        return;
    out << Shown{iface->role(), iface->text(QAccessible::Name), iface->text(QAccessible::Description),
                 iface->object()};
    for (int i = 0; i < iface->childCount(); ++i)
        collect(iface->child(i), out);
}

QList<Shown> shownTree(QWidget* widget) {
    QList<Shown> out;
    collect(QAccessible::queryAccessibleInterface(widget), out);
    return out;
}

TEST_F(SettingsScreenTest, TabVisitsEveryControlInReadingOrderEachNamed) {
    const QStringList signedOut{
        "modeSignIn: Вход",
        "modeRegister: Регистрация",
        "emailField: Email",
        "passwordField: Пароль",
        "submitButton: ВОЙТИ",
        "cabinetButton: ВОЙТИ ЧЕРЕЗ ЛИЧНЫЙ КАБИНЕТ",
        "inviteField: Код или ссылка",
        "inviteButton: ДОБАВИТЬ",
        "copyProxyButton: Скопировать адрес прокси",
        "reportButton: СКОПИРОВАТЬ ОТЧЁТ",
        "updateCheckButton: ПРОВЕРИТЬ ОБНОВЛЕНИЯ",
        "minimiseButton: Свернуть",
        "closeButton: Закрыть",
    };
    const QStringList signedIn{
        "signOutButton: ВЫЙТИ",
        "copyShareLink: Скопировать ссылку подписки",
        "deleteDevice: Удалить устройство ANN-PC",
        "deleteDevice: Удалить устройство Pixel 8",
        "createLinkButton: СОЗДАТЬ ССЫЛКУ",
        "copyProxyButton: Скопировать адрес прокси",
        "reportButton: СКОПИРОВАТЬ ОТЧЁТ",
        "updateCheckButton: ПРОВЕРИТЬ ОБНОВЛЕНИЯ",
        "minimiseButton: Свернуть",
        "closeButton: Закрыть",
    };
    for (const bool withAccount : {false, true}) {
        SCOPED_TRACE(withAccount ? "signed in" : "signed out");
        if (withAccount) {
            // The signed-out window goes first, so the second round builds a page that finds the
            // account in place from the start.
            root.reset();
            activeAccount(QStringLiteral("ann@example.org"));
            answers["/api/devices"] = {{200, kTwoDevices}};
        }
        open();
        if (withAccount) {
            ASSERT_TRUE(test::runUntil([&] { return rows().size() == 2; }, 10s));
        }
        test::runFor(20ms); // rows new in a layout show a turn of the event loop later
        const QStringList& order = withAccount ? signedIn : signedOut;
        // The round starts and ends on the back button, so the lists do not hold it and its name
        // is checked on its own.
        widget("backButton")->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(tabRound().join('\n').toStdString(), order.join('\n').toStdString());
        QStringList back = order;
        // Shift+Tab must pass the same stops in exactly the opposite order.
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(tabRound(true).join('\n').toStdString(), back.join('\n').toStdString());
        EXPECT_EQ(accessibleName(widget("backButton")), QStringLiteral("Назад"));

        // Every control that takes the focus is on that round (the list's scroll area is none), and
        // everything assistive tools can act on is named.
        for (QWidget* w : page().findChildren<QWidget*>()) {
            // Looks from the other side: the round proves which controls were reached, and this
            // finds any that can take the focus but were missed.
            if (w->isVisibleTo(&page()) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
                w->objectName() != QStringLiteral("backButton")) {
                EXPECT_TRUE(
                    std::any_of(order.begin(), order.end(),
                                [&](const QString& s) { return s.startsWith(w->objectName() + ":"); }))
                    << "off the round: " << w->metaObject()->className() << " "
                    << w->objectName().toStdString();
            }
        }
        for (const Shown& shown : shownTree(&page())) {
            // Plain texts and containers may be without a name; only entries that can take the
            // focus need one.
            if (QAccessible::queryAccessibleInterface(shown.object)->state().focusable) {
                EXPECT_FALSE(shown.name.isEmpty()) << "unnamed " << shown.object->metaObject()->className();
            }
        }
    }
}

TEST_F(SettingsScreenTest, ChecksAreHiddenTheCodeTheBadgeAndTheDevicesAreRead) {
    activeAccount(QStringLiteral("ann@example.org"));
    answers["/api/devices"] = {{200, kTwoDevices}};
    open();
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 2; }, 10s));
    test::runFor(20ms);
    QStringList texts;
    QList<Shown> items;
    for (const Shown& shown : shownTree(&page())) {
        texts << shown.name;
        if (shown.role == QAccessible::ListItem)
            items << shown;
        // The tick signs are decoration, and a screen reader should not read them out.
        EXPECT_NE(shown.name, QStringLiteral("✓"));
    }
    for (const char* text : {"НАСТРОЙКИ", "QR-код подписки для iPhone", "Подписка активна", "ann@example.org",
                             "Мои устройства", "Лучший протокол", "TORVEX 1.0.29 · семейство Velmora"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    EXPECT_EQ(QAccessible::queryAccessibleInterface(widget("qrCode"))->role(), QAccessible::Graphic);
    QStringList rowsRead;
    for (const Shown& item : items)
        rowsRead << item.name + " / " + item.description;
    // Four list items in all: the two devices and the proxy row are checked by their texts below,
    // and one more is only counted.
    EXPECT_EQ(rowsRead.size(), 4);
    // The subtitle is taken from the row itself, so this checks that it is passed on as the
    // description, whatever its wording.
    EXPECT_TRUE(rowsRead.contains(QStringLiteral("ANN-PC · это устройство / ") + rows()[0]->subtitle()));
    EXPECT_TRUE(rowsRead.contains(QStringLiteral("Pixel 8 / ") + rows()[1]->subtitle()));
    EXPECT_TRUE(rowsRead.contains(QStringLiteral("HTTP и SOCKS5 на этом ПК / ") +
                                  widget<ListRow>("proxyRow")->subtitle()));
}

TEST_F(SettingsScreenTest, ModeChoiceIsTwoCheckableTabs) {
    open();
    // Both interfaces are kept for the whole test, but state() is asked again at each check and so
    // follows every change.
    auto* signInTab = QAccessible::queryAccessibleInterface(widget("modeSignIn"));
    auto* registerTab = QAccessible::queryAccessibleInterface(widget("modeRegister"));
    for (auto* tab : {signInTab, registerTab}) {
        EXPECT_EQ(tab->role(), QAccessible::PageTab);
        EXPECT_TRUE(tab->state().checkable);
    }
    EXPECT_TRUE(signInTab->state().checked);
    EXPECT_FALSE(registerTab->state().checked);
    widget("modeRegister")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    EXPECT_TRUE(page().accountSection()->registerMode());
    EXPECT_FALSE(signInTab->state().checked);
    EXPECT_TRUE(registerTab->state().checked);
    // The chosen tab pressed again stays chosen.
    press(Qt::Key_Space);
    EXPECT_TRUE(page().accountSection()->registerMode());
    EXPECT_TRUE(registerTab->state().checked);
    // Presses the tab through its accessible action, the way assistive tools do, with neither a
    // key nor a click.
    signInTab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_FALSE(page().accountSection()->registerMode());
    EXPECT_TRUE(signInTab->state().checked);
}

// Where the focus goes when the face changes under it, and what Enter does in the fields.
TEST_F(SettingsScreenTest, FocusLandsOnTheNewFaceAndEnterMovesOn) {
    open();
    ASSERT_EQ(focusName(), QStringLiteral("emailField"));
    QTest::keyClicks(widget("emailField"), QStringLiteral("ann@example.org"));
    press(Qt::Key_Return);
    EXPECT_EQ(focusName(), QStringLiteral("passwordField"));
    // Enter in the first field only moves on; a half-filled form is not sent.
    EXPECT_EQ(requestsFor("/api/auth/login"), 0);

    // A second factor: the code field.
    change([](VpnState& s) {
        s.pendingChallenge = QStringLiteral("ch-1");
        s.challengeMethod = QStringLiteral("totp");
    });
    EXPECT_EQ(focusName(), QStringLiteral("codeField"));
    // Signed in: the card itself, read as a whole, while the subscription is on its way.
    settings->set(keys::ssToken, QStringLiteral("token-1"));
    settings->set(keys::ssEmail, QStringLiteral("ann@example.org"));
    // This one change ends the challenge and also makes the page look at the token and the address
    // written just before.
    change([](VpnState& s) { s.pendingChallenge.reset(); });
    EXPECT_TRUE(shown("accountCard"));
    EXPECT_EQ(focusName(), QStringLiteral("accountCard"));
    // The session expired: back on the form with the address in, on the password.
    settings->set(keys::ssStatus, QStringLiteral("login_required"));
    // An empty change: the status went straight into the settings, and the page needs a
    // notification to see it.
    change([](VpnState&) {});
    EXPECT_TRUE(shown("signInForm"));
    // The address is already filled in, so the password is the next thing to type.
    EXPECT_EQ(focusName(), QStringLiteral("passwordField"));

    // A face that changes while the focus is elsewhere on the page leaves it there.
    widget("copyProxyButton")->setFocus(Qt::TabFocusReason);
    settings->set(keys::ssStatus, QStringLiteral("active"));
    change([](VpnState&) {});
    EXPECT_EQ(focusName(), QStringLiteral("copyProxyButton"));
}

// A button that turns busy under the focus lets it go; the focus comes back to it once it can be
// pressed again, or, when it went away, to the first control of the face: never left nowhere.
TEST_F(SettingsScreenTest, FocusLetGoByABusyButtonComesBack) {
    open();
    // A sign-in pressed on its button that fails: back on the button for another try.
    widget("submitButton")->setFocus(Qt::TabFocusReason);
    // A busy button is disabled, and Qt takes the focus away from a disabled widget, so for a
    // while nothing has it.
    change([](VpnState& s) { s.accountBusy = true; });
    EXPECT_EQ(focusName(), QStringLiteral("(nothing)"));
    change([](VpnState& s) { s.accountBusy = false; });
    EXPECT_EQ(focusName(), QStringLiteral("submitButton"));

    // Signed in, the retry pressed by keys; the subscription is fetched and arrives, and the retry
    // goes away: the focus goes to the card, never on to "ВЫЙТИ".
    settings->set(keys::ssToken, QStringLiteral("token-1"));
    settings->set(keys::ssEmail, QStringLiteral("ann@example.org"));
    change([](VpnState&) {});
    // With a token but no status yet the card offers the retry, which can therefore take the
    // focus.
    widget("retryButton")->setFocus(Qt::TabFocusReason);
    change([](VpnState& s) { s.accountBusy = true; });
    EXPECT_EQ(focusName(), QStringLiteral("(nothing)"));
    // The new status is written before the busy flag drops, so one notification both ends the wait
    // and hides the button that the focus would have returned to.
    settings->set(keys::ssStatus, QStringLiteral("active"));
    settings->set(keys::personalSub, true);
    settings->set(keys::subUrl, QStringLiteral("https://sub.velmora.example/u/1"));
    change([](VpnState& s) { s.accountBusy = false; });
    EXPECT_FALSE(shown("retryButton"));
    EXPECT_EQ(focusName(), QStringLiteral("accountCard"));

    // Focus the user moved elsewhere meanwhile stays where the user put it.
    widget("copyProxyButton")->setFocus(Qt::TabFocusReason);
    // Signing out disables the account's buttons, but the focus is on none of them, so there is
    // nothing to bring back.
    change([](VpnState& s) { s.signingOut = true; });
    change([](VpnState& s) { s.signingOut = false; });
    EXPECT_EQ(focusName(), QStringLiteral("copyProxyButton"));
}

// A sign-in by keys ends on the card, which tells who is signed in; the next Enter, the most natural
// key to press, changes nothing (it once landed on "ВЫЙТИ" and signed the user out).
TEST_F(SettingsScreenTest, KeyboardSignInLandsOnTheCardWhereEnterChangesNothing) {
    answers["/api/auth/login"] = {{200, R"({"token":"token-1"})"}};
    answers["/api/devices"] = {{200, kTwoDevices}};
    // What a successful link would leave behind: the status, a personal subscription and its
    // address.
    account->onInteractiveLink = [&] {
        settings->set(keys::ssStatus, QStringLiteral("active"));
        settings->set(keys::personalSub, true);
        settings->set(keys::subUrl, QStringLiteral("https://sub.velmora.example/u/1"));
    };
    open();
    ASSERT_EQ(focusName(), QStringLiteral("emailField"));
    QTest::keyClicks(widget("emailField"), QStringLiteral("ann@example.org"));
    press(Qt::Key_Return);
    QTest::keyClicks(widget("passwordField"), QStringLiteral("password-1"));
    press(Qt::Key_Return);
    // Waits for both, since the sections may appear while the sign-in is still busy and the focus
    // has not settled.
    ASSERT_TRUE(test::runUntil([&] { return shown("devicesSection") && !state().accountBusy; }, 20s))
        << text("formError").toStdString();
    test::runFor(20ms); // rows new in a layout show a turn of the event loop later

    EXPECT_EQ(focusName(), QStringLiteral("accountCard"));
    QAccessibleInterface* card = QAccessible::queryAccessibleInterface(widget("accountCard"));
    EXPECT_TRUE(card->state().focused);
    EXPECT_EQ(card->text(QAccessible::Name), QStringLiteral("Вы вошли как ann@example.org"));
    EXPECT_EQ(card->text(QAccessible::Description),
              QStringLiteral("Подписка активна. Одна подписка на все устройства этого аккаунта"));
    // Pressed twice, in case the first press moved the focus onto a button that the second would
    // then trigger.
    press(Qt::Key_Return);
    press(Qt::Key_Return);
    test::runFor(200ms);
    EXPECT_EQ(requestsFor("/api/unlink"), 0);
    EXPECT_FALSE(state().signingOut);
    EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "token-1");
    EXPECT_TRUE(shown("accountCard"));
    EXPECT_EQ(focusName(), QStringLiteral("accountCard"));
}

TEST_F(SettingsScreenTest, ExpiredSessionOpensOnThePasswordField) {
    activeAccount(QStringLiteral("ann@example.org"));
    settings->set(keys::ssStatus, QStringLiteral("login_required"));
    open();
    // The form opens with the stored address in it, so the focus skips that field from the start.
    EXPECT_EQ(focusName(), QStringLiteral("passwordField"));
}

// Removing devices by keys: the focus stays in the list, on the row that took the removed one's place.
TEST_F(SettingsScreenTest, FocusAfterARemovalGoesToTheNeighbouringRow) {
    activeAccount(QStringLiteral("ann@example.org"));
    answers["/api/devices"] = {{200, R"({"status":"ok","limit":5,"devices":[
        {"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"c","name":"C"}]})"}};
    // One answer for each removal below, in order: B goes, the next is refused, C goes, and then A
    // leaves an empty list.
    answers["/api/device-remove"] = {
        {200, R"({"status":"ok","limit":5,"devices":[{"id":"a","name":"A"},{"id":"c","name":"C"}]})"},
        {500, "{}"},
        {200, R"({"status":"ok","limit":5,"devices":[{"id":"a","name":"A"}]})"},
        {200, R"({"status":"ok","limit":5,"devices":[]})"}};
    open();
    ASSERT_TRUE(test::runUntil([&] { return rows().size() == 3; }, 10s));
    test::runFor(20ms);
    // Removes a row without the mouse and returns once the service has answered and the rows have
    // settled. An ASSERT in here leaves only the lambda, so the row counts are checked again after
    // each call.
    const auto removeByKeys = [&](int row) {
        rows()[row]->trailing()->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Return);
        // The dialog opens on "no", so a stray Enter removes nothing; one Tab leads to the button
        // that confirms.
        ASSERT_EQ(focusName(), QStringLiteral("dialogNo"));
        press(Qt::Key_Tab);
        press(Qt::Key_Return);
        ASSERT_TRUE(test::runUntil([&] { return !page().devicesSection()->busy(); }, 10s));
        test::runFor(20ms);
    };
    // The focus sits on a row's delete button, which has the same object name in each row, so the
    // row's title is returned. Outside the rows it is the object name of whatever has the focus.
    const auto focusedRow = [&]() -> QString {
        for (ListRow* r : rows())
            if (r->trailing()->hasFocus())
                return r->title();
        return focusName();
    };
    removeByKeys(1); // B: C takes its place
    ASSERT_EQ(rows().size(), 2);
    EXPECT_EQ(focusedRow(), QStringLiteral("C"));
    removeByKeys(1); // refused: C keeps it
    ASSERT_EQ(rows().size(), 2);
    EXPECT_EQ(focusedRow(), QStringLiteral("C"));
    removeByKeys(1); // C was the last: A above it
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(focusedRow(), QStringLiteral("A"));
    removeByKeys(0); // none left: the next control
    EXPECT_EQ(rows().size(), 0);
    // With no row left the focus moves on to the control that follows the list, the same one that
    // comes next in the tab order.
    EXPECT_EQ(focusName(), QStringLiteral("createLinkButton"));
}

} // namespace
