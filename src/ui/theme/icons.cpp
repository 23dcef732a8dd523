#include "icons.h"

#include "theme.h"

#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>

#include <vector>

namespace icons {

namespace {

// The icon font is drawn straight from the program's embedded copy: no font matching, no
// system-wide lookup, and never a differently packaged system copy (a WOFF2 one costs a
// Brotli decompression on first use).
QRawFont rawFont(double px) {
    // Kept to the end of the process and never destroyed: a raw font must not outlive the
    // application object, and static destructors run after it.
    static auto* const fonts = new std::vector<std::pair<double, QRawFont>>;
    for (const auto& [size, font] : *fonts)
        if (size == px)
            return font;
    // One parse of the file; every size is a clone sharing its face.
    static const QRawFont* const base = new QRawFont(
        theme::fontFileData(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf")), 24, QFont::PreferNoHinting);
    QRawFont font = *base;
    font.setPixelSize(px);
    fonts->emplace_back(px, font);
    return font;
}

} // namespace

void paint(QPainter& painter, const QRectF& box, char16_t glyph, double px, const QColor& colour) {
    paint(painter, box, glyph, px, QBrush(colour));
}

void paint(QPainter& painter, const QRectF& box, char16_t glyph, double px, const QBrush& brush) {
    const QRawFont font = rawFont(px);
    const QChar ch(glyph);
    quint32 index = 0;
    int count = 1;
    if (!font.isValid() || !font.glyphIndexesForChars(&ch, 1, &index, &count) || count != 1 || index == 0)
        return;
    const QList<quint32> indexes{index};
    const double advance = font.advancesForGlyphIndexes(indexes).value(0).x();
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes(indexes);
    run.setPositions({QPointF()});
    // Centred the way a one-line text is: its advance across, its ascent plus descent down.
    const QPointF origin(box.center().x() - advance / 2,
                         box.center().y() - (font.ascent() + font.descent()) / 2 + font.ascent());
    painter.save();
    painter.setPen(QPen(brush, 0));
    painter.drawGlyphRun(origin, run);
    painter.restore();
}

} // namespace icons
