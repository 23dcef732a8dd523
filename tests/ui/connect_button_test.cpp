#include "engine/vpn_controller.h"
#include "support/await.h"
#include "ui/connect/connect_button.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

void mouse(QWidget& widget, QEvent::Type type) {
    const QPointF at = QRectF(widget.rect()).center();
    QMouseEvent event(type, at, widget.mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
}

void click(QWidget& widget) {
    mouse(widget, QEvent::MouseButtonPress);
    mouse(widget, QEvent::MouseButtonRelease);
}

TEST(ConnectButton, NamesItselfAndRunsTheActionInEveryStatus) {
    const struct {
        VpnStatus status;
        const char* name;
        bool spins, pulses;
    } cases[] = {
        {VpnStatus::Disconnected, "Подключить VPN", false, false},
        {VpnStatus::Connecting, "Подключить VPN", true, false},
        {VpnStatus::Connected, "Отключить VPN", false, true},
        {VpnStatus::Reconnecting, "Подключить VPN", true, false},
    };
    for (const auto& c : cases) {
        int presses = 0;
        ConnectButton button(
            c.status, [&presses] { ++presses; }, 130);
        button.show();
        EXPECT_EQ(button.accessibleName(), QString::fromUtf8(c.name));
        EXPECT_EQ(button.size(), QSize(195, 195));
        EXPECT_TRUE(button.isEnabled());
        EXPECT_EQ(button.spinning(), c.spins);
        EXPECT_EQ(button.pulsing(), c.pulses);
        click(button);
        EXPECT_EQ(presses, 1) << toString(c.status).toStdString();
    }
}

TEST(ConnectButton, NewInputsStartAndStopTheAnimationsAtOnce) {
    int connects = 0, disconnects = 0;
    ConnectButton button(
        VpnStatus::Connecting, [&] { ++connects; }, 150);
    button.show();
    EXPECT_TRUE(button.spinning());

    button.setInputs(
        VpnStatus::Connected, [&] { ++disconnects; }, 190);
    EXPECT_FALSE(button.spinning());
    EXPECT_TRUE(button.pulsing());
    EXPECT_EQ(button.size(), QSize(285, 285));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Отключить VPN"));

    button.setInputs(
        VpnStatus::Disconnected, [&] { ++connects; }, 190);
    EXPECT_FALSE(button.pulsing());
    button.click();
    EXPECT_EQ(connects, 1); // the latest action runs
    EXPECT_EQ(disconnects, 0);
}

TEST(ConnectButton, ShrinksWhilePressed) {
    ConnectButton button(VpnStatus::Disconnected, {}, 130);
    button.show();
    mouse(button, QEvent::MouseButtonPress);
    EXPECT_TRUE(test::runUntil([&] { return button.scale() == 0.95; }, 20s));
    mouse(button, QEvent::MouseButtonRelease);
    EXPECT_TRUE(test::runUntil([&] { return button.scale() == 1.0; }, 20s));
}

} // namespace
