#pragma once

#include <QWidget>

class QPainter;

// The product mark: a cut-corner tile with a gradient shield and a keyhole.
class LogoMark : public QWidget {
    Q_OBJECT
public:
    explicit LogoMark(double size, QWidget* parent = nullptr);

    // Paints the mark into the square (0, 0)-(size, size) of `painter`.
    static void paint(QPainter& painter, double size);
    static QImage render(int pixels);

    QSize sizeHint() const override { return {int(m_size), int(m_size)}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double m_size;
};
