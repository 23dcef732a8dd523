#include "support/image_difference.h"
#include "ui/components/app_background.h"
#include "ui/components/cut_corner_border.h"
#include "ui/components/gradient_text.h"
#include "ui/components/info_card.h"
#include "ui/components/logo_mark.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/progress_strip.h"
#include "ui/components/section_label.h"
#include "ui/components/status_pill.h"
#include "ui/connect/connect_button_painter.h"
#include "ui/theme/app_style.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QScrollBar>
#include <QSemaphore>
#include <QSet>
#include <QStyleOption>
#include <QTest>
#include <QThreadPool>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(CutCornerBorder, OutlineCutsTopRightAndBottomLeftWithClampedCut) {
    // A 10 x 10 pill with cut 8 is cut by 5.
    const QPolygonF square = CutCornerBorder::outlinePolygon(QRectF(0, 0, 10, 10), 8);
    EXPECT_EQ(square, (QPolygonF{{0, 0}, {5, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 5}}));
    // A wide shape is limited by its height.
    EXPECT_DOUBLE_EQ(CutCornerBorder::clampedCut(QRectF(0, 0, 100, 6), 7), 3);
    EXPECT_DOUBLE_EQ(CutCornerBorder::clampedCut(QRectF(0, 0, 100, 60), 7), 7);
    EXPECT_DOUBLE_EQ(CutCornerBorder::clampedCut(QRectF(0, 0, 100, 60), -2), 0);

    const QPainterPath path = CutCornerBorder::outline(QRectF(0, 0, 40, 20), 8);
    EXPECT_TRUE(path.contains(QPointF(1, 1)));   // top-left stays square
    EXPECT_TRUE(path.contains(QPointF(39, 19))); // bottom-right stays square
    EXPECT_FALSE(path.contains(QPointF(39, 1))); // top-right is cut
    EXPECT_FALSE(path.contains(QPointF(1, 19))); // bottom-left is cut
}

TEST(CutCornerBorder, SidePaintsInsideTheRectAndNoneWithoutWidth) {
    QImage image(20, 20, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        CutCornerBorder{Qt::red, 0, 4}.paint(p, QRectF(0, 0, 20, 20));
    }
    EXPECT_EQ(image.pixelColor(0, 10).alpha(), 0);
    {
        QPainter p(&image);
        CutCornerBorder{Qt::red, 2, 4}.paint(p, QRectF(0, 0, 20, 20));
    }
    EXPECT_EQ(image.pixelColor(0, 10), QColor(Qt::red)); // the 2-px side starts at the edge
    EXPECT_EQ(image.pixelColor(10, 10).alpha(), 0);
}

TEST(OutlineSection, RunsAlongTheOutlineAndWrapsPastTheStart) {
    const QPolygonF square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_DOUBLE_EQ(perimeter(square), 40);
    const QPainterPath inner = outlineSection(square, 5, 15);
    EXPECT_EQ(inner.elementAt(0), QPointF(5, 0));
    EXPECT_EQ(inner.currentPosition(), QPointF(10, 5));
    EXPECT_NEAR(inner.length(), 10, 1e-9);

    // From 35 to 45: the last 5 of the left edge, then 5 along the top.
    const QPainterPath wrapped = outlineSection(square, 35, 45);
    EXPECT_NEAR(wrapped.length(), 10, 1e-9);
    EXPECT_EQ(wrapped.elementAt(0), QPointF(0, 5));
    EXPECT_EQ(wrapped.currentPosition(), QPointF(5, 0));
}

TEST(ConnectButtonPainter, RingsReachAQuarterOfTheSizeAndTheSegmentCoversTwentyTwoPercent) {
    ConnectButtonPainter painter{true, false, 0, 0, 130};
    EXPECT_DOUBLE_EQ(1.5 * painter.size, 195);
    const QRectF button = painter.buttonRect();
    EXPECT_EQ(button, QRectF(32.5, 32.5, 130, 130));
    EXPECT_NEAR(button.left() - painter.ringRect(1).left(), 31.2, 1e-9);
    EXPECT_TRUE(QRectF(0, 0, 195, 195).contains(painter.ringRect(1)));
    EXPECT_NEAR(painter.ringCut(1), 26 * 1.24, 1e-9);

    painter.busy = true;
    painter.spin = 0.9;
    const double length = perimeter(CutCornerBorder::outlinePolygon(button, 26));
    const auto [s, e] = painter.segmentSpan();
    EXPECT_NEAR(s, 0.9 * length, 1e-9);
    EXPECT_NEAR(e - s, 0.22 * length, 1e-9);
    EXPECT_NEAR(painter.segmentPath().length(), 0.22 * length, 1e-6); // wraps without losing length

    const struct { double spin, opacity; } breaths[] = {{0, 0.35}, {0.25, 0.70}, {0.5, 0.35}, {0.75, 0.70}};
    for (const auto& b : breaths) {
        painter.spin = b.spin;
        EXPECT_NEAR(painter.bandOpacity(), b.opacity, 1e-9);
    }
}

