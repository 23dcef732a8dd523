/*
 * Restyles a line edit by palette, font and margins, then paints in three layers: the fill, the
 * base class's text and cursor, and the border on top.
 */
#include "text_field.h"

#include "ui/theme/theme.h"

#include <QPainter>

TextField::TextField(const QString& placeholder, QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setPlaceholderText(placeholder);
    setFont(theme::bodyLarge(15));
    setTextMargins(12, 0, 12, 0);
    setMinimumHeight(48);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, QColor::fromRgba(theme::fieldColor));
    pal.setColor(QPalette::Text, QColor::fromRgba(theme::textColor));
    pal.setColor(QPalette::PlaceholderText, QColor::fromRgba(theme::mutedGrey));
    pal.setColor(QPalette::Highlight, theme::withOpacity(theme::accentBlue, 0.4));
    setPalette(pal);
}

void TextField::paintEvent(QPaintEvent* event) {
    {
        // The block ends this painter before the base class opens its own, as a widget takes one
        // active painter at a time.
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(theme::fieldColor));
    }
    QLineEdit::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = hasFocus();
    const double w = focused ? 1.5 : 1.0;
    p.setPen(QPen(QColor::fromRgba(focused ? theme::accentBlue : theme::lineColor), w));
    p.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so the rectangle moves in by half the pen: 0.75 px when
    // focused, 0.5 otherwise. Without that the widget's edge would cut off the outer half.
    p.drawRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2));
}
