#pragma once

#include <QColor>
#include <QWidget>

class IconGlyph;
class InfoCard;
class ElidedLabel;
class RowTitle;

// A list row: leading icon, one-line title, one-line subtitle below it (both cut with an ellipsis
// when too long) and an optional trailing widget. A title marker follows the title and stays whole:
// the title gives way first. Assistive tools read it as a list item named by its title, with the
// subtitle as its description.
class ListRow : public QWidget {
    Q_OBJECT
public:
    ListRow(char16_t icon, const QColor& iconColour, const QString& title, const QString& subtitle,
            QWidget* trailing = nullptr, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setTitleMarker(const QString& marker);
    void setSubtitle(const QString& subtitle);
    void setIcon(char16_t icon, const QColor& colour);
    // The title with its marker, and the title line as drawn at the row's width.
    QString title() const;
    QString shownTitle() const;
    QString subtitle() const;
    QWidget* trailing() const { return m_trailing; }

private:
    IconGlyph* m_icon;
    RowTitle* m_title;
    ElidedLabel* m_subtitle;
    QWidget* m_trailing;
};

// A card stacking `rows` with a divider, indented 56 px, between consecutive rows.
InfoCard* rowsCard(const QList<QWidget*>& rows, QWidget* parent = nullptr);
