/*
 * Checks the protocol list in two layers. The first tests call protocolRows with a state and a
 * flag for a running test, and compare the order, texts, icons and colours of the rows. The later
 * ones build a ProtocolSheet on the fixture's controller and watch rows, test button and spinner
 * follow the state. For those the engine is replaced by one whose measurement waits for the test,
 * so the time in between can be examined.
 */
#include "ui/components/icon_button.h"
#include "ui/components/info_card.h"
#include "ui/components/misc_widgets.h"
#include "ui/protocol/protocol_sheet.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"
#include "ui_fixture.h"

using namespace std::chrono_literals;

namespace {

// Relays stand first and last, so the regrouping is visible. In the result the rows are: 0
// automatic choice, 1 Reality, 2 Hysteria2, 3 TUIC, 4 Custom, 5 Relay-MSK, 6 Relay-SPB-2. The
// delays cover each colour and the zero that stands for no answer.
QList<ProtocolEntry> sample() {
    return {{"Relay-MSK", "vless", 150}, {"Reality", "vless", 199}, {"Hysteria2", "hysteria2", 0},
            {"TUIC", "tuic", 500},       {"Custom", "trojan", 230}, {"Relay-SPB-2", "vless", 0}};
}

TEST(ProtocolRows, DisconnectedRowsArePlainWithoutValues) {
    VpnState state;
    state.protocols = sample();
    state.activeOutbound = QStringLiteral("Reality"); // left over; not highlighted while disconnected
    const auto rows = protocolRows(state, false);
    // Six protocols and the automatic choice in front.
    ASSERT_EQ(rows.size(), 7);
    EXPECT_EQ(rows[0].title, QStringLiteral("Автоматический выбор"));
    EXPECT_EQ(rows[0].subtitle, QStringLiteral("Лучший рабочий протокол, переключение при блокировке"));
    EXPECT_TRUE(rows[0].highlighted);
    // The sample holds delays above zero, so the empty values come from the missing connection.
    for (int i = 1; i < rows.size(); ++i) {
        EXPECT_FALSE(rows[i].highlighted) << i;
        EXPECT_TRUE(rows[i].value.isEmpty()) << i;
    }
    // Protocols in list order, then relays.
    QStringList keys;
    for (const auto& row : rows)
        keys << row.key;
    EXPECT_EQ(keys,
              (QStringList{"auto", "Reality", "Hysteria2", "TUIC", "Custom", "Relay-MSK", "Relay-SPB-2"}));

    // The whitelist subtitle appears on the first row even while disconnected.
    state.whitelistMode = true;
    EXPECT_EQ(protocolRows(state, false)[0].subtitle,
              QStringLiteral("Сейчас: режим белых списков, через сервер в РФ"));
}

// Descriptions are looked up by tag and fall back to the type. Relays are recognised by the start
// of their tag, and only that part is cut off: Relay-SPB-2 keeps SPB-2.
TEST(ProtocolRows, IconsTitlesAndDescriptions) {
    VpnState state;
    state.protocols = sample();
    const auto rows = protocolRows(state, false);
    EXPECT_EQ(rows[0].icon, icons::sparkles);
    EXPECT_EQ(rows[1].icon, icons::lock);
    EXPECT_EQ(rows[1].subtitle, QStringLiteral("Маскировка под обычный сайт · TCP"));
    EXPECT_EQ(rows[2].icon, icons::bolt);
    EXPECT_EQ(rows[3].icon, icons::bolt);
    EXPECT_EQ(rows[3].subtitle, QStringLiteral("QUIC-протокол · UDP"));
    EXPECT_EQ(rows[4].subtitle, QStringLiteral("trojan")); // not in the table: the type
    EXPECT_EQ(rows[5].icon, icons::branchingRoute);
    EXPECT_EQ(rows[5].title, QStringLiteral("Через РФ · MSK"));
    EXPECT_EQ(rows[6].title, QStringLiteral("Через РФ · SPB-2"));
    EXPECT_EQ(rows[6].subtitle, QStringLiteral("Промежуточный сервер в белом списке оператора"));
    // The lookup is case-sensitive: "reality" is not found, so the type comes back.
    EXPECT_EQ(protocolDescription(QStringLiteral("reality"), QStringLiteral("vless")),
              QStringLiteral("vless"));
}

TEST(ProtocolRows, ConnectedDelaysStatusWordsAndHighlight) {
    VpnState state;
    state.status = VpnStatus::Connected;
    state.protocols = sample();
    state.activeOutbound = QStringLiteral("Relay-MSK");
    auto rows = protocolRows(state, false);
    // The first row names the active tag, and that row is highlighted too, found at index 5 after
    // the regrouping.
    EXPECT_EQ(rows[0].subtitle, QStringLiteral("Сейчас: Relay-MSK. Переключится сам при блокировке"));
    EXPECT_TRUE(rows[5].highlighted);
    EXPECT_FALSE(rows[1].highlighted);
    EXPECT_TRUE(rows[0].value.isEmpty());
    EXPECT_EQ(rows[1].value, QStringLiteral("199 мс"));
    EXPECT_EQ(rows[1].delayColour, theme::okGreen);
    EXPECT_EQ(rows[3].value, QStringLiteral("500 мс"));
    EXPECT_EQ(rows[3].delayColour, theme::errorRed);
    // Custom has 230 ms, between the 200 and 500 limits.
    EXPECT_EQ(rows[4].delayColour, theme::warnAmber);
    // A zero delay becomes a status word and has no delay colour.
    EXPECT_EQ(rows[2].value, QStringLiteral("НЕТ ОТВЕТА"));
    EXPECT_FALSE(rows[2].delayColour);

    // Whitelist mode changes the word only for a protocol without an answer that is not a relay;
    // row 6, also at zero, keeps the usual one.
    state.whitelistMode = true;
    rows = protocolRows(state, false);
    EXPECT_EQ(rows[2].value, QStringLiteral("НЕДОСТУПЕН В ЭТОЙ СЕТИ"));
    EXPECT_EQ(rows[6].value, QStringLiteral("НЕТ ОТВЕТА")); // a relay is never "unavailable here"

    // While a test runs the status words disappear; measured delays stay.
    rows = protocolRows(state, true);
    EXPECT_TRUE(rows[2].value.isEmpty());
    EXPECT_EQ(rows[1].value, QStringLiteral("199 мс"));
}

// An engine whose delay test waits until the test lets it finish.
class HeldMeasurement : public test::ScriptedTunnelEngine {
public:
    // True from the start of a measurement until it ends, so a test can wait for the moment in
    // between.
    bool measuring = false;
    bool finish = false;
    // Counts finished runs, not started ones.
    int measurements = 0;
    // Sleeping for 1 ms per round hands control back to the event loop, so the test and the
    // widgets go on while this waits. It ends only once finish is set.
    QCoro::Task<> measureAllProtocols() override {
        measuring = true;
        while (!finish)
            co_await QCoro::sleepFor(1ms);
        ++measurements;
        measuring = false;
    }
};

class ProtocolSheetTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        auto e = std::make_unique<HeldMeasurement>();
        // Both pointers are taken before the move, which empties e. The base fixture's engine is
        // pointed at the new object too, so its helpers and these tests use the same engine.
        engine = held = e.get();
        controller->setTunnelEngine(std::move(e));
    }
    // Does not own the engine; ownership was passed to the controller.
    HeldMeasurement* held = nullptr;
};

