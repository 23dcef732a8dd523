// Renders every screen state a person should look at into PNG files, at 420 x 760 on the
// offscreen platform with the program's own fonts.
#include "account/ui/devices_section.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "shell/main_window.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_http_server.h"
#include "support/scripted_services.h"
#include "ui/app_root.h"
#include "ui/components/app_background.h"
#include "ui/components/bottom_sheet.h"
#include "ui/components/navigator.h"
#include "ui/components/snack_bar.h"
#include "ui/connect/connect_button.h"
#include "ui/main/main_screen.h"
#include "ui/settings/settings_screen.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <cstdio>
#include <functional>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Puts the program into a chosen state, shows it in a real window and saves what the window draws
// as a PNG. A window shot follows one path: reset() builds a fresh store and controller around
// scripted services, the caller edits settings and state, and shoot() opens the window, runs an
// optional step in it, waits and grabs it. The local backend answers the settings page's requests
// and reads its two flags on each request, so a flag stays in force until the caller clears it.
// main() takes either the full set or, with a scale given, only the scaled set, and turns the
// count of failed saves into the exit code.
struct Studio {
    test::FakePlatform platform;
    test::ManualClock clock;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    QDir out;
    int failures = 0;
    // This computer's name in the device list: the usual short one, or one too long for a row.
    bool longDeviceName = false;
    // The device list is not available and add-device links are refused.
    bool devicesFail = false;
    // The VPN backend of the settings page: three devices and add-device links, all on 127.0.0.1.
    test::ScriptedHttpServer backend{
        [this](const test::ScriptedHttpServer::Request& request, test::ScriptedHttpServer::Reply reply) {
            // The two failures differ on purpose: an invite gets HTTP 200 with a refusal in its
            // body, while other paths get a plain 503. The page is thus seen handling both an
            // answered refusal and a server error.
            if (devicesFail) {
                if (request.path() == "/api/invite")
                    reply.send(200, R"({"status":"not_approved"})");
                else
                    reply.send(503, "{}");
                return;
            }
            // Only this path is told apart; a request for anything else falls through to the
            // device list below.
            if (request.path() == "/api/invite") {
                reply.send(200, R"({"status":"ok","url":"torvex://invite?code=Qm9vLXRoZS1mcmllbmQtNDI"})");
                return;
            }
            // Three devices against a limit of 5, with exactly one marked current. The last one's
            // last_seen has no trailing Z, unlike the other two, so both forms of timestamp reach
            // the page.
            QByteArray devices = R"({"status":"ok","limit":5,"devices":[
            {"id":"pc","name":"DESKTOP-7QK2M","platform":"windows","current":true,"last_seen":"2025-12-06T05:45:00Z"},
            {"id":"p1","name":"iPhone Анны","platform":"ios","current":false,"last_seen":"2025-12-06T03:10:00Z"},
            {"id":"p2","name":"Pixel 8","platform":"android","current":false,"last_seen":"2025-12-02T18:00:00"}]})";
            // A byte replacement in the JSON above: the searched name must stay identical to the
            // one in the "pc" entry, or the reply goes out unchanged and the long-name shot shows
            // the short name.
            if (longDeviceName)
                devices.replace("DESKTOP-7QK2M", "DESKTOP-RABOCHIY-KOMPYUTER-ANNY-PETROVOY");
            reply.send(200, devices);
        }};

    void reset() {
        // The controller goes first because it was built on a reference to the settings store.
        // Both are gone before the new store is loaded, so no state of the previous shot carries
        // over in the controller. The backend flags are not touched here.
        controller.reset();
        settings.reset();
        settings = test::await(SettingsStore::load(platform.appDataDir(), nullptr));
        // Nothing here may reach outside the machine.
        BuildConfig config = test::localConfig();
        // The port is read from the running server, so the page's requests arrive at the handler
        // above.
        config.vpnApiBase = QStringLiteral("http://127.0.0.1:%1").arg(backend.port());
        config.vpnWebBase = QStringLiteral("https://vpn.velmora.example");
        controller = std::make_unique<VpnController>(*settings, platform, config, clock);
        // The scripted engine, account link and update jobs go in before any caller sees the
        // controller, so whatever a shot triggers later meets these and not real services.
        controller->setTunnelEngine(std::make_unique<test::ScriptedTunnelEngine>());
        controller->setAccountLink(std::make_unique<test::ScriptedAccountLink>());
        controller->setUpdateJobs(std::make_unique<test::CountingUpdateJobs>());
    }

    void signIn(bool subscription) {
        settings->set(keys::ssToken, QStringLiteral("token"));
        // Without a subscription only the token is stored. The link set here is a placeholder
        // address that signedInAs() replaces with one on the local backend.
        if (subscription) {
            settings->set(keys::personalSub, true);
            settings->set(keys::subUrl, QStringLiteral("https://sub.velmora.example/u/1"));
        }
    }

    // A direct reference into the current controller, so it must not be kept across reset().
    // Writing through it announces nothing: shoot() calls notify() once after showing the window,
    // and a change made later, inside a shot's step, needs its own notify().
    VpnState& state() { return controller->mutableState(); }

    void save(const QPixmap& pixmap, const QString& name) {
        const QString path = out.filePath(name + QStringLiteral(".png"));
        if (!pixmap.save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            // A failed save is counted and the run goes on, so one unwritable file does not cost
            // the remaining pictures; main() returns 1 if the count is above zero.
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(path));
        }
    }

    // Builds the window for the current state, lets animations settle and saves it.
    void shoot(const QString& name, const std::function<void(MainWindow&, AppRoot&)>& before = {},
               std::chrono::milliseconds settle = 450ms) {
        // The window lives only for this call, so each shot starts with a new one. The step runs
        // after the window has been shown, notified and given 50 ms of events, because it looks up
        // and clicks widgets that must already be laid out. With a step that opens the settings
        // page the grab comes after about 50 + 400 + 450 = 900 ms.
        MainWindow window;
        window.applyWindowSettings();
        auto* root = new AppRoot(*controller);
        window.setContent(root);
        window.show();
        controller->notify();
        test::runFor(50ms);
        if (before)
            before(window, *root);
        test::runFor(settle);
        save(window.grab(), name);
    }
};

