/*
 * Paints a button by hand from its kind and its enabled, pressed, hovered and focused states,
 * while the base class supplies the clicking. Being busy has no flag of its own: it is the
 * existence of m_ring, which setBusy() creates and deletes, resizeEvent() keeps centred and
 * paintEvent() checks before drawing the label.
 */
#include "themed_button.h"

#include "accessibility.h"
#include "cut_corner_border.h"
#include "keyboard_focus.h"
#include "misc_widgets.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QKeyEvent>
#include <QPainter>

namespace {
constexpr double glyphSize = 18, iconGap = 8, buttonHeight = 40;
}

ThemedButton::ThemedButton(Kind kind, const QString& text, std::optional<char16_t> icon, QWidget* parent)
    : QAbstractButton(parent), m_kind(kind), m_icon(icon) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QFont ThemedButton::labelFont() const {
    return m_kind == Kind::Text ? theme::largeLabel(14, 0.6) : theme::largeLabel();
}

QSize ThemedButton::sizeHint() const {
    const double pad = m_kind == Kind::Text ? 12 : 24;
    double w = QFontMetricsF(labelFont()).horizontalAdvance(text()) + 2 * pad;
    if (m_icon)
        w += glyphSize + iconGap;
    // The added pixel makes up for rounding down. A filled button with an icon and a label of 70.3
    // needs 70.3 + 48 + 26 = 144.3, so it gets 145.
    return QSizeF(w + 1, buttonHeight).toSize();
}

void ThemedButton::setKind(Kind kind) {
    if (kind == m_kind)
        return;
    m_kind = kind;
    // The kind decides padding and font, so the size hint changes with it.
    updateGeometry();
    update();
}

void ThemedButton::setBusy(bool busy) {
    // Also keeps a second setBusy(true) from making another ring and losing track of the first.
    if (busy == isBusy())
        return;
    // Leaving the busy state enables the button whatever it was before; a caller that wants it
    // disabled must say so afterwards.
    setEnabled(!busy);
    if (busy) {
        m_ring = new CircularProgress(18, 2, this);
        a11y::setDecorative(m_ring); // the button itself says it is busy
        // Centred for the present size: in a 120 x 40 button the ring goes to (51, 11).
        m_ring->move((width() - 18) / 2, (height() - 18) / 2);
        m_ring->show();
    } else {
        delete m_ring;
        // isBusy(), resizeEvent() and paintEvent() all test this pointer, so it can't be left
        // dangling.
        m_ring = nullptr;
    }
    a11y::setDescription(this, busy ? QStringLiteral("Подождите") : QString());
    update();
}

void ThemedButton::resizeEvent(QResizeEvent*) {
    if (m_ring)
        m_ring->move((width() - 18) / 2, (height() - 18) / 2);
}

void ThemedButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    // Keyboard focus: the theme's focus overlay, and a ring in the button's own shape (on a filled
    // button in its text colour, which stands out on the accent).
    const bool focused = keyboard_focus::ringShown(this) && isEnabled();
    QColor foreground;
    switch (m_kind) {
    case Kind::Filled: {
        const QPainterPath shape = CutCornerBorder::outline(r, 7);
        p.fillPath(shape, isEnabled() ? QColor::fromRgba(theme::accentBlue)
                                      : theme::withOpacity(theme::textColor, 0.12));
        // One overlay at a time, not a sum: pressed beats hovered, which beats focused. A button
        // both hovered and focused gets 0.08.
        const double overlay = isDown() ? 0.10 : m_hovered ? 0.08 : focused ? 0.10 : 0;
        if (overlay > 0 && isEnabled())
            p.fillPath(shape, theme::withOpacity(theme::baseColor, overlay));
        // Set 3 px inside the edge, with a smaller corner cut (5 against 7).
        if (focused)
            CutCornerBorder{QColor::fromRgba(theme::baseColor), 1.5, 5}.paint(p, r.adjusted(3, 3, -3, -3));
        foreground = QColor::fromRgba(theme::baseColor);
        break;
    }
    case Kind::Outlined:
        if ((m_hovered || isDown()) && isEnabled())
            p.fillPath(CutCornerBorder::outline(r, 7),
                       theme::withOpacity(theme::textColor, isDown() ? 0.10 : 0.08));
        // The focus ring takes the place of the grey outline; the two are not drawn together.
        if (focused)
            keyboard_focus::paintRing(p, r, 7);
        else
            CutCornerBorder{QColor::fromRgba(theme::lineColor), 1, 7}.paint(p, r);
        foreground = QColor::fromRgba(theme::textColor);
        break;
    case Kind::Text:
        if ((m_hovered || isDown() || focused) && isEnabled())
            p.fillRect(r, theme::withOpacity(theme::accentBlue, isDown() ? 0.10 : 0.08));
        if (focused)
            keyboard_focus::paintRing(p, r, 7);
        foreground = QColor::fromRgba(theme::accentBlue);
        break;
    }
    // Comes after the switch so that it overrides the colour of whichever kind was chosen.
    if (!isEnabled())
        foreground = theme::withOpacity(theme::textColor, 0.38);

    if (m_ring)
        return; // the ring stands in for the label
    const QFontMetricsF fm(labelFont());
    const double textWidth = fm.horizontalAdvance(text());
    const double contentWidth = textWidth + (m_icon ? glyphSize + iconGap : 0);
    // Icon, gap and label are centred as one block: in a width of 146 a label of 70 makes 96, so
    // the icon starts at 25 and the label at 25 + 26 = 51.
    double x = (r.width() - contentWidth) / 2;
    if (m_icon) {
        icons::paint(p, QRectF(x, (r.height() - glyphSize) / 2, glyphSize, glyphSize), *m_icon, glyphSize,
                     foreground);
        x += glyphSize + iconGap;
    }
    p.setFont(labelFont());
    p.setPen(foreground);
    p.drawText(QRectF(x, 0, textWidth + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

void ThemedButton::enterEvent(QEnterEvent*) {
    m_hovered = true;
    update();
}

void ThemedButton::leaveEvent(QEvent*) {
    m_hovered = false;
    update();
}

void ThemedButton::focusInEvent(QFocusEvent* event) {
    // Passes on why the focus came; paintEvent() later asks keyboard_focus whether to show the
    // ring.
    keyboard_focus::arrived(event->reason());
    QAbstractButton::focusInEvent(event);
}

void ThemedButton::keyPressEvent(QKeyEvent* event) {
    // The base class handles Space, so only Enter is added. It clicks on the press itself, and
    // auto-repeat is left out so that holding the key clicks once.
    if (keyboard_focus::isEnter(event) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
