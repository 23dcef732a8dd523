#include "gradient_text.h"

#include "ui/theme/theme.h"

#include <QPainter>
#include <QPainterPath>

GradientText::GradientText(const QString& text, const QFont& font, QWidget* parent)
    : QWidget(parent), m_text(text), m_font(font) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void GradientText::setText(const QString& text) {
    m_text = text;
    updateGeometry();
    update();
}

QSize GradientText::sizeHint() const {
    const QFontMetricsF fm(m_font);
    return QSizeF(fm.horizontalAdvance(m_text) + 1, fm.height()).toSize();
}

void GradientText::paint(QPainter& painter, QPointF origin, const QString& text, const QFont& font) {
    const double width = QFontMetricsF(font).horizontalAdvance(text);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font);
    painter.setPen(QPen(QBrush(theme::accentGradient(origin, origin + QPointF(width, 0))), 0));
    painter.drawText(origin, text);
    painter.restore();
}

void GradientText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QFontMetricsF fm(m_font);
    paint(p, QPointF(0, (height() - fm.height()) / 2 + fm.ascent()), m_text, m_font);
}
