#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>

class QPainter;

// The shape of every card, pill, button, field and sheet: a rectangle whose top-right and
// bottom-left corners are cut diagonally.
struct CutCornerBorder {
    QColor sideColor = Qt::transparent;
    double sideWidth = 0; // 0 = no side
    double cut = 0;

    // The cut actually used for `rect`: 0 .. half of its shorter side.
    static double clampedCut(const QRectF& rect, double cut);
    // Corners from the top-left, clockwise.
    static QPolygonF outlinePolygon(const QRectF& rect, double cut);
    static QPainterPath outline(const QRectF& rect, double cut);

    QPainterPath outline(const QRectF& rect) const { return outline(rect, cut); }
    // Strokes the side inside `rect` (shrunk by half the side width).
    void paint(QPainter& painter, const QRectF& rect) const;
};

// The part of a closed polygon's outline from arc length `from` to `to`, measured from its first
// point; wraps past the end when `to` exceeds the perimeter.
QPainterPath outlineSection(const QPolygonF& closedPolygon, double from, double to);
double perimeter(const QPolygonF& closedPolygon);
