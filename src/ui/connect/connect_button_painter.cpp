/*
 * Draws the power button from five plain values, on a canvas whose middle two thirds are the
 * button square. The geometry methods derive each shape from that square, and the painting methods
 * lay the shapes down back to front. paint() runs all the steps; ConnectButton also calls them
 * singly to fill its cached layers, so both must keep the same order. Only the blurred glow
 * outlives a call, in a static cache without a lock: call paintGlow from one thread.
 */
#include "connect_button_painter.h"

#include "ui/components/cut_corner_border.h"
#include "ui/theme/theme.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <numbers>

namespace {

// Three box blurs approximate a gaussian of `sigma` (in place, premultiplied ARGB).
void boxBlur(QImage& image, int radius) {
    if (radius < 1)
        return;
    const int w = image.width(), h = image.height();
    std::vector<quint32> line(std::max(w, h));
    // Blurring rows and then columns gives a square box. Results go through `line` because the
    // sliding window must still subtract source pixels it has already passed.
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w, inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto px = [&](int i) -> QRgb& {
                return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(o))[i]
                                  : reinterpret_cast<QRgb*>(image.scanLine(i))[o];
            };
            int sum[4] = {0, 0, 0, 0};
            auto add = [&](QRgb c, int sign) {
                sum[0] += sign * qAlpha(c), sum[1] += sign * qRed(c), sum[2] += sign * qGreen(c),
                    sum[3] += sign * qBlue(c);
            };
            for (int i = -radius; i <= radius; ++i)
                if (i >= 0 && i < inner)
                    add(px(i), 1);
            // The divisor stays the full width near an edge too, so pixels outside the image count
            // as transparent.
            const int n = 2 * radius + 1;
            for (int i = 0; i < inner; ++i) {
                line[i] = qRgba(sum[1] / n, sum[2] / n, sum[3] / n, sum[0] / n);
                if (i - radius >= 0)
                    add(px(i - radius), -1);
                if (i + radius + 1 < inner)
                    add(px(i + radius + 1), 1);
            }
            for (int i = 0; i < inner; ++i)
                px(i) = line[i];
        }
    };
    pass(true);
    pass(false);
}

// The blurred purple glow of the connected button, cached by size.
const QImage& glowImage(double size, const QSizeF& canvas, const QPainterPath& shape) {
    static QHash<int, QImage> cache;
    // The caller derives canvas and shape from the size, so the size alone is the key: 130 gives
    // 13000.
    const int key = qRound(size * 100);
    auto it = cache.find(key);
    if (it != cache.end())
        return *it;
    QImage image(canvas.toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(shape, theme::withOpacity(theme::accentPurple, 0.35));
    }
    // For 34 the radius is (sqrt(4625) - 1) / 2, about 33.504, rounded to 34: a box 69 pixels
    // wide.
    const double sigma = 34;
    // Box width for three passes: sqrt(12 sigma^2 / 3 + 1).
    const int radius = int(std::round((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
    for (int i = 0; i < 3; ++i)
        boxBlur(image, radius);
    // The blur reaches past the drawing area; fade it out over the outer 0.1 x size so no edge
    // shows on the page behind.
    const double fade = 0.1 * size;
    // Smoothstep over the distance from the pixel's centre to the nearer edge. At size 130 the
    // fade is 13 pixels wide: pixel 0 weighs about 0.004, pixel 6 weighs 0.5, pixel 13 weighs 1.
    auto weight = [&](int i, int n) {
        const double d = std::min(i + 0.5, n - i - 0.5) / fade;
        return d >= 1 ? 1.0 : d * d * (3 - 2 * d);
    };
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const double wy = weight(y, image.height());
        for (int x = 0; x < image.width(); ++x) {
            const double w = wy * weight(x, image.width());
            if (w < 1) {
                const QRgb c = line[x];
                line[x] = qRgba(int(qRed(c) * w), int(qGreen(c) * w), int(qBlue(c) * w), int(qAlpha(c) * w));
            }
        }
    }
    // Clearing before the insert keeps at most nine pictures and leaves the returned reference
    // valid. It holds only until the cache next changes, so draw with it at once.
    if (cache.size() > 8)
        cache.clear();
    return *cache.insert(key, image);
}

} // namespace

QRectF ConnectButtonPainter::buttonRect() const {
    const double canvas = 1.5 * size;
    return {(canvas - size) / 2, (canvas - size) / 2, size, size};
}

// At size 130, t = 1 pushes each side out by 31.2 of the 32.5 margin; the 1.3 left holds the outer
// half of the 1.5 wide pen.
QRectF ConnectButtonPainter::ringRect(double t) const {
    const double v = 0.24 * size * t;
    return buttonRect().adjusted(-v, -v, v, v);
}

double ConnectButtonPainter::ringCut(double t) const {
    return 0.2 * size * (1 + 0.24 * t);
}

// With spin 0.9 the span runs from 0.9 to 1.12 perimeters: the end is left unwrapped so that it
// stays after the start.
std::pair<double, double> ConnectButtonPainter::segmentSpan() const {
    const double length = perimeter(CutCornerBorder::outlinePolygon(buttonRect(), 0.2 * size));
    const double s = spin * length;
    return {s, s + 0.22 * length};
}

QPainterPath ConnectButtonPainter::segmentPath() const {
    const auto [s, e] = segmentSpan();
    return outlineSection(CutCornerBorder::outlinePolygon(buttonRect(), 0.2 * size), s, e);
}

// The absolute sine breathes twice a turn: 0.35 at spin 0 and 0.5, 0.7 at 0.25 and 0.75.
double ConnectButtonPainter::bandOpacity() const {
    return 0.35 + 0.35 * std::abs(std::sin(2 * std::numbers::pi * spin));
}

void ConnectButtonPainter::paint(QPainter& p) const {
    if (connected) {
        paintRings(p);
        paintGlow(p);
    }
    paintBody(p);
    paintBand(p, bandOpacity());
    paintOutline(p);
    if (busy)
        paintSegment(p);
}

void ConnectButtonPainter::paintRings(QPainter& p) const {
    for (double phase : {0.0, 0.5}) {
        const double t = std::fmod(pulse + phase, 1.0);
        paintRing(p, t, ringColour(t));
    }
}

void ConnectButtonPainter::paintRing(QPainter& p, double t, const QColor& colour) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    QPen pen(colour, 1.5);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.drawPath(CutCornerBorder::outline(ringRect(t), ringCut(t)));
    p.restore();
}

