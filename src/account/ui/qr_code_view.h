#pragma once

#include <QImage>
#include <QWidget>

// A QR code (error correction L, smallest version that fits): black modules on white with a
// 10-px white margin, 180 x 180 logical pixels.
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    explicit QrCodeView(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    // The code of `text` drawn into a square of `size` pixels with a `margin`-pixel white border.
    static QImage render(const QString& text, int size = 180, int margin = 10);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_text;
    QImage m_image;
};
