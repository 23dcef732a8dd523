#pragma once

#include <QPixmap>
#include <QWidget>
#include <vector>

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

    static void paint(QPainter& painter, QSizeF size, double glowOpacity);

    // What the page shows under `area` (in this widget's coordinates), painted at the painter's
    // origin. An opaque child that repaints often keeps such a piece instead of having the page
    // repainted under it every frame.
    void paintArea(QPainter& painter, const QRect& area) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    static constexpr int kBandHeight = 64;
    static constexpr int kBandsKept = 8;
    struct Band {
        int index;
        quint64 used;
        QPixmap pixmap;
    };
    const QPixmap& bandPixmap(int band, const QRect& area, qreal dpr);

    bool m_connected = false;
    double m_glow = 0.55;
    std::vector<Band> m_bands; // horizontal bands of the page at rest, the least recently used go first
    QSize m_bandsSize;
    double m_bandsGlow = -1;
    quint64 m_bandClock = 0;
    QVariantAnimation* m_animation;
};

// The faint 44-px grid that fades out away from the upper middle of the page.
struct GridPainter {
    static void paint(QPainter& painter, QSizeF size);
};
