#include "icon_button.h"

#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QPainter>

IconButton::IconButton(char16_t glyph, double iconSize, const QColor& colour, QWidget* parent)
    : QAbstractButton(parent), m_glyph(glyph), m_iconSize(iconSize), m_colour(colour),
      m_hover(theme::withOpacity(theme::textColor, 0.08)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setBoxSize(QSize(int(iconSize) + 16, int(iconSize) + 16));
}

void IconButton::setGlyph(char16_t glyph) {
    m_glyph = glyph;
    update();
}

void IconButton::setBoxSize(QSize size) {
    m_box = size;
    setFixedSize(size);
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if ((m_hovered || isDown()) && isEnabled())
        p.fillRect(rect(), m_hover);
    QColor colour = m_colour;
    if (!isEnabled())
        colour.setAlphaF(colour.alphaF() * 0.38f);
    icons::paint(p, rect(), m_glyph, m_iconSize, colour);
}

void IconButton::enterEvent(QEnterEvent*) {
    m_hovered = true;
    update();
}

void IconButton::leaveEvent(QEvent*) {
    m_hovered = false;
    update();
}
