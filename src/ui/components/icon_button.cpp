/*
 * Draws a single glyph as a button and shows its hovered, pressed, focused and disabled states at
 * paint time. The handlers only record state and ask for a repaint; mouse, Space and Enter all end
 * in the clicked() signal of QAbstractButton.
 */
#include "icon_button.h"

#include "keyboard_focus.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QKeyEvent>
#include <QPainter>

IconButton::IconButton(char16_t glyph, double iconSize, const QColor& colour, QWidget* parent)
    : QAbstractButton(parent), m_glyph(glyph), m_iconSize(iconSize), m_colour(colour),
      m_hover(theme::withOpacity(theme::textColor, 0.08)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // Eight pixels around the icon on each side: a 24 pixel icon gets a box of 40.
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
    const bool ring = keyboard_focus::ringShown(this);
    if ((m_hovered || isDown() || ring) && isEnabled())
        p.fillRect(rect(), m_hover);
    QColor colour = m_colour;
    // Scales the colour's own alpha, so an already translucent glyph fades further: 0.5 becomes
    // 0.19.
    if (!isEnabled())
        colour.setAlphaF(colour.alphaF() * 0.38f);
    icons::paint(p, rect(), m_glyph, m_iconSize, colour);
    if (ring)
        keyboard_focus::paintRing(p, rect(), 6);
}

void IconButton::enterEvent(QEnterEvent*) {
    m_hovered = true;
    update();
}

void IconButton::leaveEvent(QEvent*) {
    m_hovered = false;
    update();
}

void IconButton::focusInEvent(QFocusEvent* event) {
    keyboard_focus::arrived(event->reason());
    QAbstractButton::focusInEvent(event);
}

void IconButton::keyPressEvent(QKeyEvent* event) {
    // A held Enter clicks once; its repeats go to the base class, as does Space.
    if (keyboard_focus::isEnter(event) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
