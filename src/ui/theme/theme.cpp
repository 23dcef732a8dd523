#include "theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QResource>
#include <QScreen>
#include <algorithm>

namespace theme {

QColor withOpacity(QRgb rgb, double opacity) {
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0) * c.alphaF()));
    return c;
}

QColor lerp(const QColor& a, const QColor& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    auto mix = [t](float x, float y) {
        return x + (y - x) * float(t);
    };
    return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()),
                            mix(a.alphaF(), b.alphaF()));
}

QLinearGradient accentGradient(QPointF from, QPointF to) {
    QLinearGradient g(from, to);
    g.setColorAt(0, QColor::fromRgba(accentBlue));
    g.setColorAt(1, QColor::fromRgba(accentPurple));
    return g;
}

namespace {

// The bytes of a font file embedded in the program (":/fonts/..."), in place where possible.
QByteArray fontFileData(const QString& path) {
    // Uncompressed resources are handed over in place: no copy of the file on the heap.
    const QResource resource(path);
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression)
        return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), resource.size());
    return resource.uncompressedData();
}

// The text faces. Icons are drawn from outlines built into the program (icons.cpp), not a font.
constexpr const char* embeddedFaces[] = {
    ":/fonts/Inter-Regular.otf",          ":/fonts/Inter-Medium.otf",
    ":/fonts/Inter-SemiBold.otf",         ":/fonts/Inter-Bold.otf",
    ":/fonts/Inter-ExtraBold.otf",        ":/fonts/RobotoCondensed-Regular.ttf",
    ":/fonts/RobotoCondensed-Medium.ttf", ":/fonts/RobotoCondensed-Bold.ttf",
};

} // namespace

bool loadFonts() {
    static const bool loaded = [] {
        bool ok = true;
        for (const char* file : embeddedFaces) {
            const QByteArray data = fontFileData(QString::fromLatin1(file));
            ok = QFontDatabase::addApplicationFontFromData(data) >= 0 && ok;
        }
        return ok;
    }();
    return loaded;
}

std::span<const char* const> embeddedFaceFiles() {
    return embeddedFaces;
}

QFont font(const QString& family, double px, int weight, double letterSpacing) {
    loadFonts();
    QFont f(family);
    // Point sizes keep fractional pixel sizes (14.5 px); convert at the screen's logical DPI.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    f.setPointSizeF(px * 72.0 / dpi);
    f.setWeight(QFont::Weight(weight));
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

} // namespace theme
