#pragma once

#include <QBrush>
#include <QPaintDevice>
#include <QPainter>
#include <QRect>
#include <algorithm>

// Qt 6.4's raster engine hands every blend of 96 or more spans to its thread pool and sleeps until
// it is done: two thread wake-ups for microseconds of work. A fill gives one span a row; an
// antialiased shape splits each of its rows into several, so even a small one (a pill, an outline)
// ends up there. Work split into bands of a few device rows stays on this thread, and each pixel
// comes out as without the bands.

// Logical rows per band of at most `deviceRows` device rows on `painter`'s device.
inline int rowsPerBand(const QPainter& painter, int deviceRows) {
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    return std::max(1, int(deviceRows / scale));
}

// Fills `area` with `brush` band by band (one span a row, 64 device rows a band). A gradient
// anchored to the page gives the same pixels. The fills are aliased: at a fractional scale a cut
// between two bands falls inside a device row, which two antialiased fills would each cover half
// of, leaving a faint line; aliased, each row belongs to one band.
inline void fillInRowBands(QPainter& painter, const QRectF& area, const QBrush& brush) {
    const int band = rowsPerBand(painter, 64);
    const QRect rows = area.toAlignedRect();
    const bool antialiased = painter.testRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int y = rows.top(); y <= rows.bottom(); y += band)
        painter.fillRect(QRect(rows.left(), y, rows.width(), std::min(band, rows.bottom() + 1 - y)), brush);
    painter.setRenderHint(QPainter::Antialiasing, antialiased);
}

// Calls `draw`, which paints the whole of `area`, once per band of `deviceRows` device rows, clipped
// to the band.
template <typename Draw>
void paintInRowBands(QPainter& painter, const QRect& area, int deviceRows, Draw&& draw) {
    const int band = rowsPerBand(painter, deviceRows);
    for (int y = area.top(); y <= area.bottom(); y += band) {
        painter.save();
        painter.setClipRect(QRect(area.left(), y, area.width(), std::min(band, area.bottom() + 1 - y)),
                            Qt::IntersectClip);
        draw();
        painter.restore();
    }
}
