#include "labeled_field.h"

#include "ui/theme/theme.h"

#include <QPainter>
#include <QProxyStyle>

namespace {

// Hidden input shows "•" for every character, whatever the platform style prefers.
class BulletStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The label's own font: nothing inherited from the field's (the code field spaces its letters).
QFont labelFont(double px) {
    QFont f = theme::inter(px);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return f;
}

} // namespace

LabeledField::LabeledField(const QString& label, QWidget* parent)
    : TextField(QString(), parent), m_label(label) {
    setMinimumHeight(56);
    setTextMargins(12, 16, 12, 0);
    setAccessibleName(label);
    static BulletStyle* const bullets = new BulletStyle; // shared and kept for the program's life
    setStyle(bullets);
}

void LabeledField::paintEvent(QPaintEvent* event) {
    TextField::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const bool raised = hasFocus() || !text().isEmpty();
    if (raised) {
        p.setFont(labelFont(11.5));
        p.setPen(QColor::fromRgba(hasFocus() ? theme::accentBlue : theme::mutedGrey));
        p.drawText(QRectF(12, 6, width() - 24, 16), Qt::AlignLeft | Qt::AlignVCenter, m_label);
    } else {
        p.setFont(labelFont(15));
        p.setPen(QColor::fromRgba(theme::mutedGrey));
        p.drawText(QRectF(12, 0, width() - 24, height()), Qt::AlignLeft | Qt::AlignVCenter, m_label);
    }
}
