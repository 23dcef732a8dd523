#include "app_background.h"

#include "row_bands.h"
#include "ui/theme/theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

AppBackground::AppBackground(QWidget* parent) : QWidget(parent), m_animation(new QVariantAnimation(this)) {
    // Every paint covers the whole rectangle, so a repaint of anything on the page starts here
    // rather than at the window behind.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_animation->setDuration(700);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_glow = v.toDouble();
        update();
    });
}

void AppBackground::setConnected(bool connected) {
    if (connected == m_connected)
        return;
    m_connected = connected;
    const double target = connected ? 1.0 : 0.55;
    m_animation->stop();
    if (!isVisible()) {
        m_glow = target;
        update();
        return;
    }
    m_animation->setStartValue(m_glow);
    m_animation->setEndValue(target);
    m_animation->start();
}

namespace {

// A Flutter-style alignment (-1..1 on both axes) inside `size`.
QPointF aligned(QSizeF size, double ax, double ay) {
    return {size.width() / 2 * (1 + ax), size.height() / 2 * (1 + ay)};
}

// Where a glow reaches: outside its circle it is fully transparent, and blending it there would
// change nothing.
QRectF reach(const QRadialGradient& glow) {
    const double radius = glow.radius() + 1;
    return {glow.center() - QPointF(radius, radius), QSizeF(2 * radius, 2 * radius)};
}

} // namespace

void AppBackground::paint(QPainter& p, QSizeF size, double glowOpacity, const QRectF& exposed) {
    const QRectF page(QPointF(0, 0), size);
    // Only what is asked for: the painter's clip would drop the rest, but not before blending it.
    const QRectF r = exposed.isNull() ? page : page.intersected(exposed);
    QLinearGradient base(page.topLeft(), page.bottomRight());
    base.setColorAt(0, QColor(0xFF141C27));
    base.setColorAt(0.55, QColor(0xFF12171B));
    base.setColorAt(1, QColor(0xFF10151A));
    fillInRowBands(p, r, base);

    GridPainter::paint(p, size, exposed);

    const double shortest = std::min(size.width(), size.height());
    QRadialGradient blue(aligned(size, -0.6, -0.75), 1.1 * shortest);
    blue.setColorAt(0, QColor::fromRgba((theme::accentBlue & 0x00FFFFFF) | 0x4D000000));
    blue.setColorAt(1, QColor::fromRgba(theme::accentBlue & 0x00FFFFFF));
    p.save();
    p.setOpacity(glowOpacity);
    fillInRowBands(p, r & reach(blue), blue);
    p.restore();

    QRadialGradient purple(aligned(size, 0.9, -0.9), 1.0 * shortest);
    purple.setColorAt(0, QColor::fromRgba((theme::accentPurple & 0x00FFFFFF) | 0x3D000000));
    purple.setColorAt(1, QColor::fromRgba(theme::accentPurple & 0x00FFFFFF));
    fillInRowBands(p, r & reach(purple), purple);

    QLinearGradient foot(aligned(size, 0, 1), aligned(size, 0, 0));
    foot.setColorAt(0, QColor(0, 0, 0, 89));
    foot.setColorAt(1, QColor(0, 0, 0, 0));
    // Clear from the middle up.
    fillInRowBands(p, r & QRectF(0, aligned(size, 0, 0).y() - 1, size.width(), size.height()), foot);
}

void AppBackground::paintEvent(QPaintEvent* event) {
    // Painted straight each time, clipped to what needs it: the one part of the page repainted
    // often, under the connect button, is kept by the button itself; the rest changes a few
    // times a second at most, and a cached page would hold a megabyte for hours.
    QPainter p(this);
    // Piece by piece: the page's region leaves out its opaque children, and under such a clip
    // every row splits into several spans, which would add up to a hand-off again.
    for (const QRect& piece : event->region()) {
        p.setClipRect(piece);
        paint(p, size(), m_glow, piece);
    }
}

void AppBackground::paintArea(QPainter& painter, const QRect& area) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false); // as the page paints itself
    painter.translate(-area.topLeft());
    painter.setClipRect(area);
    paint(painter, size(), m_glow, area);
    painter.restore();
}

void GridPainter::paint(QPainter& p, QSizeF size, const QRectF& exposed) {
    constexpr double step = 44;
    const double w = size.width(), h = size.height();
    const QPointF centre(0.5 * w, 0.28 * h);
    const double radius = 0.6 * std::max(w, h);
    if (radius <= 0)
        return;
    // Each segment is a one-pixel rectangle whose colour carries its own fade: setting the
    // painter's opacity and pen for each of a few hundred lines cost more than their pixels.
    const QColor line = QColor::fromRgba(theme::lineColor);
    const QRectF visible = exposed.isNull() ? QRectF(QPointF(), size) : exposed.adjusted(-1, -1, 1, 1);
    auto segment = [&](QPointF a, QPointF b) {
        if (!visible.intersects(QRectF(a, b).normalized().adjusted(-0.5, -0.5, 0.5, 0.5)))
            return;
        const QPointF mid = (a + b) / 2;
        const double d = std::hypot(mid.x() - centre.x(), mid.y() - centre.y());
        const double alpha = std::clamp(1 - d / radius, 0.0, 1.0) * 0.16;
        if (alpha <= 0.005)
            return;
        QColor colour = line;
        colour.setAlphaF(float(line.alphaF() * std::min(alpha * 4, 0.64)));
        // The pixels an aliased one-pixel line from a to b covers, both ends included.
        const QPoint from(int(std::floor(a.x())), int(std::floor(a.y())));
        const QPoint to(int(std::floor(b.x())), int(std::floor(b.y())));
        p.fillRect(QRect(from, to), colour);
    };
    for (double x = std::fmod(w, step) / 2; x < w; x += step)
        for (double y = 0; y < h; y += step)
            segment({x, y}, {x, y + step});
    for (double y = 0; y < h; y += step)
        for (double x = 0; x < w; x += step)
            segment({x, y}, {x + step, y});
}