// Alpha falls from 0.5 to 0 over the phase, so a ring has faded out by the time paintRings wraps
// it back to the button's edge.
QColor ConnectButtonPainter::ringColour(double t) {
    QColor colour =
        theme::lerp(QColor::fromRgba(theme::accentBlue), QColor::fromRgba(theme::accentPurple), t);
    colour.setAlphaF(float((1 - t) * 0.5));
    return colour;
}

void ConnectButtonPainter::paintGlow(QPainter& p) const {
    const QSizeF canvas(1.5 * size, 1.5 * size);
    p.drawImage(QPointF(0, 0), glowImage(size, canvas, CutCornerBorder::outline(buttonRect(), 0.2 * size)));
}

void ConnectButtonPainter::paintBody(QPainter& p) const {
    const QRectF r = buttonRect();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipPath(CutCornerBorder::outline(r, 0.2 * size));
    QLinearGradient body(r.topLeft(), r.bottomLeft());
    body.setColorAt(0, connected ? QColor(0xFF1E2833) : QColor::fromRgba(theme::cardColor));
    body.setColorAt(1, QColor(0xFF10151A));
    p.fillRect(r, body);
    p.restore();
}

namespace {

// The box is the whole canvas, so the band and the outline share one gradient and match where they
// meet.
QLinearGradient outerGradient(const QRectF& r, double size) {
    const QRectF box = r.adjusted(-0.25 * size, -0.25 * size, 0.25 * size, 0.25 * size);
    return theme::accentGradient(box.bottomLeft(), box.topRight());
}

} // namespace

void ConnectButtonPainter::paintBand(QPainter& p, double busyOpacity) const {
    const QRectF r = buttonRect();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipPath(CutCornerBorder::outline(r, 0.2 * size));
    const QRectF band(r.left(), r.bottom() - 0.1 * size, r.width(), 0.1 * size);
    // busyOpacity counts only in the busy branch; the cached band is painted at 1 and dimmed when
    // it is drawn.
    if (connected)
        p.fillRect(band, outerGradient(r, size));
    else if (busy)
        p.fillRect(band, theme::withOpacity(theme::warnAmber, busyOpacity));
    else
        p.fillRect(band, QColor::fromRgba(theme::lineColor));
    p.restore();
}

void ConnectButtonPainter::paintOutline(QPainter& p) const {
    const QRectF r = buttonRect();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen outline =
        connected ? QPen(QBrush(outerGradient(r, size)), 3) : QPen(QColor::fromRgba(theme::lineColor), 2);
    outline.setJoinStyle(Qt::MiterJoin);
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawPath(CutCornerBorder::outline(r, 0.2 * size));
    p.restore();
}

void ConnectButtonPainter::paintSegment(QPainter& p) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Square caps add 1.5 beyond each end of segmentSpan. ConnectButton repaints only 3 around the
    // square while busy, so a wider pen may need a larger margin there.
    QPen segment(QColor::fromRgba(theme::warnAmber), 3);
    segment.setCapStyle(Qt::SquareCap);
    segment.setJoinStyle(Qt::MiterJoin);
    p.setPen(segment);
    p.setBrush(Qt::NoBrush);
    p.drawPath(segmentPath());
    p.restore();
}
