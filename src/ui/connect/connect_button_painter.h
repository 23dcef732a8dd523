#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

// Draws the connect button on a canvas of 1.5 x size: rings and glow while connected, the body,
// the bottom band, the outline, and the running segment while busy.
struct ConnectButtonPainter {
    bool connected = false;
    bool busy = false;
    double spin = 0;  // 0..1
    double pulse = 0; // 0..1
    double size = 130;

    void paint(QPainter& painter) const;

    // The steps of paint() in their order, so the button can cache the ones that do not move.
    void paintRings(QPainter& painter) const;
    // One ring of phase t (0..1) in `colour`; the rings draw in ringColour(t).
    void paintRing(QPainter& painter, double t, const QColor& colour) const;
    static QColor ringColour(double t);
    void paintGlow(QPainter& painter) const;
    void paintBody(QPainter& painter) const;
    void paintBand(QPainter& painter, double busyOpacity) const;
    void paintOutline(QPainter& painter) const;
    void paintSegment(QPainter& painter) const;

    // The button square R, centred on the canvas.
    QRectF buttonRect() const;
    // The outline of R inflated by 0.24 x size x t, as the pulse ring of phase t draws it.
    QRectF ringRect(double t) const;
    double ringCut(double t) const;
    // Arc-length span of the running segment along the outline (wraps past the perimeter).
    std::pair<double, double> segmentSpan() const;
    QPainterPath segmentPath() const;
    // Opacity of the breathing band while busy.
    double bandOpacity() const;
};
