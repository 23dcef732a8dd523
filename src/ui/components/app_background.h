#pragma once

#include <QWidget>

class QPainter;
class QVariantAnimation;

// The page backdrop: gradient, fading grid, two glows and a dark foot. Children of the widget
// are the page content.
class AppBackground : public QWidget {
    Q_OBJECT
public:
    explicit AppBackground(QWidget* parent = nullptr);

    // The blue glow is at full strength when connected, 0.55 otherwise, moving over 700 ms.
    void setConnected(bool connected);
    bool connected() const { return m_connected; }
    double glowOpacity() const { return m_glow; }

    // The page at `size`; `exposed` (empty for all of it) lets the grid skip what is not needed.
    static void paint(QPainter& painter, QSizeF size, double glowOpacity, const QRectF& exposed = {});

    // What the page shows under `area` (in this widget's coordinates), painted at the painter's
    // origin. An opaque child that repaints often keeps such a piece instead of having the page
    // repainted under it every frame.
    void paintArea(QPainter& painter, const QRect& area) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool m_connected = false;
    double m_glow = 0.55;
    QVariantAnimation* m_animation;
};

// The faint 44-px grid that fades out away from the upper middle of the page.
struct GridPainter {
    static void paint(QPainter& painter, QSizeF size, const QRectF& exposed = {});
};
