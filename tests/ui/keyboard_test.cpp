// The main screen, its sheet and the shared controls used with the keyboard alone and read by
// assistive tools, on the real widgets in a real window.
#include "shell/main_window.h"
#include "ui/app_root.h"
#include "ui/components/bottom_sheet.h"
#include "ui/components/confirm_dialog.h"
#include "ui/components/icon_button.h"
#include "ui/components/info_card.h"
#include "ui/components/logo_mark.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/navigator.h"
#include "ui/components/snack_bar.h"
#include "ui/components/themed_button.h"
#include "ui/connect/connect_button.h"
#include "ui/main/main_screen.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"
#include "ui_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QTest>
#include <functional>

using namespace std::chrono_literals;

namespace {

// The placeholder keeps a lost focus readable in a failed comparison. A focused widget without an
// object name gives an empty string instead, so the two cases can be told apart.
QString focusName() {
    const QWidget* focused = QApplication::focusWidget();
    return focused ? focused->objectName() : QStringLiteral("(nothing)");
}

// The focus after each of `presses` presses of Tab (or Shift+Tab).
QStringList tabs(int presses, bool backwards = false) {
    // Holds one name per press, unless the focus is lost on the way: then the list ends early with
    // "(nothing)", and a comparison with the expected order fails instead of pressing keys on a
    // null widget.
    QStringList visited;
    for (int i = 0; i < presses; ++i) {
        // Looked up again for each press, because the press before may have moved the focus and
        // the key must go to the widget that holds it now.
        QWidget* focused = QApplication::focusWidget();
        if (!focused)
            return visited << QStringLiteral("(nothing)");
        // Qt takes Tab with the Shift modifier as a step backwards, the same as Key_Backtab, so
        // one key code serves both directions.
        QTest::keyClick(focused, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        visited << focusName();
    }
    return visited;
}

// Sends one key to whatever holds the focus, so a test has to put the focus in place first. The
// assertion leaves only this helper: without a focused widget the failure is recorded and the
// calling test goes on.
void key(Qt::Key k) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, k);
}

// Takes its list by value, so the reversal works on a copy and the caller's expected order stays
// as it was.
QStringList reversed(QStringList list) {
    std::reverse(list.begin(), list.end());
    return list;
}

// What assistive tools find: each showing object's role and name, parents first.
struct Shown {
    QAccessible::Role role;
    QString name;
    QObject* object;
};

// Walks depth first and adds an object before its children, so the list keeps the order of the
// tree. An invisible object ends its branch: nothing below it is collected, even if a child does
// not call itself invisible.
void collect(QAccessibleInterface* iface, QList<Shown>& out) {
    if (!iface || iface->state().invisible)
        return;
    out << Shown{iface->role(), iface->text(QAccessible::Name), iface->object()};
    for (int i = 0; i < iface->childCount(); ++i)
        collect(iface->child(i), out);
}

QList<Shown> shownTree(QWidget* window) {
    QList<Shown> out;
    collect(QAccessible::queryAccessibleInterface(window), out);
    return out;
}

// Splits the tree into controls and the rest. Roles not listed here, such as Grouping or
// AlertMessage, count as text in the test that sorts by this, so a control with a new role must be
// added here to be checked as one.
bool actsOn(QAccessible::Role role) {
    return role == QAccessible::Button || role == QAccessible::PushButton || role == QAccessible::CheckBox ||
           role == QAccessible::RadioButton || role == QAccessible::EditableText || role == QAccessible::Link;
}

