#pragma once

#include <QAbstractButton>
#include <QColor>

// A glyph button without frame; a hover colour fills its box when given. It has no visible text:
// give it a name for assistive tools (setAccessibleName). Tab reaches it and Enter or Space
// press it; a click does not take the focus from a field.
class IconButton : public QAbstractButton {
    Q_OBJECT
public:
    IconButton(char16_t glyph, double iconSize, const QColor& colour, QWidget* parent = nullptr);

    void setGlyph(char16_t glyph);
    void setHoverColour(const QColor& colour) { m_hover = colour; }
    void setBoxSize(QSize size);
    char16_t glyph() const { return m_glyph; }

    QSize sizeHint() const override { return m_box; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    char16_t m_glyph;
    double m_iconSize;
    QColor m_colour;
    QColor m_hover;
    QSize m_box;
    bool m_hovered = false;
};
