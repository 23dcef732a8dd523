/*
 * Draws the mark with vector calls on a 512-unit grid scaled to the requested size, so one set of
 * coordinates serves both the widget and the rendered image. paint() saves and restores the
 * painter, so its scale, clip, pen and brush do not leak to the caller.
 */
#include "logo_mark.h"

#include "accessibility.h"
#include "cut_corner_border.h"
#include "row_bands.h"
#include "ui/theme/theme.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

LogoMark::LogoMark(double size, QWidget* parent) : QWidget(parent), m_size(size) {
    a11y::setDecorative(this); // the wordmark or the version line beside it names the program
    setFixedSize(int(size), int(size));
}

void LogoMark::paint(QPainter& p, double size) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 512, size / 512);
    const QRectF square(0, 0, 512, 512);
    const QPainterPath outline = CutCornerBorder::outline(square, 104);
    p.setClipPath(outline, Qt::IntersectClip); // inside the caller's clip (the row bands)

    QLinearGradient body(0, 0, 0, 512);
    body.setColorAt(0, QColor(0xFF1B2229));
    body.setColorAt(1, QColor(0xFF10151A));
    p.fillRect(square, body);

    p.setBrush(Qt::NoBrush);
    // The pen is centred on the outline and the clip removes its outer half, so 16 of the 32 units
    // show: 1.5 px at size 48.
    p.setPen(QPen(QColor::fromRgba(theme::lineColor), 32));
    p.drawPath(outline);

    const QLinearGradient accent = theme::accentGradient(square.bottomLeft(), square.topRight());
    p.fillRect(QRectF(0, 454, 512, 58), accent);

    QPainterPath shield;
    shield.moveTo(256, 92);
    shield.lineTo(378, 136);
    shield.lineTo(378, 236);
    shield.cubicTo(378, 316, 326, 366, 256, 398);
    // Mirrors the right side about x = 256: 378 becomes 134 and 326 becomes 186.
    shield.cubicTo(186, 366, 134, 316, 134, 236);
    shield.lineTo(134, 136);
    shield.closeSubpath();
    QPen shieldPen(QBrush(accent), 40);
    shieldPen.setJoinStyle(Qt::RoundJoin);
    p.setPen(shieldPen);
    p.drawPath(shield);

    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(theme::accentPurple));
    p.drawEllipse(QPointF(256, 214), 34, 34);
    // Starts at y = 232, above the circle's lower edge at 214 + 34 = 248, so the two shapes join
    // without a gap.
    p.drawPolygon(QPolygonF{{238, 232}, {274, 232}, {284, 300}, {228, 300}});
    p.restore();
}

QImage LogoMark::render(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without this fill the area outside the cut corners would
    // show garbage.
    image.fill(Qt::transparent);
    QPainter p(&image);
    paint(p, pixels);
    return image;
}

void LogoMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintInRowBands(p, rect(), 15, [&] { paint(p, m_size); });
}