// With `measured` false every delay is 0. With it true gRPC and Relay-SPB still stay at 0, so a
// measured list also shows rows without a result. The order matters to the small-window shot,
// which renames entry 2, gRPC.
QList<ProtocolEntry> protocols(bool measured) {
    return {{"Reality", "vless", measured ? 84 : 0},
            {"XHTTP", "vless", measured ? 212 : 0},
            {"gRPC", "vless", 0},
            {"Hysteria2", "hysteria2", measured ? 61 : 0},
            {"TUIC", "tuic", measured ? 640 : 0},
            {"Relay-MSK", "vless", measured ? 143 : 0},
            {"Relay-SPB", "vless", 0}};
}

void connectedState(Studio& s) {
    s.signIn(true);
    VpnState& st = s.state();
    st.status = VpnStatus::Connected;
    st.protocols = protocols(true);
    st.activeOutbound = QStringLiteral("Reality");
    // 2 * 3600 + 14 * 60 + 37 = 8077 seconds back, a session of 2:14:37. It is counted from the
    // same clock the controller was given, not from the system time, so the two agree.
    st.connectedSince = s.clock.now().addSecs(-(2 * 3600 + 14 * 60 + 37));
    st.downloadRate = 1'843'000;
    st.uploadRate = 76'500;
    st.exitCountry = QStringLiteral("Нидерланды");
    st.exitCountryCode = QStringLiteral("nl");
}