// Puts the real root widget, built on the base fixture's controller, into a real window. Tests
// change the state through the base fixture, press keys on the focused widget, and then read the
// focus, the navigator or the accessibility tree.
class KeyboardTest : public test::UiTest {
protected:
    void SetUp() override {
        // The base comes first, because the root below is built on its controller. TearDown runs
        // the other way round and drops the window before the base goes.
        UiTest::SetUp();
        window = std::make_unique<MainWindow>();
        window->applyWindowSettings();
        root = new AppRoot(*controller);
        window->setContent(root);
    }
    void TearDown() override {
        window.reset();
        UiTest::TearDown();
    }
    void open() {
        window->showAndFocus();
        // QApplication::focusWidget() is of use only while the window is active, so the tests must
        // not press keys before this. The short run afterwards lets the event loop turn once the
        // window is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        test::runFor(20ms);
    }
    // Can be called before or after open(); the tests do both. It leaves two protocols with
    // Reality as the active one and a start time ten seconds before the fixture's clock, and the
    // expected descriptions and sheet rows follow from these values.
    void connected() {
        signIn(true);
        change([&](VpnState& s) {
            s.status = VpnStatus::Connected;
            s.protocols = {{"Reality", "vless", 84}, {"Hysteria2", "hysteria2", 0}};
            s.activeOutbound = QStringLiteral("Reality");
            s.connectedSince = clock.now().addSecs(-10);
        });
    }
    // Searches the root's whole subtree on every call and gives null when there is no sheet, which
    // lets tests wait for a closed one to disappear. Don't keep the result across a close.
    BottomSheet* sheet() const { return root->findChild<BottomSheet*>(QStringLiteral("bottomSheet")); }

    std::unique_ptr<MainWindow> window;
    AppRoot* root = nullptr;
};

