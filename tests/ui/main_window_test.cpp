/*
 * Checks the window's geometry: which edges a point near the border resizes, and whether the
 * content fits at 380 x 640. The first part is a table for a plain function. The second builds a
 * real window, fills it with long texts and walks through the widget tree, first for the main page
 * and then for the open protocol sheet.
 */
#include "shell/main_window.h"
#include "ui/app_root.h"
#include "ui/components/bottom_sheet.h"
#include "ui/main/route_card.h"
#include "ui_fixture.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

using namespace std::chrono_literals;

namespace {

// Each band is 6 pixels deep. At a width of 380 the columns run from 0 to 379, so the left band is
// 0 to 5 and the right one 374 to 379. Where two bands overlap, both edges are returned; a point
// outside the window gets none.
TEST(ResizeEdges, BandsAlongEachEdgeAndCornersWhereTwoMeet) {
    const QSize size(380, 640);
    struct Case {
        QPoint at;
        Qt::Edges edges;
    };
    const Case cases[] = {
        {{190, 320}, {}},
        {{0, 320}, Qt::LeftEdge},
        {{5, 320}, Qt::LeftEdge},
        {{6, 320}, {}},
        {{379, 320}, Qt::RightEdge},
        {{374, 320}, Qt::RightEdge},
        {{190, 0}, Qt::TopEdge},
        {{190, 639}, Qt::BottomEdge},
        {{378, 637}, Qt::RightEdge | Qt::BottomEdge}, // inside the last 3 pixels of the corner
        {{2, 2}, Qt::LeftEdge | Qt::TopEdge},
        {{379, 0}, Qt::RightEdge | Qt::TopEdge},
        {{0, 639}, Qt::LeftEdge | Qt::BottomEdge},
        {{380, 320}, {}}, // outside the window
        {{-1, 10}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resizeEdgesAt(size, c.at), c.edges) << c.at.x() << "," << c.at.y();
}

class MainWindowLayout : public test::UiTest {
protected:
    // Every visible widget lies inside its parent from left to right: nothing is cut at the side.
    static void expectNothingCutSideways(const QWidget& top) {
        // findChildren goes through all levels, and each widget is measured against its own
        // parent. Hidden widgets are skipped, and so are separate windows, whose position is not
        // relative to the parent.
        for (const QWidget* w : top.findChildren<QWidget*>()) {
            if (!w->isVisible() || !w->parentWidget() || w->isWindow())
                continue;
            const QWidget* parent = w->parentWidget();
            // Scroll bars and the sliding sheet live partly outside on purpose.
            if (qobject_cast<const QScrollBar*>(w) || qobject_cast<const QScrollBar*>(parent))
                continue;
            EXPECT_GE(w->x(), 0) << w->metaObject()->className() << " " << w->objectName().toStdString();
            // QRect::right() is x + width - 1, so the last column allowed in a parent 380 wide is
            // 379. Height is not checked here.
            EXPECT_LE(w->geometry().right(), parent->width() - 1)
                << w->metaObject()->className() << " '" << w->objectName().toStdString() << "' in '"
                << parent->objectName().toStdString() << "' (" << parent->metaObject()->className() << ")";
        }
    }
};

TEST_F(MainWindowLayout, TheSmallestSizeLaysOutWithoutCuttingAnything) {
    MainWindow window;
    window.applyWindowSettings();
    auto* root = new AppRoot(*controller);
    window.setContent(root);
    window.show();
    window.resize(380, 640);
    // A minimum size above 380 x 640 would keep the window larger after resize(), and the layout
    // check would then prove nothing about this size.
    ASSERT_EQ(window.size(), QSize(380, 640));
    // The longest texts a connected window shows.
    signIn(true);
    change([](VpnState& s) {
        s.status = VpnStatus::Connected;
        s.protocols = {{"Reality", "vless", 84},
                       {"Hysteria2", "hysteria2", 0},
                       {"Relay-Санкт-Петербург-Резерв-2", "vless", 0}};
        s.activeOutbound = QStringLiteral("Reality");
        // Whitelist mode adds a pill and puts the longer prefix before the country.
        s.whitelistMode = true;
        s.exitCountry = QStringLiteral("Нидерланды");
        s.exitCountryCode = QStringLiteral("NL");
    });
    // Lets the event loop process pending layout work before positions are read.
    test::runFor(50ms);
    expectNothingCutSideways(window);

    // The long relay name matters here: the sheet lists every protocol, while the card names only
    // the active one.
    find<RouteCard>(*root, "routeCard")->tap();
    auto* sheet = root->findChild<BottomSheet*>(QStringLiteral("bottomSheet"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(test::runUntil([&] { return sheet->sheetGeometry().bottom() >= root->height() - 1; }, 20s));
    // Only the descendants of the sheet are checked, not its own place in the window.
    expectNothingCutSideways(*sheet);
}

} // namespace