// Draws the button alone on the app background, without a window, controller or reset(); only
// save() is used from the studio.
void buttonStates(Studio& s) {
    const struct {
        VpnStatus status;
        const char* name;
    } cases[] = {{VpnStatus::Disconnected, "button-disconnected"},
                 {VpnStatus::Connecting, "button-connecting"},
                 {VpnStatus::Connected, "button-connected"},
                 {VpnStatus::Reconnecting, "button-reconnecting"}};
    for (const auto& c : cases) {
        AppBackground backdrop;
        backdrop.resize(300, 300);
        backdrop.setConnected(c.status == VpnStatus::Connected);
        // The backdrop is the button's parent and deletes it at the end of each pass, so the plain
        // `new` needs no matching delete.
        auto* button = new ConnectButton(c.status, {}, 170, &backdrop);
        // Centred by the button's actual size, which need not equal the 170 passed in; a width of
        // exactly 170 would put it at x = (300 - 170) / 2 = 65.
        button->move((300 - button->width()) / 2, (300 - button->height()) / 2);
        backdrop.show();
        test::runFor(520ms);
        s.save(backdrop.grab(), QString::fromLatin1(c.name));
    }
}

// Runs the event loop itself, so on return the page can be searched and scrolled. The cast gives
// null if the current page is of another type; callers count on the main screen having just opened
// the settings page.
SettingsScreen* openSettings(AppRoot& root) {
    root.mainScreen().openSettings();
    test::runFor(400ms); // the page slides in and lays itself out
    return qobject_cast<SettingsScreen*>(root.navigator().currentPage());
}

// Searches the whole tree below `page` by object name and type, and gives null when nothing
// matches. The names passed here are therefore tied to the object names set in the screens:
// renaming one there means renaming it here.
template <typename T = QWidget> T* child(QWidget* page, const char* name) {
    return page->findChild<T*>(QString::fromLatin1(name));
}

// insert() works at the cursor and replaces only selected text, so a field that already holds
// something keeps it. The focus is set first, so the field typed into last is the one drawn
// focused.
void typeInto(QWidget* page, const char* field, const QString& text) {
    auto* edit = child<QLineEdit>(page, field);
    edit->setFocus();
    edit->insert(text);
}

// Scrolls the page so that `name` starts `above` pixels below the top of the list.
void scrollTo(SettingsScreen* page, const char* name, int above = 0) {
    QWidget* target = child(page, name);
    QWidget* list = page->scrollArea()->widget();
    // The position is taken relative to the list and not the viewport, so it does not depend on
    // how far the page is scrolled already. A target at y = 500 with `above` = 60 gives 440; the
    // scroll bar clamps results outside its range, so a target near the end may sit lower than
    // asked.
    page->scrollArea()->verticalScrollBar()->setValue(target->mapTo(list, QPoint(0, 0)).y() - above);
}

// Needs a preceding reset(), since it writes to the current store and takes the backend address
// from the current controller. The status is stored as given, without a check that the program
// knows it.
void signedInAs(Studio& s, const char* status, bool owner = false) {
    s.signIn(true);
    s.settings->set(keys::ssEmail, QStringLiteral("anna.petrova@example.org"));
    s.settings->set(keys::ssStatus, QString::fromLatin1(status));
    s.settings->set(keys::ssOwner, owner);
    // A link on the VPN backend: the page shows and encodes its web form.
    s.settings->set(keys::subUrl, s.controller->config().vpnApiBase + QStringLiteral("/sub/4f1c2a9e-77b0"));
}

