/*
 * Builds list rows from an icon, a two-line text column and an optional trailing widget, and
 * stacks rows into a card. RowTitle stores the title and its marker apart and joins them for
 * measuring and drawing, so the text can be shortened without touching the marker. The row's text
 * setters first update the child that draws the text and then refresh the row's accessible name or
 * description, because the text children are marked decorative.
 */
#include "list_row.h"

#include "accessibility.h"
#include "info_card.h"
#include "misc_widgets.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

// The title line: the text cut with an ellipsis when too long, and after it a marker that is
// never cut while any of the text still fits beside it.
class RowTitle : public QWidget {
public:
    RowTitle(const QFont& font, const QColor& colour, QWidget* parent) : QWidget(parent), m_colour(colour) {
        setFont(font);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setText(const QString& text, const QString& marker) {
        if (text == m_text && marker == m_marker)
            return;
        m_text = text;
        m_marker = marker;
        // The size hint depends on the text, so the layout has to be told as well as the widget
        // repainted.
        updateGeometry();
        update();
    }
    QString text() const { return m_text; }
    QString marker() const { return m_marker; }
    // Gives the text room only after the marker has its share. In 100 px, a 90 px text with a 20
    // px marker does not fit, so the text is elided to 80 px and the marker appended whole. A
    // marker that fills the width by itself leaves no such share, and the joined string is elided
    // instead.
    QString shown() const {
        const QFontMetrics fm(font());
        const QString whole = m_text + m_marker;
        const int room = width();
        if (m_marker.isEmpty() || fm.horizontalAdvance(whole) <= room)
            return fm.elidedText(whole, Qt::ElideRight, room);
        const int markerWidth = fm.horizontalAdvance(m_marker);
        if (markerWidth >= room)
            return fm.elidedText(whole, Qt::ElideRight, room);
        return fm.elidedText(m_text, Qt::ElideRight, room - markerWidth) + m_marker;
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(m_text + m_marker) + 1, fm.height()};
    }
    // The zero minimum width lets a layout make the title narrower than its text; shown() then
    // elides to the width it got.
    QSize minimumSizeHint() const override { return {0, QFontMetrics(font()).height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(m_colour);
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown());
    }

private:
    QString m_text;
    QString m_marker;
    QColor m_colour;
};

ListRow::ListRow(char16_t icon, const QColor& iconColour, const QString& title, const QString& subtitle,
                 QWidget* trailing, QWidget* parent)
    : QWidget(parent), m_icon(new IconGlyph(icon, 24, iconColour, this)),
      m_title(new RowTitle(theme::bodyLarge(14.5, 600), QColor::fromRgba(theme::textColor), this)),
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
    // Read out as one item: the title as its name, the subtitle as its description.
    a11y::setRole(this, QAccessible::ListItem);
    a11y::setDecorative(m_title);
    a11y::setDecorative(m_subtitle);
    m_title->setText(title, QString());
    m_subtitle->setText(subtitle);
    // The name is read back through title(), so this must come after the title text is set. The
    // constructor's parameter hides the method of the same name, hence the this->.
    a11y::setName(this, this->title());
    a11y::setDescription(this, subtitle);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    if (trailing) {
        row->addSpacing(8);
        // The row becomes the parent, so the trailing widget is destroyed with it.
        trailing->setParent(this);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

void ListRow::setTitle(const QString& title) {
    // The current marker is passed back in, so a new title does not lose it; setTitleMarker()
    // keeps the text in the same way.
    m_title->setText(title, m_title->marker());
    a11y::setName(this, this->title());
}
void ListRow::setTitleMarker(const QString& marker) {
    m_title->setText(m_title->text(), marker);
    a11y::setName(this, title());
}
QString ListRow::shownTitle() const {
    return m_title->shown();
}
void ListRow::setSubtitle(const QString& subtitle) {
    m_subtitle->setText(subtitle);
    a11y::setDescription(this, subtitle);
}
void ListRow::setIcon(char16_t icon, const QColor& colour) {
    m_icon->setGlyph(icon, colour);
}
QString ListRow::title() const {
    return m_title->text() + m_title->marker();
}
QString ListRow::subtitle() const {
    return m_subtitle->text();
}

InfoCard* rowsCard(const QList<QWidget*>& rows, QWidget* parent) {
    auto* card = new InfoCard(parent, 8);
    card->contentLayout()->setContentsMargins(14, 4, 8, 4);
    // The divider goes in before each row but the first, so three rows get two dividers and an
    // empty list gives a card without content.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i > 0)
            card->contentLayout()->addWidget(new Divider(56, card));
        card->contentLayout()->addWidget(rows[i]);
    }
    return card;
}
