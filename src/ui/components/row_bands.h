#pragma once

#include <QPaintDevice>
#include <QPainter>
#include <QRect>
#include <algorithm>

// Qt's raster engine hands every blend of 96 or more spans to its thread pool and sleeps until it
// is done; an antialiased shape splits each of its rows into several spans, so even a small one
// (a pill, an outline) ends up there, and the hand-off costs more than its pixels. Drawn clipped
// to bands of `deviceRows` device rows, it stays on this thread; each pixel comes out as without
// the bands. `draw` paints the whole of `area` once per band.
template <typename Draw>
void paintInRowBands(QPainter& painter, const QRect& area, int deviceRows, Draw&& draw) {
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const int rows = std::max(1, int(deviceRows / scale));
    for (int y = area.top(); y <= area.bottom(); y += rows) {
        painter.save();
        painter.setClipRect(QRect(area.left(), y, area.width(), std::min(rows, area.bottom() + 1 - y)),
                            Qt::IntersectClip);
        draw();
        painter.restore();
    }
}