// Each block is independent: reset, prepare, shoot. Settings and state prepared before shoot() are
// there when the window opens, while the step inside shoot() stands for what a user does
// afterwards. The numbers in the names fix how the files sort, not the order they are taken in.
void settingsStates(Studio& s) {
    s.reset();
    s.shoot(QStringLiteral("14-settings-sign-in"), [](MainWindow&, AppRoot& root) { openSettings(root); });

    s.reset();
    s.shoot(QStringLiteral("15-settings-register-mismatch"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        // The register mode is chosen before the fields are looked up, and the two passwords
        // differ only in their last letter, so submitting brings up the mismatch. The scroll comes
        // last, once the hint has its text.
        child<QAbstractButton>(page, "modeRegister")->click();
        typeInto(page, "emailField", QStringLiteral("new.user@example.org"));
        typeInto(page, "passwordField", QStringLiteral("long-password"));
        typeInto(page, "repeatField", QStringLiteral("long-passwort"));
        child<QAbstractButton>(page, "submitButton")->click();
        scrollTo(page, "signInHint", 60);
    });

    s.reset();
    s.shoot(QStringLiteral("16-settings-sign-in-busy"), [&s](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        typeInto(page, "emailField", QStringLiteral("anna.petrova@example.org"));
        typeInto(page, "passwordField", QStringLiteral("password"));
        // Raised only after the fields are filled, so the page opens idle and then turns busy with
        // the typed text in it. shoot() has already sent its own notification by now, hence the
        // one below.
        s.state().accountBusy = true;
        s.controller->notify();
    });

    s.reset();
    s.shoot(QStringLiteral("17-settings-cabinet-waiting"), [&s](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        s.state().cabinetWaiting = true;
        s.controller->notify();
        // The waiting state changes the page, so it gets time to lay itself out again before the
        // hint's position is read for scrolling.
        test::runFor(100ms);
        scrollTo(page, "cabinetHint", 20);
    });

    s.reset();
    s.state().pendingChallenge = QStringLiteral("ch-1");
    s.state().challengeMethod = QStringLiteral("totp");
    s.shoot(QStringLiteral("18-settings-code-totp"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        // Four digits, fewer than the six a TOTP code usually has, so the field is seen partly
        // filled.
        typeInto(page, "codeField", QStringLiteral("4817"));
    });

    s.reset();
    s.state().pendingChallenge = QStringLiteral("ch-2");
    s.state().challengeMethod = QStringLiteral("email");
    s.state().challengeHint = QStringLiteral("a***@example.org");
    s.shoot(QStringLiteral("19-settings-code-email"), [](MainWindow&, AppRoot& root) { openSettings(root); });

    // One row per account card. A null error leaves accountError untouched, and an empty status
    // means the account has no stored status at all.
    const struct {
        const char* name;
        const char* status;
        bool owner;
        const char* error;
    } cards[] = {
        {"20-settings-account-owner", "active", true, nullptr},
        {"21-settings-account-not-approved", "not_approved", false, nullptr},
        {"22-settings-account-device-limit", "device_limit", false,
         "На аккаунте уже 5 устройств. Выйдите из аккаунта на старом устройстве — или место освободится "
         "само, "
         "если с него не заходить 30 дней"},
        {"23-settings-account-no-connection", "", false,
         "Сервер TORVEX не отвечает из этой сети — повторяем автоматически"},
    };
    for (const auto& card : cards) {
        s.reset();
        signedInAs(s, card.status, card.owner);
        // signedInAs() has just stored the row's status as it is. For an empty one the key is
        // taken out again, so the page meets a missing value and not a blank one.
        if (!*card.status)
            s.settings->remove(keys::ssStatus);
        if (card.error)
            s.state().accountError = QString::fromUtf8(card.error);
        s.state().status = VpnStatus::Connected; // the device list comes straight from the local backend
        s.shoot(QString::fromLatin1(card.name), [](MainWindow&, AppRoot& root) { openSettings(root); });
    }

    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    s.shoot(QStringLiteral("24-settings-devices-qr"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        scrollTo(page, "devicesSection");
    });

    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    s.shoot(QStringLiteral("25-settings-devices-list"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        scrollTo(page, "deviceCard", 60);
    });

    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    s.shoot(QStringLiteral("26-settings-remove-dialog"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        scrollTo(page, "deviceCard", 60);
        // Asked for after the scroll, so the dialog lies over the device list and not over the top
        // of the page.
        page->devicesSection()->askRemove(1);
    });

    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    s.shoot(QStringLiteral("27-settings-add-device-link"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        child<QAbstractButton>(page, "createLinkButton")->click();
        // The click only starts a request to the local backend. The reply and the layout that
        // follows it need the event loop, and scrolling earlier would use the card's old position.
        test::runFor(300ms);
        scrollTo(page, "addDeviceCard", 120);
    });

    // The renewal was refused: the sign-in form asks again, the address typed in.
    s.reset();
    signedInAs(s, "login_required", true);
    s.shoot(QStringLiteral("29-settings-session-expired"),
            [](MainWindow&, AppRoot& root) { openSettings(root); });

    // The device list did not load (with the way to ask again) and a refused add-device link,
    // its reason under its button.
    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    // Set before the window opens, so the page's first request for the list already fails. reset()
    // does not clear it, which is why it is switched back right after the shot; otherwise the
    // later settings shots would show the failure too.
    s.devicesFail = true;
    s.shoot(QStringLiteral("30-settings-devices-unavailable"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        // Lets the failed list reply arrive before the link is requested, and the second wait lets
        // the refusal arrive before the scroll, so both messages are in place in one picture.
        test::runFor(200ms);
        child<QAbstractButton>(page, "createLinkButton")->click();
        test::runFor(300ms);
        scrollTo(page, "deviceCard", 60);
    });
    s.devicesFail = false;

    // A sign-out waiting for the unlink: "ВЫЙТИ" works, "ПОВТОРИТЬ" waits.
    s.reset();
    signedInAs(s, "not_approved");
    s.state().signingOut = true;
    s.shoot(QStringLiteral("31-settings-signing-out"),
            [](MainWindow&, AppRoot& root) { openSettings(root); });

    s.reset();
    signedInAs(s, "active", true);
    s.state().protocols = protocols(false);
    s.shoot(
        QStringLiteral("28-settings-features-footer"),
        [](MainWindow&, AppRoot& root) {
            SettingsScreen* page = openSettings(root);
            page->scrollArea()->verticalScrollBar()->setValue(
                page->scrollArea()->verticalScrollBar()->maximum());
        },
        900ms);

    // The footer's update block with an offer and while downloading.
    const auto footer = [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        // The maximum is read only after openSettings() has let the page lay itself out; before
        // that the range would not cover the full height and the footer could stay out of view.
        page->scrollArea()->verticalScrollBar()->setValue(page->scrollArea()->verticalScrollBar()->maximum());
    };
    const UpdateInfo offer{
        QStringLiteral("1.0.30"), 31, QStringLiteral("https://u.example/s.exe"), {}, 0, false};
    s.reset();
    signedInAs(s, "active", true);
    s.state().updateInfo = offer;
    s.shoot(QStringLiteral("43-settings-update-offer"), footer, 900ms);
    s.reset();
    signedInAs(s, "active", true);
    s.state().updateInfo = offer;
    // The offer stays set beside the progress: the pair is what tells a running download from the
    // plain offer of the previous shot.
    s.state().updateProgress = 0.42;
    s.shoot(QStringLiteral("44-settings-update-downloading"), footer, 900ms);
}

