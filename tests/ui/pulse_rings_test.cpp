/*
 * Paints the pulse's rings twice onto copies of the same picture, once through PulseRings::paint
 * and once through ConnectButtonPainter::paintRings, and compares the pixels. One PulseRings
 * object serves all steps of a size, ratio and format, so whatever it keeps from one step is there
 * for the next. The worst difference is judged after the loop, together with the bytes kept, which
 * clear() must bring back to zero.
 */
#include "support/image_difference.h"
#include "ui/connect/connect_button_painter.h"
#include "ui/connect/pulse_rings.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace {

// Kept rings blended into a frame look like the rings stroked there, at every step of the pulse,
// on an opaque page and on a transparent layer, at two sizes and device pixel ratios.
TEST(PulseRings, BlendedRingsMatchTheStrokedOnesAtEveryStep) {
    for (double size : {130.0, 172.0})
        for (qreal dpr : {1.0, 1.5})
            for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
                SCOPED_TRACE(testing::Message() << size << " x" << dpr << " format " << format);
                // One and a half button sizes in device pixels, rounded up: 130 at ratio 1.5 gives
                // 292.5, so 293.
                const int side = int(std::ceil(1.5 * size * dpr));
                QImage under(side, side, format);
                under.setDevicePixelRatio(dpr);
                if (format == QImage::Format_RGB32) {
                    QPainter p(&under);
                    QLinearGradient g(0, 0, side, side);
                    g.setColorAt(0, QColor(0x0b, 0x10, 0x16));
                    g.setColorAt(1, QColor(0x3a, 0x20, 0x60));
                    p.fillRect(QRectF(0, 0, side, side), g);
                } else {
                    under.fill(Qt::transparent);
                }
                PulseRings rings;
                int worst = 0, changed = 0;
                for (int step = 0; step < PulseRings::kSteps; ++step) {
                    const ConnectButtonPainter painter{true, false, 0, double(step) / PulseRings::kSteps,
                                                       size};
                    QImage kept = under.copy();
                    rings.paint(kept, painter);
                    QImage stroked = under.copy();
                    {
                        // The painter has to end with this block, before the picture is read for
                        // the comparison.
                        QPainter p(&stroked);
                        painter.paintRings(p);
                    }
                    worst = std::max(worst, test::largestDifference(kept, stroked, true));
                    // QImage compares contents, so this counts the steps that left a mark; a
                    // paint() that drew nothing would fail here.
                    changed += kept != under;
                }
                EXPECT_LE(worst, 2);
                EXPECT_GE(changed, PulseRings::kSteps - 1); // the faintest ring may vanish
                EXPECT_GT(rings.bytes(), 0);
                EXPECT_LT(rings.bytes(), 600 * 1024);
                rings.clear();
                EXPECT_EQ(rings.bytes(), 0);
            }
}

} // namespace
