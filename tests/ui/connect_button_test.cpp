#include "engine/vpn_controller.h"
#include "support/await.h"
#include "ui/components/app_background.h"
#include "ui/connect/connect_button.h"

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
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

// A status that stops an animation leaves it where it is; the next status that runs it goes on
// from there.
TEST(ConnectButton, NewInputsStartAndStopTheAnimationsAtOnce) {
    int connects = 0, disconnects = 0;
    ConnectButton button(
        VpnStatus::Connecting, [&] { ++connects; }, 150);
    button.show();
    EXPECT_TRUE(button.spinning());
    ASSERT_TRUE(test::runUntil([&] { return button.spinValue() > 0.1 && button.spinValue() < 0.6; }, 2s));
    const double spin = button.spinValue();

    button.setInputs(
        VpnStatus::Connected, [&] { ++disconnects; }, 190);
    EXPECT_FALSE(button.spinning());
    EXPECT_EQ(button.spinValue(), spin);
    EXPECT_TRUE(button.pulsing());
    EXPECT_EQ(button.size(), QSize(285, 285));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Отключить VPN"));
    ASSERT_TRUE(test::runUntil([&] { return button.pulseValue() > 0.1; }, 3s));
    const double pulse = button.pulseValue();

    button.setInputs(
        VpnStatus::Disconnected, [&] { ++connects; }, 190);
    EXPECT_FALSE(button.pulsing());
    EXPECT_EQ(button.pulseValue(), pulse);
    QTest::qWait(100);
    EXPECT_EQ(button.pulseValue(), pulse);
    EXPECT_EQ(button.spinValue(), spin);

    // Busy again: the spin goes on from where it stopped, not from 0.
    button.setInputs(
        VpnStatus::Reconnecting, [&] { ++connects; }, 190);
    ASSERT_TRUE(test::runUntil([&] { return button.spinValue() != spin; }, 2s));
    EXPECT_GT(button.spinValue(), spin);
    EXPECT_LT(button.spinValue(), spin + 0.3);

    button.setInputs(
        VpnStatus::Disconnected, [&] { ++connects; }, 190);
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

// The cached layers and region repaints must draw what painting every layer afresh draws.
TEST(ConnectButton, CachedFramesLookLikeFreshlyPaintedOnes) {
    for (VpnStatus status :
         {VpnStatus::Disconnected, VpnStatus::Connecting, VpnStatus::Connected, VpnStatus::Reconnecting}) {
        ConnectButton button(status, {}, 150);
        button.show();
        // Let the animations move off 0 so the moving parts are drawn at a real phase.
        test::runUntil([&] { return button.spinValue() > 0.05 || button.pulseValue() > 0.05; }, 300ms);
        QImage cached(button.size(), QImage::Format_ARGB32_Premultiplied);
        cached.fill(Qt::transparent);
        button.render(&cached, {}, {}, QWidget::DrawChildren);
        QImage fresh(button.size(), QImage::Format_ARGB32_Premultiplied);
        fresh.fill(Qt::transparent);
        {
            QPainter p(&fresh);
            p.setRenderHint(QPainter::Antialiasing);
            button.paintFrame(p);
        }
        int worst = 0, painted = 0;
        for (int y = 0; y < fresh.height(); ++y)
            for (int x = 0; x < fresh.width(); ++x) {
                const QRgb a = cached.pixel(x, y), b = fresh.pixel(x, y);
                painted += qAlpha(b) > 0;
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        EXPECT_GT(painted, 150 * 150 / 2) << toString(status).toStdString();
        EXPECT_LE(worst, 3) << toString(status).toStdString();
    }
}

// The button as it shows on `page` against the page painted there with every layer of the button
// painted afresh on top: opaque, and within 3 levels.
void expectPageUnderButton(const AppBackground& page, ConnectButton& button) {
    QImage shown(button.size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::transparent);
    button.render(&shown, {}, {}, QWidget::DrawChildren);
    QImage fresh(button.size(), QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&fresh);
        p.translate(-button.pos());
        AppBackground::paint(p, page.size(), page.glowOpacity());
        p.resetTransform();
        p.setRenderHint(QPainter::Antialiasing);
        button.paintFrame(p);
    }
    int worst = 0;
    for (int y = 0; y < fresh.height(); ++y)
        for (int x = 0; x < fresh.width(); ++x) {
            const QRgb a = shown.pixel(x, y), b = fresh.pixel(x, y);
            ASSERT_EQ(qAlpha(a), 255) << x << "," << y;
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
        }
    EXPECT_LE(worst, 3);
}

// On the page the button is opaque: it composes each pulse frame from the page under it, and a
// still one paints the page under it straight. Both must show the page there.
TEST(ConnectButton, FramesOnThePageCarryThePageUnderThem) {
    for (VpnStatus status : {VpnStatus::Connected, VpnStatus::Disconnected}) {
        SCOPED_TRACE(toString(status).toStdString());
        AppBackground page;
        page.resize(420, 500);
        auto* button = new ConnectButton(status, {}, 130, &page);
        button->move(97, 143);
        page.show();
        ASSERT_TRUE(button->testAttribute(Qt::WA_OpaquePaintEvent));
        if (status == VpnStatus::Connected) {
            // A frame composes again only the pixels of the rings it takes away and draws: none
            // may stay behind, frame after frame or across missed frames (a quarter pulse apart).
            test::runUntil([&] { return button->pulseValue() > 0.2; }, 4s);
            expectPageUnderButton(page, *button);
            button->setUpdatesEnabled(false);
            for (double phase : {0.45, 0.7, 0.95}) {
                test::runUntil([&] { return button->pulseValue() > phase; }, 4s);
                expectPageUnderButton(page, *button);
            }
            button->setUpdatesEnabled(true);
            test::runUntil([&] { return button->pulseValue() < 0.3; }, 4s);
        }
        expectPageUnderButton(page, *button);
    }
}

// A connected button keeps pictures for its frames; a still one holds none, and one that stops
// lets them go.
TEST(ConnectButton, StillButtonHoldsNoPictures) {
    AppBackground page;
    page.resize(420, 500);
    auto* button = new ConnectButton(VpnStatus::Disconnected, {}, 130, &page);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    button->repaint();
    EXPECT_EQ(button->pictureBytes(), 0);
    button->setInputs(VpnStatus::Connected, {}, 130);
    button->repaint();
    EXPECT_GT(button->pictureBytes(), 0);
    button->setInputs(VpnStatus::Disconnected, {}, 130);
    button->repaint();
    EXPECT_EQ(button->pictureBytes(), 0);
}

// A connected window sits hidden in the tray or minimised for hours: nothing may tick meanwhile.
TEST(ConnectButton, AnimationsPauseWhileHiddenOrMinimisedAndGoOnWhenShown) {
    for (VpnStatus status : {VpnStatus::Connected, VpnStatus::Connecting}) {
        SCOPED_TRACE(toString(status).toStdString());
        const bool connected = status == VpnStatus::Connected;
        QWidget window;
        window.resize(300, 300);
        auto* button = new ConnectButton(status, {}, 130, &window);
        auto running = [&] {
            return connected ? button->pulsing() : button->spinning();
        };
        auto value = [&] {
            return connected ? button->pulseValue() : button->spinValue();
        };
        EXPECT_FALSE(running()); // not shown yet
        window.show();
        EXPECT_TRUE(running());
        EXPECT_TRUE(test::runUntil([&] { return value() > 0; }, 10s));

        window.hide();
        EXPECT_FALSE(running());
        const double paused = value();
        test::runFor(150ms);
        EXPECT_EQ(value(), paused);
        window.show();
        EXPECT_TRUE(running());
        EXPECT_TRUE(test::runUntil([&] { return value() != paused; }, 10s));

        window.showMinimized();
        EXPECT_FALSE(running());
        const double minimised = value();
        test::runFor(150ms);
        EXPECT_EQ(value(), minimised);
        window.showNormal();
        EXPECT_TRUE(running());
        EXPECT_TRUE(test::runUntil([&] { return value() != minimised; }, 10s));

        // The status still decides: a disconnected button stays still even on screen.
        button->setInputs(VpnStatus::Disconnected, {}, 130);
        EXPECT_FALSE(button->pulsing());
        EXPECT_FALSE(button->spinning());
    }
}

} // namespace