// The window at a display scale (150 %, 200 %): the main screen connected, its protocol sheet and
// the settings page signed out and signed in (top, devices, remove dialog, foot), named
// "scaled-<percent>-...".
void scaledStates(Studio& s, double scale) {
    // Rounded to whole percent, so 1.5 gives "scaled-150-" and a factor that is inexact in binary,
    // such as 1.1, still gives 110. The prefix keeps runs at different scales from overwriting
    // each other in one folder.
    const QString prefix = QStringLiteral("scaled-%1-").arg(qRound(scale * 100));
    s.reset();
    connectedState(s);
    s.shoot(prefix + QStringLiteral("main-connected"));

    s.reset();
    connectedState(s);
    s.shoot(prefix + QStringLiteral("protocols-connected"),
            [](MainWindow&, AppRoot& root) { root.mainScreen().openProtocols(); });

    s.reset();
    s.shoot(prefix + QStringLiteral("settings-sign-in"),
            [](MainWindow&, AppRoot& root) { openSettings(root); });

    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    s.shoot(prefix + QStringLiteral("settings-devices"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        scrollTo(page, "deviceCard", 60);
    });

    // The account card over the QR code, the remove dialog, and the foot of the page.
    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    s.shoot(prefix + QStringLiteral("settings-account-qr"),
            [](MainWindow&, AppRoot& root) { openSettings(root); });

    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    s.shoot(prefix + QStringLiteral("settings-remove-dialog"), [](MainWindow&, AppRoot& root) {
        SettingsScreen* page = openSettings(root);
        scrollTo(page, "deviceCard", 60);
        page->devicesSection()->askRemove(1);
    });

    s.reset();
    signedInAs(s, "active", true);
    s.state().protocols = protocols(false);
    s.shoot(
        prefix + QStringLiteral("settings-footer"),
        [](MainWindow&, AppRoot& root) {
            SettingsScreen* page = openSettings(root);
            page->scrollArea()->verticalScrollBar()->setValue(
                page->scrollArea()->verticalScrollBar()->maximum());
        },
        900ms);
}