TEST(ConnectButtonPainter, DrawsGlowAndBandOnlyInTheirStatus) {
    auto render = [](bool connected, bool busy) {
        QImage image(195, 195, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter p(&image);
        ConnectButtonPainter{connected, busy, 0.25, 0.3, 130}.paint(p);
        return image;
    };
    // Just outside the button edge the glow shows only while connected.
    const QImage connected = render(true, false), idle = render(false, false), busy = render(false, true);
    EXPECT_GT(connected.pixelColor(97, 25).blue(), 0);
    EXPECT_EQ(idle.pixelColor(97, 25), QColor(Qt::black));
    // The bottom band: line colour when idle, amber while busy.
    const QPoint band(97, 157);
    EXPECT_EQ(idle.pixelColor(band).rgb(), QColor::fromRgba(theme::lineColor).rgb());
    EXPECT_GT(busy.pixelColor(band).red(), busy.pixelColor(band).blue() + 40);
}

TEST(ProgressStrip, ClampsTheValueAndSlidesWithoutOne) {
    using Span = std::pair<double, double>;
    EXPECT_EQ(ProgressStrip::barSpan(200, 1.2, 0), (Span{0, 200}));
    EXPECT_EQ(ProgressStrip::barSpan(200, 0.25, 0), (Span{0, 50}));
    EXPECT_EQ(ProgressStrip::barSpan(200, -1, 0), (Span{0, 0}));
    EXPECT_EQ(ProgressStrip::barSpan(200, std::nullopt, 0), (Span{0, 80}));
    EXPECT_EQ(ProgressStrip::barSpan(200, std::nullopt, 0.5), (Span{60, 140}));
    EXPECT_EQ(ProgressStrip::barSpan(200, std::nullopt, 1), (Span{120, 200}));
}

// The left edge of a card, just inside its border: the stripe's colour, or the card's own where it
// has none (a card never given one, and one whose stripe was taken away).
TEST(InfoCard, LeftEdgeShowsTheStripeOnlyWhenItHasOne) {
    const QColor card = QColor::fromRgba(theme::cardColor);
    const QColor green = QColor::fromRgba(theme::okGreen);
    const auto edge = [](InfoCard& c) {
        c.resize(120, 60);
        const QImage image = c.grab().toImage();
        const double scale = image.devicePixelRatio();
        return image.pixelColor(int(1.5 * scale), int(30 * scale)).rgb();
    };
    InfoCard plain;
    EXPECT_EQ(edge(plain), card.rgb());
    InfoCard striped;
    striped.setStripe(green);
    EXPECT_EQ(edge(striped), green.rgb());
    striped.setStripe(std::nullopt);
    EXPECT_EQ(edge(striped), card.rgb());
}

TEST(SharedComponents, PillAndSectionLabelsAreCapitals) {
    EXPECT_EQ(StatusPill(QStringLiteral("Через телефон"), Qt::blue).text(), QStringLiteral("ЧЕРЕЗ ТЕЛЕФОН"));
    EXPECT_EQ(SectionLabel(QStringLiteral("Обход белых списков")).text(),
              QStringLiteral("ОБХОД БЕЛЫХ СПИСКОВ"));
}

TEST(Theme, TextFacesResolve) {
    ASSERT_TRUE(theme::loadFonts());
    // The styles' family names resolve to the embedded faces, not to a fallback.
    EXPECT_EQ(QFontInfo(theme::inter(14)).family(), QStringLiteral("TORVEX Inter"));
    EXPECT_EQ(QFontInfo(theme::inter(14, 800)).weight(), 800);
    EXPECT_EQ(QFontInfo(theme::condensed(12)).family(), QStringLiteral("TORVEX Roboto Condensed"));
    EXPECT_EQ(QFontInfo(theme::condensed(12, 500)).weight(), 500);
}

// The characters inside the string literals of a C++ source: comments, character literals, digit
// separators and raw strings are read as the compiler reads them.
QSet<char32_t> literalCharacters(const QString& source) {
    QSet<char32_t> found;
    const QList<uint> text = source.toUcs4();
    qsizetype i = 0;
    auto at = [&](qsizetype k) -> uint {
        return k < text.size() ? text[k] : 0;
    };
    while (i < text.size()) {
        const uint c = text[i];
        if (c == '/' && at(i + 1) == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '/' && at(i + 1) == '*') {
            for (i += 2; i < text.size() && !(text[i] == '*' && at(i + 1) == '/');)
                ++i;
            i += 2;
        } else if (c == 'R' && at(i + 1) == '"') {
            QString delimiter;
            for (i += 2; i < text.size() && text[i] != '(';)
                delimiter += QChar(text[i++]);
            const QList<uint> end = (QLatin1Char(')') + delimiter + QLatin1Char('"')).toUcs4();
            for (++i; i < text.size() && text.mid(i, end.size()) != end;)
                found.insert(text[i++]);
            i += end.size();
        } else if (c == '\'' && i > 0 && QChar(text[i - 1]).isDigit() && at(i + 1) < 128 &&
                   std::isxdigit(int(at(i + 1)))) {
            ++i; // a digit separator (1'000), not a character literal
        } else if (c == '"' || c == '\'') {
            for (++i; i < text.size() && text[i] != c; ++i) {
                if (text[i] == '\\')
                    ++i;
                else if (c == '"')
                    found.insert(text[i]);
            }
            ++i;
        } else {
            ++i;
        }
    }
    return found;
}

// The cut faces keep every character of the program's own texts that the font files they are cut
// from have, so none of its labels falls back to another font where the family has the letter.
TEST(Theme, EmbeddedFacesKeepEveryCharacterOfTheProgramsTexts) {
    const QSet<char32_t> scanned = literalCharacters(QStringLiteral(
        "int n = 76'500; auto s = u\"Жа«»\"; /* «x» */ // ✓\nchar q = '\"'; auto r = R\"x(a\"→)x\"; "
        "auto t = \"\\\"—\";"));
    EXPECT_EQ(scanned, (QSet<char32_t>{U'Ж', U'а', U'«', U'»', U'a', U'"', U'→', U'—'}));

    QSet<char32_t> used;
    QDirIterator files(QStringLiteral(TORVEX_SOURCE_TREE), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        for (const char32_t c : literalCharacters(QString::fromUtf8(file.readAll())))
            if (c >= 0x20)
                used.insert(c);
    }
    ASSERT_TRUE(used.contains(U'Ж') && used.contains(U'«')) << "the scan missed the program's texts";

    const QStringList sources = QStringLiteral(TORVEX_FONT_SOURCES).split(QLatin1Char('|'));
    ASSERT_EQ(sources.size(), 8);
    auto rawFont = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QRawFont(file.readAll(), 14) : QRawFont();
    };
    for (const QString& source : sources) {
        const QString name = QFileInfo(source).fileName();
        const QRawFont original = rawFont(source);
        const QRawFont cut = rawFont(QStringLiteral(":/fonts/") + name);
        ASSERT_TRUE(original.isValid() && cut.isValid()) << name.toStdString();
        int kept = 0;
        for (const char32_t c : used) {
            if (!original.supportsCharacter(uint(c)))
                continue;
            ++kept;
            EXPECT_TRUE(cut.supportsCharacter(uint(c)))
                << name.toStdString() << " lost U+" << QString::number(uint(c), 16).toUpper().toStdString();
        }
        EXPECT_GT(kept, 60) << name.toStdString();
    }
}

