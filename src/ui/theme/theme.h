#pragma once

#include <span>

#include <QColor>
#include <QFont>
#include <QLinearGradient>

// The one dark theme every screen shares: palette, fonts and text styles.
namespace theme {

inline constexpr QRgb accentBlue = 0xFF5E98D9;
inline constexpr QRgb accentPurple = 0xFF8847FF;
inline constexpr QRgb okGreen = 0xFF9FD356;
inline constexpr QRgb warnAmber = 0xFFE4AE39;
inline constexpr QRgb errorRed = 0xFFEB4B4B;
inline constexpr QRgb mutedGrey = 0xFF8A959E;
inline constexpr QRgb lineColor = 0xFF2E3941;
inline constexpr QRgb textColor = 0xFFD7DEE4;
inline constexpr QRgb cardColor = 0xFF1B2229;
inline constexpr QRgb raisedColor = 0xFF232C34;
inline constexpr QRgb baseColor = 0xFF0B1116;
inline constexpr QRgb fieldColor = 0xFF161C22;
inline constexpr QRgb windowColor = 0xFF060A18;

// `rgb` with its alpha replaced by `opacity` (0..1).
QColor withOpacity(QRgb rgb, double opacity);
// Linear interpolation of two colours, t in 0..1.
QColor lerp(const QColor& a, const QColor& b, double t);
// `accentBlue` to `accentPurple` along from -> to.
QLinearGradient accentGradient(QPointF from, QPointF to);

// The program's own cuts of Inter and Roboto Condensed, named apart from any copy installed on
// the system so the embedded faces are the ones drawn everywhere.
inline const QString interFamily = QStringLiteral("TORVEX Inter");
inline const QString condensedFamily = QStringLiteral("TORVEX Roboto Condensed");

// Registers the embedded text faces once; false when one could not be loaded.
bool loadFonts();
// The resource paths of the embedded text faces.
std::span<const char* const> embeddedFaceFiles();

// A font of `family` at `px` logical pixels (fractions kept), CSS weight, absolute letter spacing.
QFont font(const QString& family, double px, int weight = 400, double letterSpacing = 0);
inline QFont inter(double px, int weight = 400, double letterSpacing = 0) {
    return font(interFamily, px, weight, letterSpacing);
}
inline QFont condensed(double px, int weight = 700, double letterSpacing = 0) {
    return font(condensedFamily, px, weight, letterSpacing);
}

// Text styles of the theme.
inline QFont largeTitle(double px = 22) {
    return condensed(px, 700, 1.1);
}
inline QFont mediumTitle(double px = 16) {
    return condensed(px, 700, 0.9);
}
inline QFont smallTitle(double px = 12) {
    return condensed(px, 700, 1.2);
}
inline QFont largeLabel(double px = 14, double spacing = 1.2) {
    return condensed(px, 700, spacing);
}
inline QFont mediumLabel(double px = 12, double spacing = 1.0) {
    return condensed(px, 600, spacing);
}
inline QFont bodyLarge(double px = 16, int weight = 400) {
    return inter(px, weight);
}
inline QFont bodyMedium(double px = 14, int weight = 400) {
    return inter(px, weight);
}
inline QFont bodySmall(double px = 12, int weight = 400) {
    return inter(px, weight);
}

} // namespace theme