TEST_F(KeyboardTest, TabReachesEveryControlInReadingOrderAndShiftTabGoesBack) {
    const UpdateInfo offer{
        QStringLiteral("1.0.30"), 31, QStringLiteral("https://u.example/s.exe"), {}, 0, false};
    // The cases run one after another on the same window and controller, so each state change
    // lands on top of what the case before left. The first changes nothing and therefore has to
    // stay first.
    const struct {
        const char* name;
        std::function<void(VpnState&)> state;
        QStringList order;
    } cases[] = {
        {"signed out",
         [](VpnState&) {},
         {"routeCard", "minimiseButton", "closeButton", "settingsButton", "connectButton"}},
        {"an error, a notice and an update on offer",
         [&](VpnState& s) {
             s.lastError = QStringLiteral("Ядро остановилось (код 1)");
             s.noticeText = QStringLiteral("TORVEX обновлён до версии 1.0.29");
             s.updateInfo = offer;
         },
         {"routeCard", "minimiseButton", "closeButton", "settingsButton", "copyErrorButton",
          "closeNoticeButton", "updateButton", "connectButton"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change(c.state);
        open();
        // The window opens on the connect button; from there the ring runs top to bottom.
        auto* button = find<ConnectButton>(*root, "connectButton");
        // Set explicitly so that every case starts from the same place, wherever the case before
        // left the focus.
        button->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(focusName(), QStringLiteral("connectButton"));
        // One press per control goes round exactly once and ends where it began, which is why
        // connectButton stands last in each order. Backwards from there, the signed-out ring reads
        // settingsButton, closeButton, minimiseButton, routeCard, connectButton: the reversed
        // order with its first entry moved to the end.
        const QStringList forward = tabs(int(c.order.size()));
        EXPECT_EQ(forward, c.order);
        // Back from the last: the same ring the other way round.
        EXPECT_EQ(tabs(int(c.order.size()), true), reversed(c.order).mid(1) << c.order.last());
    }
}

TEST_F(KeyboardTest, WindowOpensWithTheFocusOnTheConnectButton) {
    open();
    EXPECT_EQ(focusName(), QStringLiteral("connectButton"));
}

TEST_F(KeyboardTest, EveryControlIsNamedEveryTextIsReadAndDecorationIsLeftOut) {
    const UpdateInfo offer{
        QStringLiteral("1.0.30"), 31, QStringLiteral("https://u.example/s.exe"), {}, 0, false};
    // An error, a notice and an offer together bring up the controls that a plain signed-out
    // screen lacks, so their names are checked too.
    change([&](VpnState& s) {
        s.lastError = QStringLiteral("Ядро остановилось (код 1)");
        s.noticeText = QStringLiteral("TORVEX обновлён до версии 1.0.29");
        s.updateInfo = offer;
    });
    open();
    QStringList controls, texts;
    for (const Shown& shown : shownTree(window.get())) {
        EXPECT_FALSE(qobject_cast<LogoMark*>(shown.object) || qobject_cast<IconGlyph*>(shown.object))
            << "decoration in the tree: " << shown.object->metaObject()->className();
        if (actsOn(shown.role))
            controls << shown.name;
        else
            texts << shown.name;
    }
    // Compared as a whole list, so a missing name, an extra control or a changed order fails. The
    // texts below are only looked up one by one, and further texts may be present.
    EXPECT_EQ(controls, (QStringList{"Свернуть", "Закрыть", "Настройки", "Скопировать текст ошибки",
                                     "Закрыть уведомление", "ОБНОВИТЬ", "Подключить VPN", "Протоколы"}));
    for (const char* text :
         {"TORVEX", "Не защищено", "Одна кнопка — и вы свободны", "Ошибка", "Ядро остановилось (код 1)",
          "Уведомление", "TORVEX обновлён до версии 1.0.29", "Доступна версия 1.0.30", "Загрузка —",
          "Отдача —", "Задержка —", "В защите —", "NL", "Нидерланды", "Авто", "0 протоколов"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;

    // The button reads out what a press does and, as its description, the state.
    auto* button = QAccessible::queryAccessibleInterface(find<ConnectButton>(*root, "connectButton"));
    // The same interface is read again after connected(), so name and description have to follow
    // the state and not stay as they were when the interface was first asked for.
    EXPECT_EQ(button->text(QAccessible::Description), QStringLiteral("Не защищено"));
    connected();
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Отключить VPN"));
    EXPECT_EQ(button->text(QAccessible::Description), QStringLiteral("Защищено"));
    auto* route = QAccessible::queryAccessibleInterface(find<InfoCard>(*root, "routeCard"));
    EXPECT_EQ(route->role(), QAccessible::Button);
    EXPECT_EQ(route->text(QAccessible::Description), QStringLiteral("Нидерланды · Авто · Reality"));
    EXPECT_TRUE(route->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
}

TEST_F(KeyboardTest, EnterAndSpacePressEscapeClosesTheSheetAndLeavesThePage) {
    open();
    // Signed out, a press opens the settings page; Escape leaves it and the focus comes back.
    ASSERT_EQ(focusName(), QStringLiteral("connectButton"));
    key(Qt::Key_Return);
    ASSERT_EQ(root->navigator().depth(), 2);
    // Opening a page must also move the focus into it; otherwise the next key would still go to a
    // control on the page underneath.
    EXPECT_TRUE(root->navigator().currentPage()->isAncestorOf(QApplication::focusWidget()))
        << focusName().toStdString();
    key(Qt::Key_Escape);
    EXPECT_EQ(root->navigator().depth(), 1);
    EXPECT_EQ(focusName(), QStringLiteral("connectButton"));
    // Space as well; the settings button by Enter; the main page ignores Escape.
    key(Qt::Key_Space);
    ASSERT_EQ(root->navigator().depth(), 2);
    key(Qt::Key_Escape);
    find<QWidget>(*root, "settingsButton")->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    ASSERT_EQ(root->navigator().depth(), 2);
    key(Qt::Key_Escape);
    // The focus returns to the control that opened the page, not to a fixed one: connectButton
    // earlier, settingsButton here.
    EXPECT_EQ(focusName(), QStringLiteral("settingsButton"));
    key(Qt::Key_Escape);
    EXPECT_EQ(root->navigator().depth(), 1);

    // The route card opens the sheet by Enter or Space; Tab stays inside; Escape hands the focus back.
    connected();
    find<QWidget>(*root, "routeCard")->setFocus(Qt::TabFocusReason);
    for (Qt::Key opening : {Qt::Key_Return, Qt::Key_Space}) {
        key(opening);
        ASSERT_NE(sheet(), nullptr);
        EXPECT_EQ(focusName(), QStringLiteral("testButton"));
        // The test button is the only stop in the sheet, so each Tab lands on it again. Any other
        // name would mean that the focus had slipped to the screen behind.
        EXPECT_EQ(tabs(3), (QStringList{"testButton", "testButton", "testButton"}));
        EXPECT_EQ(tabs(2, true), (QStringList{"testButton", "testButton"}));
        key(Qt::Key_Escape);
        EXPECT_EQ(focusName(), QStringLiteral("routeCard"));
        // The focus is back at once, but the sheet object may outlive the key press. Without this
        // wait the next pass could find the old sheet and take it for a newly opened one.
        ASSERT_TRUE(test::runUntil([&] { return sheet() == nullptr; }, 20s));
    }

    // The focused test button goes away (the connection dropped): the sheet keeps the focus itself.
    key(Qt::Key_Return);
    ASSERT_NE(sheet(), nullptr);
    ASSERT_EQ(focusName(), QStringLiteral("testButton"));
    change([](VpnState& s) { s.status = VpnStatus::Disconnected; });
    EXPECT_EQ(focusName(), QStringLiteral("bottomSheet"));
    EXPECT_EQ(tabs(2), (QStringList{"bottomSheet", "bottomSheet"}));
    key(Qt::Key_Escape);
    EXPECT_EQ(focusName(), QStringLiteral("routeCard"));
}

TEST_F(KeyboardTest, DialogStartsOnNoKeepsTheFocusAndHandsItBack) {
    open();
    auto* opener = find<QWidget>(*root, "settingsButton");
    for (const bool escape : {true, false}) {
        opener->setFocus(Qt::TabFocusReason);
        ConfirmDialog* dialog =
            ConfirmDialog::ask(root, QStringLiteral("Удалить устройство?"),
                               QStringLiteral("iPhone Анны больше не сможет подключаться."),
                               QStringLiteral("ОТМЕНА"), QStringLiteral("УДАЛИТЬ"));
        // Empty until the dialog answers, so a dialog that never answers fails the comparison with
        // false as well as the one with true.
        std::optional<bool> answer;
        QObject::connect(dialog, &ConfirmDialog::answered, [&](bool yes) { answer = yes; });
        auto* iface = QAccessible::queryAccessibleInterface(dialog);
        EXPECT_EQ(iface->role(), QAccessible::AlertMessage);
        EXPECT_TRUE(iface->state().modal);
        EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Удалить устройство?"));
        EXPECT_EQ(focusName(), QStringLiteral("dialogNo"));
        // From "no", three presses give yes, no, yes. The odd count matters: it leaves the focus
        // on "yes", where the Return below confirms. Escape answers "no" even from there.
        EXPECT_EQ(tabs(3), (QStringList{"dialogYes", "dialogNo", "dialogYes"}));
        if (escape) {
            key(Qt::Key_Escape);
            EXPECT_EQ(answer, false);
        } else {
            key(Qt::Key_Return); // on "yes"
            EXPECT_EQ(answer, true);
        }
        EXPECT_EQ(focusName(), QStringLiteral("settingsButton"));
        test::runFor(10ms);
    }
}

TEST_F(KeyboardTest, SheetIsAModalDialogNamedAsItsContent) {
    connected();
    open();
    root->mainScreen().openProtocols();
    ASSERT_NE(sheet(), nullptr);
    auto* iface = QAccessible::queryAccessibleInterface(sheet());
    EXPECT_EQ(iface->role(), QAccessible::Dialog);
    EXPECT_TRUE(iface->state().modal);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Протокол"));
    QStringList rows;
    // Only the grouping objects are rows; other objects in the sheet are passed over. Reality's
    // description comes from the active outbound set by connected(), while Hysteria2 has none and
    // so ends in a bare separator.
    for (const Shown& shown : shownTree(sheet()))
        if (shown.role == QAccessible::Grouping)
            rows << shown.name + " / " +
                        QAccessible::queryAccessibleInterface(shown.object)->text(QAccessible::Description);
    EXPECT_EQ(rows, (QStringList{"Автоматический выбор / Включён", "Reality / Используется сейчас",
                                 "Hysteria2 / "}));
}

// Focus shows in the theme's style on every kind of control, and only when keys moved it.
TEST(FocusRing, ShowsOnEveryKindOfControlOnlyWhenTheKeyboardMovedTheFocus) {
    // This is a plain test without the fixture, so it has to apply the theme itself before any
    // control is made.
    AppRoot::applyTheme();
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    QList<QWidget*> controls{
        new ThemedButton(ThemedButton::Kind::Filled, QStringLiteral("ВОЙТИ"), std::nullopt, &window),
        new ThemedButton(ThemedButton::Kind::Outlined, QStringLiteral("ОТЧЁТ"), icons::report, &window),
        new ThemedButton(ThemedButton::Kind::Text, QStringLiteral("ОТМЕНА"), std::nullopt, &window),
        new IconButton(icons::copy, 18, Qt::gray, &window),
        new ConnectButton(VpnStatus::Disconnected, {}, 130, &window),
    };
    auto* card = new InfoCard(&window);
    card->setTapAction([] {});
    card->setFixedSize(120, 60);
    controls << card;
    for (QWidget* control : controls)
        row->addWidget(control);
    // A place to park the focus between checks. It is left out of the list, so it is never
    // examined itself.
    auto* elsewhere =
        new ThemedButton(ThemedButton::Kind::Text, QStringLiteral("ЕЩЁ"), std::nullopt, &window);
    row->addWidget(elsewhere);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->metaObject()->className());
        elsewhere->setFocus(Qt::MouseFocusReason);
        const QImage plain = control->grab().toImage();
        control->setFocus(Qt::MouseFocusReason);
        EXPECT_EQ(control->grab().toImage(), plain) << "a click shows no focus ring";
        // The control still holds the focus from the mouse check, and setting it again would
        // change nothing in Qt. Moving it away first makes the next call a real focus change with
        // the Tab reason.
        elsewhere->setFocus(Qt::TabFocusReason);
        control->setFocus(Qt::TabFocusReason);
        const QImage ring = control->grab().toImage();
        EXPECT_NE(ring, plain) << "Tab shows the focus";
        // Its colour is the theme's accent or, on the filled button, its text colour.
        const QColor expected =
            QColor::fromRgba(qobject_cast<ThemedButton*>(control) &&
                                     static_cast<ThemedButton*>(control)->kind() == ThemedButton::Kind::Filled
                                 ? theme::baseColor
                                 : theme::accentBlue);
        int near = 0;
        for (int y = 0; y < ring.height(); ++y)
            for (int x = 0; x < ring.width(); ++x) {
                const QColor c = ring.pixelColor(x, y);
                // Counts a pixel only if the ring changed it and every channel is less than 40
                // from the expected colour: with an expected red of 100, 139 passes and 140 does
                // not. The first condition keeps out pixels that had that colour anyway.
                near += ring.pixel(x, y) != plain.pixel(x, y) && std::abs(c.red() - expected.red()) < 40 &&
                        std::abs(c.green() - expected.green()) < 40 &&
                        std::abs(c.blue() - expected.blue()) < 40;
            }
        EXPECT_GT(near, 40);
    }
    // Enter and Space press them all.
    for (QWidget* control : controls) {
        // Null for a control that is not a QAbstractButton, which is then taken to be the card.
        // Another such control in the list would need its own way of counting presses.
        auto* button = qobject_cast<QAbstractButton*>(control);
        for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            int presses = 0;
            const auto counted = button
                                     ? QObject::connect(button, &QAbstractButton::clicked, [&] { ++presses; })
                                     : QMetaObject::Connection();
            if (!button)
                card->setTapAction([&] { ++presses; });
            control->setFocus(Qt::TabFocusReason);
            QTest::keyClick(control, k);
            EXPECT_EQ(presses, 1) << control->metaObject()->className() << " key " << k;
            // The handler refers to a counter that lives for one key only, so it must be gone
            // before the next pass. For the card the connection is an empty one, and disconnecting
            // that does nothing.
            QObject::disconnect(counted);
        }
    }
}

// Short notices reach assistive tools as alerts that read their text. (The events themselves flow
// only with an assistive tool listening: the accessibility bus test hears them.)
TEST_F(KeyboardTest, NoticesAreAlertsThatReadTheirText) {
    open();
    auto* bar = QAccessible::queryAccessibleInterface(SnackBar::show(root, QStringLiteral("Скопировано")));
    EXPECT_EQ(bar->role(), QAccessible::AlertMessage);
    EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("Скопировано"));
    change([](VpnState& s) { s.lastError = QStringLiteral("Сервер не ответил"); });
    auto* error = QAccessible::queryAccessibleInterface(find<QWidget>(*root, "errorBox"));
    EXPECT_EQ(error->role(), QAccessible::AlertMessage);
    // The box is named by its heading; the message itself is a separate text in the tree, as the
    // test of all names shows.
    EXPECT_EQ(error->text(QAccessible::Name), QStringLiteral("Ошибка"));
}

} // namespace
