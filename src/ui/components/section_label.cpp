/*
 * Paints a heading as an accent bar with a capitalised title beside it. sizeHint() and
 * paintEvent() use the same offsets (2 + 3 + 8 = 13 px before the text) and the same lineHeight(),
 * so they have to change together.
 */
#include "section_label.h"

#include "accessibility.h"
#include "ui/theme/theme.h"

#include <QPainter>

namespace {
constexpr int top = 22, bottom = 10, barHeight = 14;
int lineHeight() {
    // The taller of bar and font decides: a font height of 18 gives a row of 22 + 18 + 10 = 50 px.
    return std::max(barHeight, QFontMetrics(theme::smallTitle()).height());
}
} // namespace

SectionLabel::SectionLabel(const QString& title, QWidget* parent)
    : QWidget(parent), m_title(title.toUpper()) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    a11y::setRole(this, QAccessible::Heading);
    // Assistive tools get the title in its given case; only the painted copy is in capitals.
    a11y::setName(this, title);
}

QSize SectionLabel::sizeHint() const {
    return {2 + 3 + 8 + QFontMetrics(theme::smallTitle()).horizontalAdvance(m_title),
            top + lineHeight() + bottom};
}

QSize SectionLabel::minimumSizeHint() const {
    // A width of 0 lets a layout squeeze the label below its title's width, but not its height.
    return {0, sizeHint().height()};
}

void SectionLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double h = lineHeight();
    p.fillRect(QRectF(2, top + (h - barHeight) / 2, 3, barHeight), QColor::fromRgba(theme::accentBlue));
    p.setFont(theme::smallTitle());
    p.setPen(QColor::fromRgba(theme::textColor));
    p.drawText(QRectF(2 + 3 + 8, top, width() - 13, h), Qt::AlignLeft | Qt::AlignVCenter, m_title);
}
