#pragma once

#include <QColor>
#include <QRectF>

class QBrush;
class QPainter;

// Glyphs of the Material Icons font. Their outlines are taken from the font file at build time
// (tools/icon_outlines_main.cpp): drawing one needs no font at run time.
namespace icons {

inline constexpr char16_t minimize = 0xe15b; // remove
inline constexpr char16_t close = 0xe5cd;
inline constexpr char16_t tune = 0xe429;
inline constexpr char16_t copy = 0xe14d;           // content_copy
inline constexpr char16_t phone = 0xe325;          // phone_iphone
inline constexpr char16_t gamepad = 0xea28;        // sports_esports
inline constexpr char16_t branchingRoute = 0xf184; // alt_route
inline constexpr char16_t power = 0xe8ac;          // power_settings_new
inline constexpr char16_t chevronRight = 0xe5cc;
inline constexpr char16_t speed = 0xe9e4;
inline constexpr char16_t sparkles = 0xe65f; // auto_awesome
inline constexpr char16_t bolt = 0xea0b;
inline constexpr char16_t lock = 0xe897;
inline constexpr char16_t arrowBack = 0xe5c4;
inline constexpr char16_t check = 0xe5ca;
inline constexpr char16_t lan = 0xeb2f;
inline constexpr char16_t report = 0xf071; // summarize
inline constexpr char16_t android = 0xe859;
inline constexpr char16_t iphone = 0xe325;         // phone_iphone
inline constexpr char16_t windowsDesktop = 0xe30c; // desktop_windows
inline constexpr char16_t devices = 0xe1b1;
inline constexpr char16_t deleteOutline = 0xe92e;
inline constexpr char16_t link = 0xe157;

// Every glyph above: the ones whose outlines are built into the program.
inline constexpr char16_t all[] = {minimize, close,   tune,  copy,         phone,          gamepad,
                                   branchingRoute,    power, chevronRight, speed,          sparkles,
                                   bolt,     lock,    arrowBack, check,    lan,            report,
                                   android,  iphone,  windowsDesktop,      devices,        deleteOutline,
                                   link};

// One glyph's outline in units of the font size: x to the right and y downwards from the
// glyph's origin on the baseline, as QPainterPath elements (curves as cubic segments).
struct Outline {
    char16_t glyph;
    float advance;
    const float* points; // x, y pairs, one per element
    const unsigned char* kinds; // QPainterPath::ElementType of each element
    int count;
};
// The font's ascent and descent, in units of the font size.
struct Metrics {
    float ascent, descent;
};
// Generated at build time from the font file.
const Outline* findOutline(char16_t glyph);
Metrics metrics();

// Paints `glyph` centred in `box` at `px`.
void paint(QPainter& painter, const QRectF& box, char16_t glyph, double px, const QColor& colour);
// The same, filled with a brush (gradients).
void paint(QPainter& painter, const QRectF& box, char16_t glyph, double px, const QBrush& brush);

} // namespace icons
