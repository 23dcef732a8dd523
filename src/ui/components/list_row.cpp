#include "list_row.h"

#include "info_card.h"
#include "misc_widgets.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

ListRow::ListRow(char16_t icon, const QColor& iconColour, const QString& title, const QString& subtitle,
                 QWidget* trailing, QWidget* parent)
    : QWidget(parent), m_icon(new IconGlyph(icon, 24, iconColour, this)),
      m_title(new ElidedLabel(theme::bodyLarge(14.5, 600), QColor::fromRgba(theme::textColor), this)),
      m_subtitle(new ElidedLabel(theme::bodySmall(12.5), QColor::fromRgba(theme::mutedGrey), this)),
      m_trailing(trailing) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 8, 0, 8);
    row->setSpacing(0);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title->setObjectName(QStringLiteral("rowTitle"));
    m_subtitle->setObjectName(QStringLiteral("rowSubtitle"));
    m_title->setText(title);
    m_subtitle->setText(subtitle);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    if (trailing) {
        row->addSpacing(8);
        trailing->setParent(this);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

void ListRow::setTitle(const QString& title) {
    m_title->setText(title);
}
void ListRow::setSubtitle(const QString& subtitle) {
    m_subtitle->setText(subtitle);
}
void ListRow::setIcon(char16_t icon, const QColor& colour) {
    m_icon->setGlyph(icon, colour);
}
QString ListRow::title() const {
    return m_title->text();
}
QString ListRow::subtitle() const {
    return m_subtitle->text();
}

InfoCard* rowsCard(const QList<QWidget*>& rows, QWidget* parent) {
    auto* card = new InfoCard(parent, 8);
    card->contentLayout()->setContentsMargins(14, 4, 8, 4);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i > 0)
            card->contentLayout()->addWidget(new Divider(56, card));
        card->contentLayout()->addWidget(rows[i]);
    }
    return card;
}
