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

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// The settings page in a real window over a controller whose account service is a scripted local
// server that answers nothing useful: these tests check what the page shows and what it sends.
class SettingsScreenTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        server = std::make_unique<test::ScriptedHttpServer>(
            [](const test::ScriptedHttpServer::Request&, test::ScriptedHttpServer::Reply reply) {
                reply.send(503, "{}");
            });
        BuildConfig config = test::localConfig();
        config.accountApiBase = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
        controller = std::make_unique<VpnController>(*settings, platform, config, clock);
        auto e = std::make_unique<test::ScriptedTunnelEngine>();
        engine = e.get();
        controller->setTunnelEngine(std::move(e));
        auto a = std::make_unique<test::ScriptedAccountLink>();
        account = a.get();
        controller->setAccountLink(std::move(a));
        controller->setUpdateJobs(std::make_unique<test::CountingUpdateJobs>());
    }
    void TearDown() override {
        // Requests of the page end before the controller they use goes away.
        if (root)
            if (auto* settingsPage = qobject_cast<SettingsScreen*>(root->navigator().currentPage()))
                test::runUntil([&] { return !settingsPage->devicesSection()->busy(); }, 20s);
        root.reset();
        UiTest::TearDown();
    }

    // Opens the window on the main screen and goes to the settings page with its header button.
    SettingsScreen& open(QSize size = {420, 728}) {
        root = std::make_unique<AppRoot>(*controller);
        root->resize(size);
        root->show();
        root->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(root.get()));
        root->mainScreen().openSettings();
        return page();
    }
    SettingsScreen& page() const { return *qobject_cast<SettingsScreen*>(root->navigator().currentPage()); }

    template <typename T = QWidget> T* widget(const char* name) const { return find<T>(page(), name); }
    bool shown(const char* name) const { return widget(name)->isVisibleTo(&page()); }
    QString text(const char* name) const { return widget<TextLabel>(name)->plainText(); }
    void click(const char* name) const { QTest::mouseClick(widget(name), Qt::LeftButton); }
    void type(const char* field, const QString& text) const {
        auto* edit = widget<QLineEdit>(field);
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClicks(edit, text);
    }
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
        return bars.isEmpty() ? QString() : bars.last()->text();
    }

    std::unique_ptr<test::ScriptedHttpServer> server;
    std::unique_ptr<AppRoot> root;
};

TEST_F(SettingsScreenTest, ConnectWithoutTokenLandsOnTheSignInFormWithTheEmailFieldFocused) {
    root = std::make_unique<AppRoot>(*controller);
    root->resize(420, 728);
    root->show();
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    find<ConnectButton>(*root, "connectButton")->click();
    ASSERT_EQ(root->navigator().currentPage()->objectName(), QStringLiteral("settingsScreen"));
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
    EXPECT_EQ(widget<ListRow>("proxyRow")->subtitle(), QStringLiteral("127.0.0.1:2080"));
    EXPECT_EQ(text("signInHint"),
              QStringLiteral("Войдите аккаунтом Velmora — подписка появится на всех ваших устройствах"));
    EXPECT_EQ(widget<ThemedButton>("submitButton")->text(), QStringLiteral("ВОЙТИ"));
    EXPECT_FALSE(shown("repeatField"));
}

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
    EXPECT_EQ(sectionTitles(), (QStringList{"АККАУНТ VELMORA", "IPHONE И ДРУГИЕ УСТРОЙСТВА", "МОИ УСТРОЙСТВА",
                                            "РАБОТАЕТ САМО", "ПРОКСИ ДЛЯ ДРУГИХ ПРОГРАММ"}));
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
    change([](VpnState& s) { s.protocols.append({"Relay-MSK", "vless", 0}); });
    EXPECT_TRUE(shown("whitelistFeature"));

    EXPECT_EQ(widget<ListRow>("proxyRow")->subtitle(), QStringLiteral("127.0.0.1:3128"));
    click("copyProxyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.0.1:3128"));
    EXPECT_EQ(snack(), QStringLiteral("Скопировано"));
}