// Keyboard focus as a user moving with Tab sees it, on each kind of control of the main screen
// and its sheet.
void keyboardStates(Studio& s) {
    // `focused` is an object name in the main screen. The last row focuses the route card like the
    // second one, then opens the sheet from it, so the sheet starts from keyboard focus.
    const struct {
        const char* name;
        const char* focused;
        bool sheet;
    } shots[] = {
        {"50-keyboard-connect-button", "connectButton", false},
        {"51-keyboard-route-card", "routeCard", false},
        {"52-keyboard-settings-button", "settingsButton", false},
        {"53-keyboard-protocols-test-button", "routeCard", true},
    };
    for (const auto& shot : shots) {
        s.reset();
        connectedState(s);
        // `shot` may be captured by reference because shoot() runs the step before it returns.
        s.shoot(QString::fromLatin1(shot.name), [&shot](MainWindow& window, AppRoot& root) {
            // If no widget has the name, the step skips the focus and the picture is still taken,
            // without a focus mark.
            if (auto* target = window.findChild<QWidget*>(QString::fromLatin1(shot.focused))) {
                target->clearFocus(); // the window may open with it focused, as after a click
                target->setFocus(Qt::TabFocusReason);
            }
            if (shot.sheet)
                root.mainScreen().openProtocols(); // as Enter on the card does
        });
    }
}

