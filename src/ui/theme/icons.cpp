#include "icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <vector>

namespace icons {

namespace {

// The outline as a path in units of the font size, built once per glyph: drawing an icon is a
// path fill, with no font engine, font matching or glyph cache behind it.
const QPainterPath& path(const Outline& outline) {
    // Kept to the end of the process: paths are needed until the last paint.
    static auto* const paths = new std::vector<std::pair<char16_t, QPainterPath>>;
    for (const auto& [g, p] : *paths)
        if (g == outline.glyph)
            return p;
    QPainterPath p;
    p.setFillRule(Qt::WindingFill); // TrueType outlines fill by the non-zero rule
    const float* xy = outline.points;
    for (int i = 0; i < outline.count; ++i, xy += 2) {
        switch (QPainterPath::ElementType(outline.kinds[i])) {
        case QPainterPath::MoveToElement:
            p.moveTo(xy[0], xy[1]);
            break;
        case QPainterPath::LineToElement:
            p.lineTo(xy[0], xy[1]);
            break;
        case QPainterPath::CurveToElement:
            if (i + 2 < outline.count) {
                p.cubicTo(xy[0], xy[1], xy[2], xy[3], xy[4], xy[5]);
                i += 2;
                xy += 4;
            }
            break;
        case QPainterPath::CurveToDataElement:
            break; // consumed with its curve
        }
    }
    paths->emplace_back(outline.glyph, p);
    return paths->back().second;
}

} // namespace

void paint(QPainter& painter, const QRectF& box, char16_t glyph, double px, const QColor& colour) {
    paint(painter, box, glyph, px, QBrush(colour));
}

void paint(QPainter& painter, const QRectF& box, char16_t glyph, double px, const QBrush& brush) {
    const Outline* outline = findOutline(glyph);
    if (!outline)
        return;
    // Centred the way a one-line text is: its advance across, its ascent plus descent down.
    const Metrics m = metrics();
    const QPointF origin(box.center().x() - outline->advance * px / 2,
                         box.center().y() - (m.ascent + m.descent) * px / 2 + m.ascent * px);
    // The path is scaled rather than the painter, so a gradient brush keeps the caller's
    // coordinates.
    const QPainterPath placed = QTransform::fromTranslate(origin.x(), origin.y()).scale(px, px).map(path(*outline));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(placed, brush);
    painter.restore();
}

} // namespace icons
