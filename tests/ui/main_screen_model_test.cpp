/*
 * Checks the functions that turn a VpnState into what the main screen shows: figures, colours,
 * pills, titles, route text, chips, the action behind a press and the button size. No window or
 * controller takes part: a test fills in its input by hand, passes it in and compares what comes
 * back. The current time is an argument too, so connection times do not depend on the real clock.
 * Several tests change one state object step by step, so a later check relies on what the earlier
 * lines left in it.
 */
#include "engine/vpn_controller.h"
#include "ui/main/main_screen_model.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <gtest/gtest.h>

using namespace mainscreen;

namespace {

// Input is bytes per second, output is bits with decimal steps: 124 * 8 = 992 stays in bits, 125 *
// 8 = 1000 becomes 1 кбит. The unit is picked before rounding: 124'999 * 8 = 999'992 is still
// below a million, so it reads 1000 кбит and not 1.0 Мбит. Only megabits carry a decimal:
// 1'843'000 * 8 = 14'744'000 gives 14.7.
TEST(MainScreenFormat, RatesInBitsWithTheirUnitBoundaries) {
    const struct {
        qint64 bytes;
        const char* shown;
    } cases[] = {
        {0, "0 бит"},          {124, "992 бит"},      {125, "1 кбит"},          {124'999, "1000 кбит"},
        {125'000, "1.0 Мбит"}, {187'500, "1.5 Мбит"}, {1'843'000, "14.7 Мбит"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatRate(c.bytes), QString::fromUtf8(c.shown)) << c.bytes;
}

// 3725 = 1 * 3600 + 2 * 60 + 5 gives 01:02:05. From 86400 seconds on, minutes and seconds are
// dropped and not rounded: 10 days, 23 hours and 3599 seconds still read 23 hours.
TEST(MainScreenFormat, UptimeSwitchesToDaysAtTwentyFourHours) {
    const struct {
        qint64 seconds;
        const char* shown;
    } cases[] = {
        {0, "00:00:00"},       {3725, "01:02:05"},    {23 * 3600 + 59 * 60 + 59, "23:59:59"},
        {24 * 3600, "1д 00ч"}, {27 * 3600, "1д 03ч"}, {10 * 86400 + 23 * 3600 + 3599, "10д 23ч"},
        {-5, "00:00:00"}, // a clock that moved back shows no negative time
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatUptime(c.seconds), QString::fromUtf8(c.shown)) << c.seconds;
}

// Green ends at 199 and amber at 499; 200 and 500 already belong to the next colour.
TEST(MainScreenFormat, DelayColoursAtTheirBoundaries) {
    EXPECT_EQ(delayColour(1), theme::okGreen);
    EXPECT_EQ(delayColour(199), theme::okGreen);
    EXPECT_EQ(delayColour(200), theme::warnAmber);
    EXPECT_EQ(delayColour(499), theme::warnAmber);
    EXPECT_EQ(delayColour(500), theme::errorRed);
}

// The order of the result is fixed: download, upload, delay, uptime. The tests index it by
// position.
TEST(MainScreenModel, StatsShowFiguresOnlyWhileConnected) {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    VpnState state;
    // The active outbound is the second entry on purpose: taking the first one would give 199 and
    // green instead of 500 and red.
    state.protocols = {{"Reality", "vless", 199}, {"XHTTP", "vless", 500}};
    state.activeOutbound = QStringLiteral("XHTTP");
    state.downloadRate = 187'500;
    state.uploadRate = 125;
    state.connectedSince = now.addSecs(-3725);

    // The state already holds rates, a delay and a start time, so the dashes can come from the
    // status alone.
    for (VpnStatus status : {VpnStatus::Disconnected, VpnStatus::Connecting, VpnStatus::Reconnecting}) {
        state.status = status;
        for (const Stat& stat : stats(state, now)) {
            EXPECT_EQ(stat.value, QStringLiteral("—"));
            EXPECT_FALSE(stat.colour);
        }
    }

    // Nothing but the status changes here, and the stored figures appear: 187'500 * 8 = 1.5
    // million bits, 125 * 8 = 1000 bits.
    state.status = VpnStatus::Connected;
    auto shown = stats(state, now);
    EXPECT_EQ(shown[0].value, QStringLiteral("1.5 Мбит"));
    EXPECT_EQ(shown[0].colour, theme::accentBlue);
    EXPECT_EQ(shown[1].value, QStringLiteral("1 кбит"));
    EXPECT_EQ(shown[1].colour, theme::accentPurple);
    EXPECT_EQ(shown[2].value, QStringLiteral("500 мс"));
    EXPECT_EQ(shown[2].colour, theme::errorRed);
    EXPECT_EQ(shown[3].value, QStringLiteral("01:02:05"));
    EXPECT_FALSE(shown[3].colour);

    // Unknown tag, a zero delay and no start time fall back to the dash.
    state.activeOutbound = QStringLiteral("gone");
    state.connectedSince.reset();
    shown = stats(state, now);
    EXPECT_EQ(shown[2].value, QStringLiteral("—"));
    EXPECT_EQ(shown[3].value, QStringLiteral("—"));
    // The tag is known again, so this dash comes from the zero delay and not from a failed lookup.
    state.activeOutbound = QStringLiteral("Reality");
    state.protocols[0].delay = 0;
    EXPECT_EQ(stats(state, now)[2].value, QStringLiteral("—"));
}

// The flags are set in another order than the pills are expected in, and all of them at once. The
// status pill leads and is the only one with a dot.
TEST(MainScreenModel, PillsComeInTableOrder) {
    VpnState state;
    state.status = VpnStatus::Connected;
    state.whitelistMode = true;
    state.gameRunning = true;
    state.phoneHost = PhoneHost{QStringLiteral("192.168.43.1")};
    const auto pills = statusPills(state);
    // A fatal check, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(pills.size(), 4);
    EXPECT_EQ(pills[0].label, QStringLiteral("Защищено"));
    EXPECT_TRUE(pills[0].dot);
    EXPECT_EQ(pills[0].colour, theme::okGreen);
    EXPECT_EQ(pills[1].label, QStringLiteral("Через телефон"));
    EXPECT_EQ(pills[1].icon, icons::phone);
    EXPECT_EQ(pills[2].label, QStringLiteral("Игровой режим"));
    EXPECT_EQ(pills[2].colour, theme::warnAmber);
    EXPECT_EQ(pills[3].label, QStringLiteral("Режим белых списков"));
    EXPECT_EQ(pills[3].colour, theme::accentPurple);
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(pills[i].dot);

    // A fresh state counts as disconnected. With the phone and whitelist pills gone, the game pill
    // moves up to second place; no gap is left.
    state = VpnState{};
    state.gameRunning = true;
    const auto two = statusPills(state);
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two[0].label, QStringLiteral("Не защищено"));
    EXPECT_EQ(two[0].colour, theme::mutedGrey);
    EXPECT_EQ(two[1].label, QStringLiteral("Игровой режим"));
}

// The sub text depends on different inputs per status: the whitelist flag when connected,
// canConnect when disconnected, neither while connecting or reconnecting. Some rows set a flag
// that must have no effect, such as whitelist on a disconnected state.
TEST(MainScreenModel, StatusTitlesAndSubTexts) {
    const struct {
        VpnStatus status;
        bool whitelist;
        bool canConnect;
        const char* title;
        const char* sub;
    } cases[] = {
        {VpnStatus::Connected, true, true, "Защищено",
         "Оператор включил белые списки — TORVEX сам пустил трафик через сервер в России."},
        {VpnStatus::Connected, false, true, "Защищено",
         "Российские сайты и банки открываются напрямую, остальное — через защищённый канал."},
        {VpnStatus::Connecting, true, true, "Подключение",
         "Проверяем протоколы и выбираем тот, что сейчас не блокируется."},
        {VpnStatus::Reconnecting, false, false, "Переподключение",
         "Проверяем протоколы и выбираем тот, что сейчас не блокируется."},
        {VpnStatus::Disconnected, true, true, "Не защищено",
         "Протокол и обход блокировок TORVEX выберет сам. Банки и российские сайты — напрямую."},
        {VpnStatus::Disconnected, false, false, "Не защищено",
         "Нажмите кнопку и войдите аккаунтом Velmora — дальше всё автоматически."},
    };
    for (const auto& c : cases) {
        VpnState state;
        state.status = c.status;
        state.whitelistMode = c.whitelist;
        EXPECT_EQ(statusLook(c.status).title, QString::fromUtf8(c.title));
        EXPECT_EQ(subText(state, c.canConnect), QString::fromUtf8(c.sub)) << toString(c.status).toStdString();
    }
    // The table covers titles only; the two headline lines are sampled here.
    EXPECT_EQ(statusLook(VpnStatus::Reconnecting).headline2, QStringLiteral("маршрут"));
    EXPECT_EQ(statusLook(VpnStatus::Disconnected).headline1, QStringLiteral("Одна кнопка —"));
}

TEST(MainScreenModel, RouteLineCountryAndStripe) {
    // The country is stored before the connection exists, and the code in lower case, so the test
    // sees both the defaults and the later change from fi to FI.
    VpnState state;
    state.exitCountry = QStringLiteral("Финляндия");
    state.exitCountryCode = QStringLiteral("fi");
    // Not connected: the defaults, whatever is stored.
    EXPECT_EQ(routeLine(state), QStringLiteral("Нидерланды"));
    EXPECT_EQ(countryCode(state), QStringLiteral("NL"));
    EXPECT_EQ(routeStripe(state), theme::lineColor);

    state.status = VpnStatus::Connected;
    EXPECT_EQ(routeLine(state), QStringLiteral("Финляндия"));
    EXPECT_EQ(countryCode(state), QStringLiteral("FI"));
    EXPECT_EQ(routeStripe(state), theme::okGreen);

    // Whitelist mode puts a prefix before the country and changes the stripe from green to purple.
    state.whitelistMode = true;
    EXPECT_EQ(routeLine(state), QStringLiteral("Через Россию → Финляндия"));
    EXPECT_EQ(routeStripe(state), theme::accentPurple);
    // Whitelist mode is still on, so this shows that the phone prefix wins when both apply.
    state.phoneHost = PhoneHost{QStringLiteral("10.0.0.2")};
    EXPECT_EQ(routeLine(state), QStringLiteral("Через телефон → Финляндия"));

    // Connected without a known country falls back to the same defaults as disconnected.
    state = VpnState{};
    state.status = VpnStatus::Connected;
    EXPECT_EQ(routeLine(state), QStringLiteral("Нидерланды"));
    EXPECT_EQ(countryCode(state), QStringLiteral("NL"));
}

TEST(MainScreenModel, RouteChips) {
    // Reducing the chips to a list of labels lets one comparison check their texts, order and
    // number.
    auto labels = [](const VpnState& state) {
        QStringList result;
        for (const Pill& chip : routeChips(state))
            result << chip.label;
        return result;
    };
    VpnState state;
    // The count includes the relay: two protocols and one relay make 3.
    state.protocols = {{"Reality", "vless", 0}, {"TUIC", "tuic", 0}, {"Relay-MSK", "vless", 0}};
    EXPECT_EQ(labels(state), (QStringList{"Авто", "3 протоколов"}));
    state.status = VpnStatus::Connecting;
    EXPECT_EQ(labels(state), (QStringList{"Авто", "3 протоколов"}));

    state.status = VpnStatus::Connected;
    // Once connected, the count is gone, and without an active outbound there is nothing to put in
    // its place, so one chip remains.
    EXPECT_EQ(labels(state), (QStringList{"Авто"}));
    // The second chip is derived from the active tag. "phone" must match as a whole, since
    // "phone-direct" is shown as it stands; a tag with no special wording is its own label.
    const struct {
        const char* tag;
        const char* chip;
    } cases[] = {{"phone", "Телефон"},
                 {"Relay-MSK", "Сервер в РФ"},
                 {"Reality", "Reality"},
                 {"phone-direct", "phone-direct"}};
    for (const auto& c : cases) {
        state.activeOutbound = QString::fromUtf8(c.tag);
        EXPECT_EQ(labels(state), (QStringList{"Авто", QString::fromUtf8(c.chip)})) << c.tag;
    }
    // The loop left "phone-direct" as the active outbound, so a second chip exists to be indexed.
    EXPECT_EQ(routeChips(state)[0].colour, theme::accentBlue);
    EXPECT_EQ(routeChips(state)[1].colour, theme::mutedGrey);
}

// The checks apply in order: any status but Disconnected toggles; then canConnect toggles; then a
// token that is not expired syncs; whatever is left opens the settings. A disconnected state with
// an expired token and nothing to connect with falls through to the last step.
TEST(MainScreenModel, PressActionRule) {
    const struct {
        VpnStatus status;
        bool canConnect, token, expired;
        PressAction action;
    } cases[] = {
        {VpnStatus::Disconnected, false, false, false, PressAction::OpenSettings},
        {VpnStatus::Disconnected, false, true, false, PressAction::SyncAccount},
        // The service refused the token: only a new sign-in helps.
        {VpnStatus::Disconnected, false, true, true, PressAction::OpenSettings},
        {VpnStatus::Disconnected, true, true, false, PressAction::Toggle},
        // A stored subscription still connects while the session waits for a new sign-in.
        {VpnStatus::Disconnected, true, true, true, PressAction::Toggle},
        // Any other status disconnects, even when the account went away meanwhile.
        {VpnStatus::Connecting, false, false, false, PressAction::Toggle},
        {VpnStatus::Connected, false, true, true, PressAction::Toggle},
        {VpnStatus::Reconnecting, true, true, false, PressAction::Toggle},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pressAction(c.status, c.canConnect, c.token, c.expired), c.action)
            << toString(c.status).toStdString() << c.canConnect << c.token << c.expired;
}

// 600 gives 156, which is 26 % of it. The same share of 400 would be 104 and of 1000 would be 260,
// so those two are held at the limits 130 and 190.
TEST(MainScreenModel, ButtonSizeIsClamped) {
    EXPECT_DOUBLE_EQ(buttonSize(400), 130);
    EXPECT_DOUBLE_EQ(buttonSize(600), 156);
    EXPECT_DOUBLE_EQ(buttonSize(1000), 190);
}

} // namespace