// Icons draw from the embedded icon font, centred in their box the way one line of text is.
TEST(Icons, DrawCentredFromTheirBuiltInOutlines) {
    for (const char16_t glyph : {icons::power, icons::branchingRoute, icons::close}) {
        QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            icons::paint(painter, QRectF(8, 8, 48, 48), glyph, 32, QColor(Qt::white));
        }
        int left = 64, right = -1, top = 64, bottom = -1;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (qAlpha(image.pixel(x, y)) > 128) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        ASSERT_GE(right, 0) << "glyph " << int(glyph) << " drew nothing";
        EXPECT_NEAR((left + right) / 2.0, 32, 2.5) << int(glyph);
        EXPECT_NEAR((top + bottom) / 2.0, 32, 2.5) << int(glyph);
    }
    // A code point without a built-in outline draws nothing rather than a fallback box.
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        icons::paint(painter, QRectF(0, 0, 32, 32), char16_t(0x0416), 24, QColor(Qt::white)); // Cyrillic Zhe
    }
    EXPECT_EQ(image, [] {
        QImage empty(32, 32, QImage::Format_ARGB32_Premultiplied);
        empty.fill(Qt::transparent);
        return empty;
    }());
}

// Every icon, drawn from its built-in outline, covers the same pixels as the toolkit drawing the
// glyph from the font file: nothing lost, flipped, shifted or filled by the wrong rule.
TEST(Icons, OutlinesMatchTheFontsOwnGlyphs) {
    const QRawFont font(QStringLiteral(TORVEX_ICON_FONT), 40, QFont::PreferNoHinting);
    ASSERT_TRUE(font.isValid());
    for (const char16_t glyph : icons::all) {
        const QRectF box(8, 8, 48, 48);
        QImage ours(64, 64, QImage::Format_ARGB32_Premultiplied), theirs = ours;
        ours.fill(Qt::transparent);
        theirs.fill(Qt::transparent);
        {
            QPainter painter(&ours);
            icons::paint(painter, box, glyph, 40, QColor(Qt::white));
        }
        {
            const QChar ch(glyph);
            quint32 index = 0;
            int count = 1;
            ASSERT_TRUE(font.glyphIndexesForChars(&ch, 1, &index, &count));
            const QList<quint32> indexes{index};
            const double advance = font.advancesForGlyphIndexes(indexes).value(0).x();
            QGlyphRun run;
            run.setRawFont(font);
            run.setGlyphIndexes(indexes);
            run.setPositions({QPointF()});
            QPainter painter(&theirs);
            painter.setPen(Qt::white);
            painter.drawGlyphRun(
                QPointF(box.center().x() - advance / 2,
                        box.center().y() - (font.ascent() + font.descent()) / 2 + font.ascent()),
                run);
        }
        int covered = 0, differing = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const int a = qAlpha(ours.pixel(x, y)), b = qAlpha(theirs.pixel(x, y));
                covered += b > 128;
                differing += std::abs(a - b) > 96; // antialiasing may differ at the edges, not more
            }
        EXPECT_GT(covered, 40) << std::hex << int(glyph);
        EXPECT_LE(differing, 2) << std::hex << int(glyph);
    }
}

