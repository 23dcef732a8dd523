/*
 * Builds a six-cornered outline with two cut corners, strokes it, and cuts stretches out of a
 * closed polygon by distance along its edge. The polygons do not repeat their first point, so code
 * that walks them adds the closing edge itself.
 */
#include "cut_corner_border.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

// A rectangle of 100 by 20 with a cut of 14 gets 10. The inner max keeps the limit from going
// negative for an inverted rectangle, as std::clamp needs a lower bound no greater than the upper.
double CutCornerBorder::clampedCut(const QRectF& rect, double cut) {
    const double limit = std::max(0.0, std::min(rect.width(), rect.height()) / 2);
    return std::clamp(cut, 0.0, limit);
}

QPolygonF CutCornerBorder::outlinePolygon(const QRectF& r, double cut) {
    const double m = clampedCut(r, cut);
    return QPolygonF{{r.left(), r.top()},     {r.right() - m, r.top()},   {r.right(), r.top() + m},
                     {r.right(), r.bottom()}, {r.left() + m, r.bottom()}, {r.left(), r.bottom() - m}};
}

QPainterPath CutCornerBorder::outline(const QRectF& rect, double cut) {
    QPainterPath path;
    path.addPolygon(outlinePolygon(rect, cut));
    // Joins the last corner to the first, so the stroke has a proper mitre there too.
    path.closeSubpath();
    return path;
}

void CutCornerBorder::paint(QPainter& painter, const QRectF& rect) const {
    if (sideWidth <= 0 || sideColor.alpha() == 0)
        return;
    // A pen is centred on its path; moving the path in by half the width keeps the whole line
    // inside `rect`.
    const double h = sideWidth / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(sideColor, sideWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline(rect.adjusted(h, h, -h, -h), cut));
    painter.restore();
}

double perimeter(const QPolygonF& polygon) {
    double total = 0;
    for (qsizetype i = 0; i < polygon.size(); ++i)
        total += QLineF(polygon[i], polygon[(i + 1) % polygon.size()]).length();
    return total;
}

namespace {

// Appends the stretch [from, to] (0 <= from <= to <= perimeter) to `path` as one open run.
void appendRun(QPainterPath& path, const QPolygonF& polygon, double from, double to) {
    double walked = 0;
    bool started = false;
    for (qsizetype i = 0; i < polygon.size() && walked < to; ++i) {
        const QLineF edge(polygon[i], polygon[(i + 1) % polygon.size()]);
        const double length = edge.length();
        const double edgeStart = walked, edgeEnd = walked + length;
        walked = edgeEnd;
        // Skips edges before the stretch, and zero-length ones, which would divide by zero below.
        if (length <= 0 || edgeEnd < from)
            continue;
        const double a = std::max(from, edgeStart), b = std::min(to, edgeEnd);
        if (!started) {
            path.moveTo(edge.pointAt((a - edgeStart) / length));
            started = true;
        }
        path.lineTo(edge.pointAt((b - edgeStart) / length));
    }
}

} // namespace

QPainterPath outlineSection(const QPolygonF& polygon, double from, double to) {
    QPainterPath path;
    const double total = perimeter(polygon);
    if (total <= 0 || to <= from)
        return path;
    // On a perimeter of 100, 90 to 130 becomes the runs 90 to 100 and 0 to 30, and 250 to 270
    // becomes 50 to 70. A stretch longer than the perimeter is cut to one full round.
    from = std::fmod(from, total);
    to = from + std::min(to - from, total);
    if (to <= total) {
        appendRun(path, polygon, from, to);
    } else {
        appendRun(path, polygon, from, total);
        appendRun(path, polygon, 0, to - total);
    }
    return path;
}