TEST_F(ProtocolSheetTest, RelaySectionOnlyWithRelayRows) {
    change([](VpnState& s) { s.protocols = {{"Reality", "vless", 0}, {"TUIC", "tuic", 0}}; });
    ProtocolSheet sheet(*controller);
    // Two protocols and the automatic choice. The relay section is not created at all, rather than
    // hidden.
    EXPECT_EQ(sheet.findChildren<InfoCard*>(QStringLiteral("protocolRow")).size(), 3);
    EXPECT_EQ(sheet.findChild<QWidget*>(QStringLiteral("relaySection")), nullptr);

    // The open sheet rebuilds itself on the change. Exactly 4 rows also means that the old ones
    // are already gone from the tree; left in place, they would bring the count to 7.
    change([](VpnState& s) { s.protocols.append({"Relay-MSK", "vless", 0}); });
    EXPECT_EQ(sheet.findChildren<InfoCard*>(QStringLiteral("protocolRow")).size(), 4);
    EXPECT_NE(sheet.findChild<QWidget*>(QStringLiteral("relaySection")), nullptr);
}

TEST_F(ProtocolSheetTest, TestButtonMeasuresOnlyWhileConnectedAndShowsASpinner) {
    change([](VpnState& s) { s.protocols = {{"Reality", "vless", 0}}; });
    ProtocolSheet sheet(*controller);
    // Needed for the isVisible() checks, which are false for any child of a hidden sheet.
    sheet.show();
    auto* button = find<IconButton>(sheet, "testButton");
    auto* spinner = find<QWidget>(sheet, "testSpinner");
    EXPECT_FALSE(button->isVisible());
    EXPECT_FALSE(spinner->isVisible());

    signIn(true);
    test::await(controller->connect());
    ASSERT_EQ(state().status, VpnStatus::Connected);
    EXPECT_TRUE(button->isVisible());
    // The automatic row has no value, so the one label found belongs to Reality, whose delay is
    // zero.
    EXPECT_EQ(find<QLabel>(sheet, "rowValue")->text(), QStringLiteral("НЕТ ОТВЕТА"));

    button->click();
    // The measurement starts after the click and now waits inside the engine, so the sheet can be
    // checked in its testing state.
    ASSERT_TRUE(test::runUntil([&] { return held->measuring; }));
    EXPECT_TRUE(sheet.testing());
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_FALSE(button->isVisible());
    EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("rowValue")), nullptr); // no status word while testing
    button->click();                                                          // hidden and guarded
    held->finish = true;
    ASSERT_TRUE(test::runUntil([&] { return !sheet.testing(); }));
    // One run only: the second click started nothing.
    EXPECT_EQ(held->measurements, 1);
    EXPECT_TRUE(button->isVisible());
    EXPECT_FALSE(spinner->isVisible());
}

// The measurement must outlive the sheet that started it: the work goes on in the engine, and what
// follows it may not depend on the deleted widget.
TEST_F(ProtocolSheetTest, ClosingDuringATestLeavesTheTestRunning) {
    signIn(true);
    test::await(controller->connect());
    int notifications = 0;
    auto listener = controller->addListener([&] { ++notifications; });
    // Created with new so that it can be deleted in the middle of the measurement.
    auto* sheet = new ProtocolSheet(*controller);
    sheet->startTest();
    ASSERT_TRUE(test::runUntil([&] { return held->measuring; }));
    // The engine is still waiting at this point; it is let go only after the sheet no longer
    // exists.
    delete sheet;
    held->finish = true;
    ASSERT_TRUE(test::runUntil([&] { return held->measurements == 1; }));
    // The counter rises inside the engine's coroutine; the code awaiting it may continue a little
    // later, so the loop gets a few more turns.
    test::runFor(5ms);
    EXPECT_GE(notifications, 1); // the results still reach the controller's listeners
    controller->removeListener(listener);
}

} // namespace
