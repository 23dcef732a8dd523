#pragma once

#include <QFont>
#include <QWidget>

class QPainter;

// Text filled with the accent gradient, left to right over the text's own bounds.
class GradientText : public QWidget {
    Q_OBJECT
public:
    GradientText(const QString& text, const QFont& font, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Draws `text` with its left baseline origin at `origin`.
    static void paint(QPainter& painter, QPointF baselineOrigin, const QString& text, const QFont& font);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_text;
    QFont m_font;
};
