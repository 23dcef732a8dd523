/*
 * Turns a text into a QR image when the text is set, and then only copies that image to the screen
 * on each paint. The drawing itself is in a static function that needs no widget.
 */
#include "qr_code_view.h"

#include "ui/components/accessibility.h"

#include <QPainter>
#include <qrcodegen/qrcodegen.hpp>

namespace {
constexpr int side = 180, margin = 10;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("qrCode"));
    a11y::setRole(this, QAccessible::Graphic); // named by its owner
    setFixedSize(side, side);
}

void QrCodeView::setText(const QString& text) {
    // The null check lets the first call through even for an empty text, which equals the initial
    // m_text.
    if (text == m_text && !m_image.isNull())
        return;
    m_text = text;
    // The image is made in device pixels: at a ratio of 1.5 it is 270 pixels wide with a margin of
    // 15, and still covers 180 logical pixels.
    const qreal ratio = devicePixelRatioF();
    m_image = render(text, qRound(side * ratio), qRound(margin * ratio));
    m_image.setDevicePixelRatio(ratio);
    update();
}

QImage QrCodeView::render(const QString& text, int size, int margin) {
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(Qt::white);
    // Level L exactly (no boost to a higher level), smallest version that holds the text.
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeSegments(
        qrcodegen::QrSegment::makeSegments(text.toUtf8().constData()), qrcodegen::QrCode::Ecc::LOW,
        qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1, false);
    const int modules = code.getSize();
    // For 21 modules in 180 pixels a cell is 160 / 21, about 7.62. Module 0 then spans 10 to 18
    // and module 1 spans 18 to 25.
    const double cell = double(size - 2 * margin) / modules;
    QPainter p(&image);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code.getModule(x, y)) {
                // Edges rounded to whole pixels so neighbouring modules leave no seams.
                const int left = margin + qRound(x * cell), right = margin + qRound((x + 1) * cell);
                const int top = margin + qRound(y * cell), bottom = margin + qRound((y + 1) * cell);
                p.fillRect(QRect(left, top, right - left, bottom - top), Qt::black);
            }
    return image;
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (m_image.isNull())
        p.fillRect(rect(), Qt::white);
    else
        p.drawImage(rect(), m_image);
}
