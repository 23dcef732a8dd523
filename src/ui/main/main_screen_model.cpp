/*
 * Turns the controller's state into the texts, colours and choices the home page shows. The
 * functions keep nothing between calls and touch no widget: the current time, the permission to
 * connect and the account flags come in as arguments. statusPills() builds on statusLook(), and
 * stats() on the two formatters, currentDelay() and delayColour(). The exit country, the chip of
 * the active protocol and the figures are used only while the status is Connected; otherwise
 * defaults or dashes take their place.
 */
#include "main_screen_model.h"

#include "engine/vpn_controller.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <cmath>

namespace mainscreen {

// The unit is chosen before rounding: 125,000 bytes/s is 1,000,000 bits and gives "1.0 Мбит",
// while 124,999 is 999,992 bits and gives "1000 кбит". A negative rate counts as 0.
QString formatRate(qint64 bytesPerSecond) {
    const qint64 bits = 8 * std::max<qint64>(0, bytesPerSecond);
    if (bits >= 1'000'000)
        return QString::number(double(bits) / 1'000'000, 'f', 1) + QStringLiteral(" Мбит");
    if (bits >= 1'000)
        return QString::number(std::llround(double(bits) / 1000)) + QStringLiteral(" кбит");
    return QString::number(bits) + QStringLiteral(" бит");
}

// A negative span, as after a clock set back, shows as 00:00:00. From a day on, minutes and
// seconds are dropped: 97,200 s is one day and 10,800 s over, hence "1д 03ч".
QString formatUptime(qint64 seconds) {
    seconds = std::max<qint64>(0, seconds);
    const qint64 day = 24 * 3600;
    auto two = [](qint64 v) {
        return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
    };
    if (seconds < day)
        return two(seconds / 3600) + ':' + two(seconds / 60 % 60) + ':' + two(seconds % 60);
    return QString::number(seconds / day) + QStringLiteral("д ") + two(seconds % day / 3600) +
           QStringLiteral("ч");
}

QRgb delayColour(int ms) {
    if (ms < 200)
        return theme::okGreen;
    if (ms < 500)
        return theme::warnAmber;
    return theme::errorRed;
}

StatusLook statusLook(VpnStatus status) {
    switch (status) {
    case VpnStatus::Disconnected:
        return {QStringLiteral("Не защищено"), theme::mutedGrey, QStringLiteral("Одна кнопка —"),
                QStringLiteral("и вы свободны")};
    case VpnStatus::Connecting:
        return {QStringLiteral("Подключение"), theme::warnAmber, QStringLiteral("Ищем лучший"),
                QStringLiteral("маршрут")};
    case VpnStatus::Connected:
        return {QStringLiteral("Защищено"), theme::okGreen, QStringLiteral("Интернет"),
                QStringLiteral("без границ")};
    case VpnStatus::Reconnecting:
        return {QStringLiteral("Переподключение"), theme::warnAmber, QStringLiteral("Ищем лучший"),
                QStringLiteral("маршрут")};
    }
    // Reached only by a value outside the cases above; with no default label, a compiler can warn
    // when a new status is left out of the switch.
    return {};
}

QString subText(const VpnState& state, bool canConnect) {
    switch (state.status) {
    case VpnStatus::Connected:
        return state.whitelistMode
                   ? QStringLiteral(
                         "Оператор включил белые списки — TORVEX сам пустил трафик через сервер в России.")
                   : QStringLiteral("Российские сайты и банки открываются напрямую, остальное — через "
                                    "защищённый канал.");
    case VpnStatus::Connecting:
    case VpnStatus::Reconnecting:
        return QStringLiteral("Проверяем протоколы и выбираем тот, что сейчас не блокируется.");
    case VpnStatus::Disconnected:
        break;
    }
    return canConnect
               ? QStringLiteral(
                     "Протокол и обход блокировок TORVEX выберет сам. Банки и российские сайты — напрямую.")
               : QStringLiteral("Нажмите кнопку и войдите аккаунтом Velmora — дальше всё автоматически.");
}

QList<Pill> statusPills(const VpnState& state) {
    const StatusLook look = statusLook(state.status);
    QList<Pill> pills{{look.title, look.colour, std::nullopt, true}};
    if (state.phoneHost)
        pills.append({QStringLiteral("Через телефон"), theme::accentBlue, icons::phone, false});
    if (state.gameRunning)
        pills.append({QStringLiteral("Игровой режим"), theme::warnAmber, icons::gamepad, false});
    if (state.whitelistMode)
        pills.append(
            {QStringLiteral("Режим белых списков"), theme::accentPurple, icons::branchingRoute, false});
    return pills;
}

namespace {
bool connected(const VpnState& state) {
    return state.status == VpnStatus::Connected;
}
} // namespace

QString routeLine(const VpnState& state) {
    // An exit country in the state counts only while connected; until then, or when it is unknown,
    // the default name stands in. countryCode() applies the same rule to its own field, so one may
    // be known without the other.
    const QString country =
        connected(state) && state.exitCountry ? *state.exitCountry : QStringLiteral("Нидерланды");
    // The phone takes precedence when both modes are on.
    if (state.phoneHost)
        return QStringLiteral("Через телефон → ") + country;
    if (state.whitelistMode)
        return QStringLiteral("Через Россию → ") + country;
    return country;
}

QString countryCode(const VpnState& state) {
    return (connected(state) && state.exitCountryCode ? *state.exitCountryCode : QStringLiteral("NL"))
        .toUpper();
}

QList<Pill> routeChips(const VpnState& state) {
    QList<Pill> chips{{QStringLiteral("Авто"), theme::accentBlue, std::nullopt, false}};
    // Connected without an active outbound matches neither branch, which leaves the first chip
    // alone.
    if (connected(state) && state.activeOutbound) {
        const QString& tag = *state.activeOutbound;
        QString label = tag;
        if (tag == QLatin1String("phone"))
            label = QStringLiteral("Телефон");
        else if (tag.startsWith(QLatin1String("Relay")))
            label = QStringLiteral("Сервер в РФ");
        chips.append({label, theme::mutedGrey, std::nullopt, false});
    } else if (!connected(state)) {
        chips.append({QString::number(state.protocols.size()) + QStringLiteral(" протоколов"),
                      theme::mutedGrey, std::nullopt, false});
    }
    return chips;
}

std::optional<QRgb> routeStripe(const VpnState& state) {
    if (!connected(state))
        return theme::lineColor;
    return state.whitelistMode ? theme::accentPurple : theme::okGreen;
}

// 0 covers three cases: no active outbound, a tag missing from the list and an entry whose own
// delay is 0. stats() shows a dash for it.
int currentDelay(const VpnState& state) {
    if (!state.activeOutbound)
        return 0;
    for (const ProtocolEntry& entry : state.protocols)
        if (entry.tag == *state.activeOutbound)
            return entry.delay;
    return 0;
}

QList<Stat> stats(const VpnState& state, const QDateTime& now) {
    const QString none = QStringLiteral("—");
    if (!connected(state))
        return {{none, {}}, {none, {}}, {none, {}}, {none, {}}};
    QList<Stat> result{{formatRate(state.downloadRate), theme::accentBlue},
                       {formatRate(state.uploadRate), theme::accentPurple}};
    const int delay = currentDelay(state);
    result.append(delay > 0 ? Stat{QString::number(delay) + QStringLiteral(" мс"), delayColour(delay)}
                            : Stat{none, {}});
    result.append(state.connectedSince ? Stat{formatUptime(state.connectedSince->secsTo(now)), {}}
                                       : Stat{none, {}});
    return result;
}

// Only a disconnected button without permission to connect leads elsewhere; in the other statuses
// a press is Toggle even when canConnect is false, so a press during an attempt does not open the
// sign-in.
PressAction pressAction(VpnStatus status, bool canConnect, bool hasAccess, bool sessionExpired) {
    if (!canConnect && status == VpnStatus::Disconnected)
        return hasAccess && !sessionExpired ? PressAction::SyncAccount : PressAction::OpenSettings;
    return PressAction::Toggle;
}

// 500 px gives 130 and 600 px gives 156; from about 731 px the upper bound of 190 holds.
double buttonSize(double availableHeight) {
    return std::clamp(0.26 * availableHeight, 130.0, 190.0);
}

} // namespace mainscreen