TEST_F(SettingsScreenTest, ReportButtonCopiesTheReport) {
    open();
    QGuiApplication::clipboard()->clear();
    click("reportButton");
    ASSERT_TRUE(test::runUntil([&] { return !snack().isEmpty(); }));
    EXPECT_EQ(snack(), QStringLiteral("Отчёт скопирован — отправьте его в поддержку"));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("TORVEX")));
    EXPECT_TRUE(widget("reportButton")->isEnabled());
}

TEST_F(SettingsScreenTest, TypedTextFocusAndScrollSurviveNotifications) {
    open({420, 520});
    type("emailField", QStringLiteral("ann@example.org"));
    type("passwordField", QStringLiteral("secret-pass"));
    QScrollBar* bar = page().scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 100);
    bar->setValue(90);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_EQ(focused, widget("passwordField"));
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

TEST_F(SettingsScreenTest, RegistrationValidatesBeforeSendingAnything) {
    open();
    click("modeRegister");
    EXPECT_TRUE(shown("repeatField"));
    EXPECT_EQ(widget<ThemedButton>("submitButton")->text(), QStringLiteral("ЗАРЕГИСТРИРОВАТЬСЯ"));
    EXPECT_EQ(text("signInHint"),
              QStringLiteral("Новый аккаунт Velmora — он же откроет и бота, когда его одобрят"));
    type("emailField", QStringLiteral("new@example.org"));
    type("passwordField", QStringLiteral("1234567"));
    type("repeatField", QStringLiteral("1234567"));
    click("submitButton");
    EXPECT_TRUE(shown("formError"));
    EXPECT_EQ(text("formError"), QStringLiteral("Пароль — не короче 8 символов"));

    type("passwordField", QStringLiteral("8"));
    QTest::keyClick(widget("repeatField"), Qt::Key_Return); // Enter submits from the repeat field
    EXPECT_EQ(text("formError"), QStringLiteral("Пароли не совпадают"));
    test::runFor(100ms);
    EXPECT_TRUE(server->requests.isEmpty());

    // Back to "Вход": the repeat field and the error go.
    click("modeSignIn");
    EXPECT_FALSE(shown("repeatField"));
    EXPECT_FALSE(shown("formError"));

    // Eight characters that match are sent; the service's refusal shows under the form.
    click("modeRegister");
    type("repeatField", QStringLiteral("8"));
    click("submitButton");
    ASSERT_TRUE(test::runUntil([&] { return shown("formError"); }));
    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests[0].path(), QByteArray("/api/auth/register"));
    EXPECT_EQ(text("formError"), QStringLiteral("Не удалось зарегистрироваться (503)"));
    // A failed sign-in keeps what was typed.
    EXPECT_EQ(widget<QLineEdit>("passwordField")->text(), QStringLiteral("12345678"));
}

TEST_F(SettingsScreenTest, SignInFormEnterSubmitsAndBusyDisablesItsButtons) {
    open();
    type("emailField", QStringLiteral("ann@example.org"));
    type("passwordField", QStringLiteral("pw"));
    QTest::keyClick(widget("passwordField"), Qt::Key_Return);
    ASSERT_TRUE(test::runUntil([&] { return server->requests.size() == 1; }));
    EXPECT_EQ(server->requests[0].path(), QByteArray("/api/auth/login"));
    ASSERT_TRUE(test::runUntil([&] { return shown("formError"); }));
    EXPECT_EQ(text("formError"), QStringLiteral("Не удалось войти (503)"));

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
    type("inviteField", QStringLiteral("abc"));
    click("inviteButton");
    QTest::keyClick(widget("inviteField"), Qt::Key_Return);
    test::runFor(50ms);
    EXPECT_TRUE(account->invites.isEmpty());
    EXPECT_FALSE(shown("formError"));

    widget<QLineEdit>("inviteField")->clear();
    type("inviteField", QStringLiteral("torvex://invite?code=FRIEND-42"));
    QTest::keyClick(widget("inviteField"), Qt::Key_Return);
    ASSERT_TRUE(test::runUntil([&] { return account->invites.size() == 1; }));
    EXPECT_EQ(account->invites[0], QStringLiteral("torvex://invite?code=FRIEND-42"));
}

