#include "labeled_field.h"

#include "ui/theme/theme.h"

#include <QPainter>

LabeledField::LabeledField(const QString& label, QWidget* parent)
    : TextField(QString(), parent), m_label(label) {
    setMinimumHeight(56);
    setTextMargins(12, 16, 12, 0);
    setAccessibleName(label);
}

void LabeledField::paintEvent(QPaintEvent* event) {
    TextField::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const bool raised = hasFocus() || !text().isEmpty();
    if (raised) {
        p.setFont(theme::bodySmall(11.5));
        p.setPen(QColor::fromRgba(hasFocus() ? theme::accentBlue : theme::mutedGrey));
        p.drawText(QRectF(12, 6, width() - 24, 16), Qt::AlignLeft | Qt::AlignVCenter, m_label);
    } else {
        p.setFont(theme::bodyLarge(15));
        p.setPen(QColor::fromRgba(theme::mutedGrey));
        p.drawText(QRectF(12, 0, width() - 24, height()), Qt::AlignLeft | Qt::AlignVCenter, m_label);
    }
}
