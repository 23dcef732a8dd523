#pragma once

#include <QLabel>
#include <QLayout>
#include <QWidget>
#include <vector>

class QVariantAnimation;

// An indeterminate circular progress indicator in the accent colour; a progress bar for assistive
// tools, named by its owner.
class CircularProgress : public QWidget {
    Q_OBJECT
public:
    CircularProgress(int diameter, double stroke, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int m_diameter;
    double m_stroke;
    QVariantAnimation* m_turn;
};

// A 1-px line in `lineColor`; decoration.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(int indent = 0, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int m_indent;
};

// Plain text with the theme's font, colour and line height (a multiple of the font size).
class TextLabel : public QLabel {
    Q_OBJECT
public:
    TextLabel(const QFont& font, const QColor& colour, double lineHeight = 0, QWidget* parent = nullptr);

    void setPlain(const QString& text);
    QString plainText() const { return m_plain; }
    void setColour(const QColor& colour);
    void setSelectable(bool selectable);
    // Shows at most `lines` lines.
    void setMaxLines(int lines);

    // Layouts ask the same few widths again and again; each answer is a rich-text layout.
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void applyMaxLines();

    QString m_plain;
    QColor m_colour;
    double m_lineHeight;
    int m_maxLines = 0;
    bool m_capApplied = false;
    mutable std::vector<std::pair<int, int>> m_heights; // width -> height, for the current text
};

// Children laid out in rows that wrap to the available width.
class FlowLayout : public QLayout {
public:
    FlowLayout(int hSpacing, int vSpacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return doLayout(QRect(0, 0, width, 0), true); }
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    // Removes and deletes every child widget.
    void clear();

private:
    int doLayout(const QRect& rect, bool testOnly) const;

    QList<QLayoutItem*> m_items;
    int m_hSpacing;
    int m_vSpacing;
};

// One line of text, cut with an ellipsis when it does not fit; assistive tools read all of it.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    ElidedLabel(const QFont& font, const QColor& colour, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_text;
    QColor m_colour;
};

// A glyph of the icon font as a fixed-size widget; decoration beside a text that says the same.
class IconGlyph : public QWidget {
    Q_OBJECT
public:
    IconGlyph(char16_t glyph, double size, const QColor& colour, QWidget* parent = nullptr);
    void setGlyph(char16_t glyph, const QColor& colour);
    char16_t glyph() const { return m_glyph; }
    QColor colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    char16_t m_glyph;
    double m_size;
    QColor m_colour;
};