TEST_F(SettingsScreenTest, CabinetWaitingLineAndCancel) {
    open();
    click("cabinetButton");
    ASSERT_EQ(platform.openedUrls.size(), 1);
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
    EXPECT_FALSE(settings->get(keys::ssoState));
}

TEST_F(SettingsScreenTest, CodeViewTextsDigitsOnlyAndOtherAccountKeepsTheEmail) {
    open();
    type("emailField", QStringLiteral("bob@example.org"));
    change([](VpnState& s) {
        s.pendingChallenge = QStringLiteral("ch-1");
        s.challengeMethod = QStringLiteral("totp");
    });
    EXPECT_TRUE(shown("codeView"));
    EXPECT_FALSE(shown("signInForm"));
    EXPECT_TRUE(widget("codeField")->hasFocus());
    EXPECT_EQ(text("codeText"),
              QStringLiteral("Откройте приложение-аутентификатор и введите код для Velmora"));
    EXPECT_FALSE(shown("resendButton"));

    change([](VpnState& s) {
        s.challengeMethod = QStringLiteral("email");
        s.challengeHint = QStringLiteral("b***@example.org");
    });
    EXPECT_EQ(text("codeText"),
              QStringLiteral("Код отправлен на почту b***@example.org. Он действует 10 минут"));
    EXPECT_TRUE(shown("resendButton"));
    type("codeField", QStringLiteral("12a-3 4"));
    EXPECT_EQ(widget<QLineEdit>("codeField")->text(), QStringLiteral("1234"));

    click("otherAccountButton");
    EXPECT_FALSE(state().pendingChallenge);
    EXPECT_TRUE(shown("signInForm"));
    EXPECT_EQ(widget<QLineEdit>("emailField")->text(), QStringLiteral("bob@example.org"));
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
    ASSERT_TRUE(test::runUntil([&] { return account->interactiveLinks == 1; }));
}

// The QR code read back by an independent decoder (zbar) gives the share link.
TEST(QrCodeView, DecodesToTheShareLink) {
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty())
        GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
    const QString link =
        QStringLiteral("https://vpn.velmora.example/sub/4f1c2a9e-77b0-4c5e-9d1a-0c6b2f0e9a31.xray");
    const QImage image = QrCodeView::render(link);
    ASSERT_EQ(image.size(), QSize(180, 180));
    // White margin, black modules.
    EXPECT_EQ(image.pixel(5, 5), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(12, 12), qRgb(0, 0, 0));
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("qr.png"));
    ASSERT_TRUE(image.save(file));
    QProcess decoder;
    decoder.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    ASSERT_TRUE(decoder.waitForFinished(20000));
    EXPECT_EQ(decoder.exitCode(), 0) << decoder.readAllStandardError().toStdString();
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
    for (const auto& c : cases) {
        QWidget window;
        window.resize(420, 760);
        auto* white = new QWidget(&window);
        white->setGeometry(window.rect());
        white->setAutoFillBackground(true);
        white->setPalette(QPalette(Qt::white));
        window.show();
        ConfirmDialog* dialog =
            ConfirmDialog::ask(&window, "Удалить устройство?", "Текст", "Отмена", "Удалить");
        test::runFor(20ms);
        EXPECT_EQ(dialog->geometry(), window.rect()); // the whole window is dimmed and blocked
        const QImage shot = window.grab().toImage();
        for (const QPoint corner : {QPoint(5, 5), QPoint(5, 750), QPoint(410, 750)})
            EXPECT_LT(qRed(shot.pixel(corner)), 200) << c.how << " " << corner.y();
        QList<bool> answers;
        QObject::connect(dialog, &ConfirmDialog::answered, [&](bool yes) { answers << yes; });
        c.act(window, *dialog);
        test::runFor(20ms);
        EXPECT_EQ(answers, QList<bool>{c.yes}) << c.how;
    }
}

} // namespace