// Ten whole lines show and nothing of the eleventh: the cap must use the line height the text is
// laid out with, not one from a rounded pixel size.
TEST(TextLabel, MaxLinesShowsWholeLinesOnly) {
    auto text = [](int lines) {
        QStringList list;
        for (int i = 1; i <= lines; ++i)
            list << QStringLiteral("строка %1").arg(i);
        return list.join(QLatin1Char('\n'));
    };
    for (double px : {12.5, 13.0, 14.5}) {
        SCOPED_TRACE(px);
        auto height = [&](int lines) {
            TextLabel label(theme::inter(px), Qt::red, 1.35);
            label.setPlain(text(lines));
            return label.heightForWidth(300);
        };
        const int ten = height(10), eleven = height(11);
        ASSERT_GT(eleven, ten);
        TextLabel capped(theme::inter(px), Qt::red, 1.35);
        capped.setPlain(text(14));
        capped.setMaxLines(10);
        EXPECT_GE(capped.maximumHeight(), ten);
        EXPECT_LT(capped.maximumHeight(), ten + (eleven - ten) / 3);
    }
}

// The blurred glow reaches past the button's drawing area; it must have faded to nothing there.
TEST(ConnectButtonPainter, GlowFadesOutBeforeTheEdgeOfItsArea) {
    for (double size : {130.0, 174.0, 190.0}) {
        SCOPED_TRACE(size);
        const int side = int(std::ceil(1.5 * size));
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            ConnectButtonPainter{true, false, 0, 0, size}.paintGlow(p);
        }
        int edge = 0;
        for (int i = 0; i < side; ++i)
            edge = std::max({edge, qAlpha(image.pixel(i, 0)), qAlpha(image.pixel(i, side - 1)),
                             qAlpha(image.pixel(0, i)), qAlpha(image.pixel(side - 1, i))});
        EXPECT_LE(edge, 1);
        // Still a glow around the button: halfway between its edge and the area's edge.
        EXPECT_GT(qAlpha(image.pixel(side / 2, int(0.125 * size))), 8);
    }
}

} // namespace