// "--scale=1.5": the whole run at that display scale, which the toolkit takes only at start.
std::optional<double> scaleArgument(int argc, char** argv) {
    // Starts at 2 because argv[1] is the output folder. The first match wins, and mid(8) drops the
    // eight characters of "--scale=", leaving "1.5" of "--scale=1.5".
    for (int i = 2; i < argc; ++i)
        if (const QByteArray arg(argv[i]); arg.startsWith("--scale="))
            return arg.mid(8).toDouble();
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    // Read from the raw arguments, as the result has to be in the environment before the
    // application object exists. The tests of `scale` ask whether the option was given, not what
    // its value is.
    const std::optional<double> scale = scaleArgument(argc, argv);
    if (scale)
        qputenv("QT_SCALE_FACTOR", QByteArray::number(*scale));
    // Overrides any platform chosen in the environment, so the run needs no display and opens no
    // visible window. Qt picks its platform while the application object is constructed, so this
    // must stay above it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: screenshots_tool <output folder> [--scale=<factor>]\n");
        return 2;
    }
    // Declared after the application object and so destroyed before it, as its windows, server and
    // event loops all depend on a live QApplication.
    Studio s;
    s.out = QDir(QString::fromLocal8Bit(argv[1]));
    // Creates missing parent folders too. The result is not tested here: if the folder cannot be
    // made, the saves into it fail and are counted.
    QDir().mkpath(s.out.path());
    AppRoot::applyTheme();
    if (scale) {
        scaledStates(s, *scale);
        // The backend is the last member of the studio and would be destroyed first. Dropping the
        // controller here ends it while the server it was configured with still exists.
        s.controller.reset();
        return s.failures == 0 ? 0 : 1;
    }

    // The first reset() also creates the controller; before it state() has nothing to refer to.
    s.reset();
    s.state().protocols = protocols(false);
    s.shoot(QStringLiteral("01-main-disconnected-no-account"));

    s.reset();
    s.signIn(true);
    s.state().protocols = protocols(false);
    s.shoot(QStringLiteral("02-main-disconnected-signed-in"));

    s.reset();
    s.signIn(true);
    s.state().status = VpnStatus::Connecting;
    s.state().protocols = protocols(false);
    s.shoot(QStringLiteral("03-main-connecting"));

    s.reset();
    connectedState(s);
    s.shoot(QStringLiteral("04-main-connected"));

    s.reset();
    connectedState(s);
    s.state().whitelistMode = true;
    s.state().gameRunning = true;
    s.state().phoneHost = PhoneHost{QStringLiteral("192.168.43.1")};
    // These lines overwrite what connectedState() has set, so they must follow it. The new start
    // time lies 27 * 3600 + 5 = 97205 seconds back, a session of 27:00:05, which shows how a
    // duration over a day is written.
    s.state().activeOutbound = QStringLiteral("Relay-MSK");
    s.state().connectedSince = s.clock.now().addSecs(-(27 * 3600 + 5));
    s.shoot(QStringLiteral("05-main-connected-whitelist-game-phone"));

    s.reset();
    connectedState(s);
    s.state().lastError = QStringLiteral("Не удалось обновить подписку: сервер не ответил за 15 секунд. "
                                         "Проверьте подключение к интернету и попробуйте ещё раз.");
    s.shoot(QStringLiteral("06-main-connected-error"));

    s.reset();
    connectedState(s);
    s.state().noticeText = QStringLiteral("TORVEX обновлён до версии 1.0.29");
    s.shoot(QStringLiteral("07-main-connected-notice"));

    s.reset();
    connectedState(s);
    s.state().noticeText = QStringLiteral("Не удалось установить обновление: файл повреждён");
    s.state().noticeIsError = true;
    s.shoot(QStringLiteral("08-main-connected-error-notice"));

    s.reset();
    s.signIn(true);
    s.state().status = VpnStatus::Reconnecting;
    s.state().protocols = protocols(false);
    s.state().lastError = QStringLiteral("Ядро остановилось (код 1)");
    s.shoot(QStringLiteral("09-main-reconnecting"));

    s.reset();
    connectedState(s);
    s.state().activeOutbound = QStringLiteral("Relay-MSK");
    s.state().whitelistMode = true;
    s.shoot(QStringLiteral("10-protocols-connected-relay"),
            [](MainWindow&, AppRoot& root) { root.mainScreen().openProtocols(); });

    s.reset();
    connectedState(s);
    s.shoot(QStringLiteral("11-protocols-connected"),
            [](MainWindow&, AppRoot& root) { root.mainScreen().openProtocols(); });

    s.reset();
    s.signIn(true);
    s.state().protocols = protocols(false);
    s.shoot(QStringLiteral("12-protocols-disconnected"),
            [](MainWindow&, AppRoot& root) { root.mainScreen().openProtocols(); });

    s.reset();
    connectedState(s);
    s.state().lastError = QStringLiteral("Сервер не ответил");
    // The click comes before the settling time, so the picture shows the button's answer to it. A
    // missing button is skipped and leaves a plain error picture.
    s.shoot(QStringLiteral("13-main-error-copied"), [](MainWindow& window, AppRoot&) {
        if (auto* copy = window.findChild<QAbstractButton*>(QStringLiteral("copyErrorButton")))
            copy->click();
    });

    settingsStates(s);

    // An error of 14 lines: the box shows 10 whole lines and no part of an 11th.
    s.reset();
    connectedState(s);
    {
        QStringList lines;
        for (int i = 1; i <= 14; ++i)
            lines << QStringLiteral("Строка %1 длинного сообщения об ошибке").arg(i);
        s.state().lastError = lines.join(QLatin1Char('\n'));
    }
    s.shoot(QStringLiteral("main-connected-long-error"));

    // The smallest window the user can make.
    s.reset();
    connectedState(s);
    // Resized after the window has been shown with its usual settings; the settling time that
    // follows covers the new layout.
    s.shoot(QStringLiteral("small-main-connected"),
            [](MainWindow& window, AppRoot&) { window.resize(380, 640); });

    // The device list in the smallest window, this computer under a long name: the name gives way,
    // the marker stays whole.
    s.reset();
    signedInAs(s, "active", true);
    s.state().status = VpnStatus::Connected;
    // Like devicesFail, this is read when the page asks for the list, so it is set before shoot()
    // and cleared by hand after it.
    s.longDeviceName = true;
    s.shoot(QStringLiteral("small-settings-devices-list"), [](MainWindow& window, AppRoot& root) {
        window.resize(380, 640);
        // The waits keep three layouts in order: the smaller window first, then the page opened in
        // it, then the rows from the backend's reply. Only then is the card's position final
        // enough to scroll to.
        test::runFor(50ms);
        SettingsScreen* page = openSettings(root);
        test::runFor(300ms);
        scrollTo(page, "deviceCard", 40);
    });
    s.longDeviceName = false;

    s.reset();
    connectedState(s);
    s.state().whitelistMode = true;
    s.state().activeOutbound = QStringLiteral("Relay-MSK");
    // Entry 2 is gRPC, which has no delay even in the measured list. The long tag tests how a row
    // fits into the narrow sheet; changing the order in protocols() would rename another entry.
    s.state().protocols[2].tag = QStringLiteral("gRPC-Резервный-канал-Франкфурт");
    s.shoot(QStringLiteral("small-protocols-whitelist"), [](MainWindow& window, AppRoot& root) {
        window.resize(380, 640);
        test::runFor(50ms);
        root.mainScreen().openProtocols();
    });

    // The update banner: an offer, a forced one downloading, and a failed download.
    const UpdateInfo offer{
        QStringLiteral("1.0.30"), 31, QStringLiteral("https://u.example/s.exe"), {}, 0, false};
    s.reset();
    connectedState(s);
    s.state().updateInfo = offer;
    s.shoot(QStringLiteral("40-main-update-offer"));
    s.reset();
    connectedState(s);
    s.state().updateInfo = offer;
    // Changes the copy held in the state; `offer` itself stays unforced for the failed-download
    // shot below.
    s.state().updateInfo->forced = true;
    s.state().updateProgress = 0.42;
    s.shoot(QStringLiteral("41-main-update-forced-downloading"));
    s.reset();
    s.signIn(true);
    s.state().protocols = protocols(false);
    s.state().updateInfo = offer;
    s.state().updateMessage = QStringLiteral("Файл обновления повреждён при загрузке — попробуйте ещё раз");
    s.shoot(QStringLiteral("42-main-update-failed"));

    buttonStates(s);
    keyboardStates(s);
    // As in the scaled run, the controller ends before the studio's server does. The exit code is
    // 0 when every picture was written and 1 when at least one save failed; 2 is kept for wrong
    // usage.
    s.controller.reset();
    return s.failures == 0 ? 0 : 1;
}
