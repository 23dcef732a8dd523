// Painting at the screen's scale. These run with the suite at 100 % and again, from ctest, at
// 125 %, 150 % and 200 % (QT_SCALE_FACTOR), where every kept picture must be made for the scale:
// one made at 100 % and stretched shows as blur on every edge.
#include "engine/vpn_controller.h"
#include "support/await.h"
#include "support/image_difference.h"
#include "ui/app_root.h"
#include "ui/components/app_background.h"
#include "ui/components/gradient_text.h"
#include "ui/connect/connect_button.h"
#include "ui/theme/theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The widget as the window shows it, against `paint` drawing the same straight onto a picture of
// the same scale.
int differenceFromFresh(QWidget& widget, const std::function<void(QPainter&)>& paint) {
    const QImage shown = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QImage fresh(shown.size(), QImage::Format_RGB32);
    fresh.setDevicePixelRatio(shown.devicePixelRatio());
    fresh.fill(Qt::black);
    {
        QPainter p(&fresh);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p);
    }
    // At a fractional scale the last row and column are only partly the widget's own.
    const QRect whole(0, 0, int(widget.width() * shown.devicePixelRatio()),
                      int(widget.height() * shown.devicePixelRatio()));
    return test::largestDifference(shown.copy(whole), fresh.copy(whole));
}

TEST(ScaledPainting, ConnectButtonKeepsItsPicturesAtTheScreensScale) {
    AppRoot::applyTheme();
    const double scale = qApp->devicePixelRatio();
    for (VpnStatus status : {VpnStatus::Disconnected, VpnStatus::Connecting, VpnStatus::Connected}) {
        SCOPED_TRACE(toString(status).toStdString() + " at " + std::to_string(scale));
        AppBackground page;
        page.resize(420, 500);
        page.setConnected(status == VpnStatus::Connected);
        auto* button = new ConnectButton(status, {}, 130, &page);
        button->move(97, 143);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        test::runUntil([&] { return button->spinValue() > 0.05 || button->pulseValue() > 0.05; }, 300ms);
        ASSERT_EQ(button->devicePixelRatioF(), scale);
        const int difference = differenceFromFresh(*button, [&](QPainter& p) {
            p.save();
            p.setRenderHint(QPainter::Antialiasing, false); // as the page paints itself
            p.translate(-button->pos());
            AppBackground::paint(p, page.size(), page.glowOpacity());
            p.restore();
            button->paintFrame(p);
        });
        EXPECT_LE(difference, 3);
    }
}

TEST(ScaledPainting, WordmarkKeepsItsPictureAtTheScreensScale) {
    AppRoot::applyTheme();
    QWidget page;
    page.resize(200, 60);
    QPalette pal;
    pal.setColor(QPalette::Window, QColor(0xFF141C27));
    page.setPalette(pal);
    page.setAutoFillBackground(true);
    const QFont font = theme::condensed(18, 800, 1.4);
    auto* wordmark = new GradientText(QStringLiteral("TORVEX"), font, &page);
    wordmark->move(10, 10);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    const int difference = differenceFromFresh(*wordmark, [&](QPainter& p) {
        p.fillRect(QRectF(QPointF(0, 0), QSizeF(wordmark->size())), QColor(0xFF141C27));
        const QFontMetricsF fm(font);
        const QPointF origin(0, (wordmark->height() - fm.height()) / 2 + fm.ascent());
        p.setFont(font);
        p.setPen(QPen(
            QBrush(theme::accentGradient(origin, origin + QPointF(fm.horizontalAdvance("TORVEX"), 0))), 0));
        p.drawText(origin, QStringLiteral("TORVEX"));
    });
    EXPECT_LE(difference, 2) << "at " << qApp->devicePixelRatio();
}

} // namespace
