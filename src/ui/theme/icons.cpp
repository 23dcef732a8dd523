#include "icons.h"

#include "theme.h"

#include <QPainter>

namespace icons {

QFont font(double px) {
    QFont f = theme::font(theme::iconFamily, px);
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

void paint(QPainter& painter, const QRectF& box, char16_t glyph, double px, const QColor& colour) {
    paint(painter, box, glyph, px, QBrush(colour));
}

void paint(QPainter& painter, const QRectF& box, char16_t glyph, double px, const QBrush& brush) {
    painter.save();
    painter.setFont(font(px));
    painter.setPen(QPen(brush, 0));
    painter.drawText(box, Qt::AlignCenter, QString(QChar(glyph)));
    painter.restore();
}

} // namespace icons