namespace {

// The grid as lines: each segment with its own pen and opacity, the way it was first drawn.
void gridAsLines(QPainter& p, QSizeF size) {
    constexpr double step = 44;
    const double w = size.width(), h = size.height();
    const QPointF centre(0.5 * w, 0.28 * h);
    const double radius = 0.6 * std::max(w, h);
    p.setRenderHint(QPainter::Antialiasing, false);
    auto segment = [&](QPointF a, QPointF b) {
        const QPointF mid = (a + b) / 2;
        const double alpha =
            std::clamp(1 - std::hypot(mid.x() - centre.x(), mid.y() - centre.y()) / radius, 0.0, 1.0) * 0.16;
        if (alpha <= 0.005)
            return;
        p.setOpacity(std::min(alpha * 4, 0.64));
        p.setPen(QPen(QColor::fromRgba(theme::lineColor), 1));
        p.drawLine(a, b);
    };
    for (double x = std::fmod(w, step) / 2; x < w; x += step)
        for (double y = 0; y < h; y += step)
            segment({x, y}, {x, y + step});
    for (double y = 0; y < h; y += step)
        for (double x = 0; x < w; x += step)
            segment({x, y}, {x + step, y});
}

} // namespace

// The grid is filled as thin rectangles; it must cover the same pixels in the same shades as the
// lines it replaces (within the rounding of a fade given as opacity or as colour), whole or
// repainted in part.
TEST(GridPainter, LooksLikeTheGridDrawnAsLines) {
    for (const QSize size : {QSize(420, 760), QSize(397, 655)}) {
        QImage lines(size, QImage::Format_RGB32), rects = lines;
        lines.fill(QColor(0xFF0B1020));
        rects.fill(QColor(0xFF0B1020));
        {
            QPainter p(&lines);
            gridAsLines(p, size);
        }
        {
            QPainter p(&rects);
            GridPainter::paint(p, size);
        }
        EXPECT_LE(test::largestDifference(lines, rects), 3) << size.width();

        // A part repainted on its own matches the whole.
        QImage part(size, QImage::Format_RGB32);
        part.fill(QColor(0xFF0B1020));
        {
            QPainter p(&part);
            const QRect area(100, 130, 90, 70);
            p.setClipRect(area);
            GridPainter::paint(p, size, area);
        }
        const QRect area(100, 130, 90, 70);
        EXPECT_EQ(part.copy(area), rects.copy(area)) << size.width();
    }
}

// The gradient text is kept as an image and laid on in one draw; it must look as the text drawn
// with the gradient pen straight onto the page, wherever it lands between pixels and at any scale.
TEST(GradientText, KeptImageMatchesTheTextDrawnWithTheGradientPen) {
    const QFont font = theme::inter(36, 800);
    const QString text = QStringLiteral("и вы свободны");
    for (const double scale : {1.0, 1.25, 2.0})
        for (const QPointF origin : {QPointF(10, 50), QPointF(10.37, 50.5), QPointF(31.4, 48.25)}) {
            QImage direct(QSize(420, 90) * scale, QImage::Format_RGB32), kept = direct;
            direct.setDevicePixelRatio(scale);
            kept.setDevicePixelRatio(scale);
            direct.fill(QColor(0xFF141C27));
            kept.fill(QColor(0xFF141C27));
            {
                QPainter p(&direct);
                p.setRenderHint(QPainter::Antialiasing);
                p.setFont(font);
                const double width = QFontMetricsF(font).horizontalAdvance(text);
                p.setPen(QPen(QBrush(theme::accentGradient(origin, origin + QPointF(width, 0))), 0));
                p.drawText(origin, text);
            }
            QImage again = kept; // the first draw renders the image, the second reuses it
            for (QImage* target : {&kept, &again}) {
                QPainter p(target);
                GradientText::paint(p, origin, text, font);
            }
            EXPECT_LE(test::largestDifference(direct, kept), 2) << scale << " " << origin.x();
            EXPECT_EQ(kept, again) << scale << " " << origin.x();
            // Nothing of the glyphs is cut off or shifted.
            QImage bare(direct.size(), QImage::Format_RGB32);
            bare.fill(QColor(0xFF141C27));
            auto ink = [&](const QImage& image) {
                QRect box;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x)
                        if (image.pixel(x, y) != bare.pixel(x, y))
                            box |= QRect(x, y, 1, 1);
                return box;
            };
            EXPECT_EQ(ink(direct), ink(kept)) << scale << " " << origin.x();
        }
}

