#include "gradient_text.h"

#include "accessibility.h"
#include "ui/theme/theme.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <cmath>
#include <deque>

GradientText::GradientText(const QString& text, const QFont& font, QWidget* parent)
    : QWidget(parent), m_text(text), m_font(font) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    a11y::setRole(this, QAccessible::StaticText);
    a11y::setName(this, text);
}

void GradientText::setText(const QString& text) {
    m_text = text;
    a11y::setName(this, text);
    updateGeometry();
    update();
}

QSize GradientText::sizeHint() const {
    const QFontMetricsF fm(m_font);
    return QSizeF(fm.horizontalAdvance(m_text) + 1, fm.height()).toSize();
}

namespace {

void paintDirect(QPainter& painter, QPointF origin, const QString& text, const QFont& font, double width) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font);
    painter.setPen(QPen(QBrush(theme::accentGradient(origin, origin + QPointF(width, 0))), 0));
    painter.drawText(origin, text);
    painter.restore();
}

// Text drawn with a gradient pen goes through Qt's span blending, and a few glyphs' rows make
// enough spans for a thread-pool hand-off (see row_bands.h): some forty at start for the two
// gradient lines of the main page. The same pixels come from the glyphs' coverage in a solid colour (blitted,
// no spans) recoloured with the gradient, kept per text, then laid on in one image draw.
struct Rendered {
    QString text;
    QFont font;
    double scale;
    double logicalDpi;
    QPointF phase; // where the image's first pixel starts, in device pixels from the text's box
    QImage image;
};

constexpr double margin = 2; // logical pixels around the glyphs' ink, for antialiasing

QImage render(const QString& text, const QFont& font, double scale, double logicalDpi, QPointF phase,
              double width, const QRectF& ink) {
    const QSize pixels(int(std::ceil(ink.width() * scale + 1)), int(std::ceil(ink.height() * scale + 1)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    // Fonts are sized in points: the image must read them at the screen's logical resolution.
    const int dotsPerMeter = qRound(logicalDpi / 0.0254);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    image.fill(Qt::transparent);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF origin = phase / scale - ink.topLeft();
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(origin, text);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), QSizeF(pixels) / scale),
               theme::accentGradient(origin, origin + QPointF(width, 0)));
    return image;
}

const QImage& cached(const QString& text, const QFont& font, double scale, double logicalDpi, QPointF phase,
                     double width, const QRectF& ink) {
    // A handful of texts at a time: the wordmark and the status headlines.
    static std::deque<Rendered> kept;
    for (const Rendered& r : kept)
        if (r.scale == scale && r.logicalDpi == logicalDpi && r.phase == phase && r.text == text &&
            r.font == font)
            return r.image;
    if (kept.size() >= 6)
        kept.pop_front();
    kept.push_back(
        {text, font, scale, logicalDpi, phase, render(text, font, scale, logicalDpi, phase, width, ink)});
    return kept.back().image;
}

} // namespace

void GradientText::paint(QPainter& painter, QPointF origin, const QString& text, const QFont& font) {
    const QFontMetricsF fm(font);
    const double width = fm.horizontalAdvance(text);
    const QTransform device = painter.deviceTransform();
    const QCoreApplication* app = QCoreApplication::instance();
    const bool guiThread = app && QThread::currentThread() == app->thread();
    // The kept images are for the interface thread and plain (translated, evenly scaled) painters.
    if (text.isEmpty() || !guiThread || !painter.device() || device.type() > QTransform::TxScale ||
        device.m11() != device.m22() || device.m11() <= 0) {
        paintDirect(painter, origin, text, font, width);
        return;
    }
    const double scale = device.m11();
    const QRectF ink = fm.boundingRect(text).adjusted(-margin, -margin, margin, margin);
    // The image is drawn at whole device pixels; the glyphs inside it keep the sub-pixel position
    // they would have had, so the result matches drawing straight onto the page.
    const QPointF corner = device.map(origin + ink.topLeft());
    const QPointF pixel(std::floor(corner.x()), std::floor(corner.y()));
    const QImage& image =
        cached(text, font, scale, painter.device()->logicalDpiY(), corner - pixel, width, ink);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(device.inverted().map(pixel), image);
    painter.restore();
}

void GradientText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QFontMetricsF fm(m_font);
    paint(p, QPointF(0, (height() - fm.height()) / 2 + fm.ascent()), m_text, m_font);
}
