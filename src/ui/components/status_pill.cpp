/*
 * Sizes and paints a tag from one set of metrics. sizeHint() and paintPill() go through the same
 * sequence of padding, dot or icon, gap and label, so a change in one belongs in the other too.
 * setLabel() asks for a new layout or just a repaint, and paintEvent() runs paintPill() once per
 * row band.
 */
#include "status_pill.h"

#include "accessibility.h"
#include "cut_corner_border.h"
#include "row_bands.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QPainter>

namespace {
constexpr double padX = 10, padY = 5, dotSize = 7, iconSize = 12;

QFont labelFont() {
    return theme::mediumLabel(11, 1.3);
}
} // namespace

StatusPill::StatusPill(const QString& label, const QColor& colour, std::optional<char16_t> icon, bool dot,
                       QWidget* parent)
    : QWidget(parent), m_label(label.toUpper()), m_colour(colour), m_icon(icon), m_dot(dot) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    a11y::setRole(this, QAccessible::StaticText);
    a11y::setName(this, label);
}

void StatusPill::setLabel(const QString& label, const QColor& colour) {
    const QString shown = label.toUpper();
    // Compared in upper case, so a label that differs only in case counts as unchanged.
    if (shown == m_label && colour == m_colour)
        return;
    // Taken before m_label is overwritten. A change of colour alone needs no new layout.
    const bool resized = shown != m_label;
    m_label = shown;
    m_colour = colour;
    a11y::setName(this, label);
    if (resized)
        updateGeometry();
    update();
}

QSize StatusPill::sizeHint() const {
    const QFontMetricsF fm(labelFont());
    double w = padX * 2 + fm.horizontalAdvance(m_label);
    // The dot wins when both a dot and an icon are set, here as in paintPill().
    if (m_dot)
        w += dotSize + 8;
    else if (m_icon)
        w += iconSize + 5;
    const double h = std::max(fm.height(), iconSize) + padY * 2;
    // toSize() rounds to nearest and can lose up to half a pixel; the extra one keeps the label
    // whole: 60.4 becomes 60, then 61.
    return QSizeF(w, h).toSize() + QSize(1, 0);
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At scale 1 a pill 24 px high takes two bands, so paintPill() runs twice and has to draw the
    // same each time. Painter settings it changes are restored after each band.
    paintInRowBands(p, rect(), 12, [&] { paintPill(p); });
}

void StatusPill::paintPill(QPainter& p) const {
    const QRectF r = rect();
    p.fillPath(CutCornerBorder::outline(r, 5), theme::withOpacity(m_colour.rgba(), 0.12));
    CutCornerBorder{theme::withOpacity(m_colour.rgba(), 0.40), 1, 5}.paint(p, r);

    double x = padX;
    const double cy = r.height() / 2;
    // With the dot at x 10 its centre is 13.5 and the glow's radius 11.5, so the glow spans 2 to
    // 25 and ends where the label begins (10 + 7 + 8).
    if (m_dot) {
        // A soft glow under the dot.
        QRadialGradient glow(QPointF(x + dotSize / 2, cy), dotSize / 2 + 8);
        glow.setColorAt(0, theme::withOpacity(m_colour.rgba(), 0.55));
        glow.setColorAt(1, theme::withOpacity(m_colour.rgba(), 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(QPointF(x + dotSize / 2, cy), dotSize / 2 + 8, dotSize / 2 + 8);
        p.setBrush(m_colour);
        p.drawEllipse(QRectF(x, cy - dotSize / 2, dotSize, dotSize));
        x += dotSize + 8;
    } else if (m_icon) {
        icons::paint(p, QRectF(x, cy - iconSize / 2, iconSize, iconSize), *m_icon, iconSize, m_colour);
        x += iconSize + 5;
    }
    p.setFont(labelFont());
    p.setPen(m_colour);
    p.drawText(QRectF(x, 0, r.width() - x, r.height()), Qt::AlignLeft | Qt::AlignVCenter, m_label);
}