// Qt's raster engine hands large fills to its thread pool and waits for them. The page, the
// gradient text, the pills and the logo must not: with the pool's only thread held, any hand-off
// would wait for it.
TEST(PagePainting, NeedsNoThreadPoolHandOff) {
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    QSemaphore held, release;
    pool->start([&] {
        held.release();
        release.acquire();
    });
    held.acquire();
    QSemaphore painted;
    std::thread watchdog([&] {
        painted.tryAcquire(1, 3000);
        release.release();
    });

    const auto start = std::chrono::steady_clock::now();
    AppBackground page;
    page.resize(420, 760);
    QImage image(page.size(), QImage::Format_RGB32);
    // The region of a page with opaque children on it: rows split in several spans.
    page.render(&image, {}, QRegion(page.rect()).subtracted(QRect(40, 200, 340, 300)));
    {
        QPainter p(&image);
        GradientText::paint(p, QPointF(20, 120), QStringLiteral("ЗАЩИЩЕНО"), theme::inter(40, 800));
    }
    StatusPill pill(QStringLiteral("Защищено"), QColor(0xFF4ADE80), std::nullopt, true);
    pill.resize(pill.sizeHint());
    pill.render(&image, QPoint(20, 20));
    LogoMark logo(30);
    logo.resize(30, 30);
    logo.QWidget::render(&image, QPoint(20, 60));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    painted.release();
    watchdog.join();
    pool->waitForDone();
    pool->setMaxThreadCount(threads);
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

namespace {

// The style's scroll bar: 6 px, no step buttons, a handle in the line colour of at least 30 px
// that sits where the value puts it, and a drag on what is painted moves the value.
TEST(AppStyle, ThinScrollBarPaintsAndDragsItsHandleWhereItIs) {
    AppStyle style;
    QScrollBar bar(Qt::Vertical);
    bar.setStyle(&style);
    bar.setRange(0, 900);
    bar.setPageStep(100);
    bar.resize(bar.sizeHint().width(), 400);
    EXPECT_EQ(bar.sizeHint().width(), 6);

    const auto handle = [&] {
        QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        bar.render(&image, {}, {}, QWidget::DrawChildren);
        int top = -1, bottom = -1;
        for (int y = 0; y < image.height(); ++y)
            if (image.pixel(3, y) == theme::lineColor) {
                top = top < 0 ? y : top;
                bottom = y;
            } else {
                EXPECT_EQ(qAlpha(image.pixel(3, y)), 0) << y; // the track stays transparent
            }
        return std::pair{top, bottom};
    };
    EXPECT_EQ(handle(), (std::pair{0, 39})); // a tenth of the range is in view: 40 of 400 px
    bar.setValue(900);
    EXPECT_EQ(handle(), (std::pair{360, 399}));
    bar.setValue(450);
    EXPECT_EQ(handle(), (std::pair{180, 219}));

    // A long range still gets a handle that can be caught.
    bar.setRange(0, 100000);
    bar.setValue(0);
    EXPECT_EQ(handle(), (std::pair{0, 29}));

    // Dragging the painted handle by 37 px moves the value by 37 of the 370 px it travels.
    bar.show();
    QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(3, 10));
    QMouseEvent move(QEvent::MouseMove, QPointF(3, 47), QPointF(3, 47), Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&bar, &move);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(3, 47));
    EXPECT_NEAR(bar.value(), 10000, 300);
}

// Tool tips sit on the raised colour inside a 1 px line.
TEST(AppStyle, ToolTipPanelIsRaisedWithALine) {
    AppStyle style;
    QImage image(40, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QStyleOption option;
    option.rect = image.rect();
    {
        QPainter p(&image);
        style.drawPrimitive(QStyle::PE_PanelTipLabel, &option, &p);
    }
    EXPECT_EQ(image.pixel(0, 0), theme::lineColor);
    EXPECT_EQ(image.pixel(39, 19), theme::lineColor);
    EXPECT_EQ(image.pixel(20, 10), theme::raisedColor);
}

} // namespace
