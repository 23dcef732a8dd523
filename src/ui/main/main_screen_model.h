#pragma once

#include "engine/vpn_types.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

struct VpnState;

// What the main screen shows, computed afresh from the controller's state at each build.
namespace mainscreen {

// "1.5 Мбит", "1000 кбит", "992 бит": bits per second from bytes per second.
QString formatRate(qint64 bytesPerSecond);
// "01:02:05" below a day, "1д 03ч" from a day on.
QString formatUptime(qint64 seconds);
// `okGreen` below 200 ms, `warnAmber` below 500 ms, `errorRed` from 500 ms.
QRgb delayColour(int milliseconds);

struct StatusLook {
    QString title;
    QRgb colour;
    QString headline1;
    QString headline2;
};
StatusLook statusLook(VpnStatus status);

QString subText(const VpnState& state, bool canConnect);

struct Pill {
    QString label;
    QRgb colour;
    std::optional<char16_t> icon;
    bool dot = false;
};
// Status first, then phone, game and white-list mode when they apply.
QList<Pill> statusPills(const VpnState& state);

QString routeLine(const VpnState& state);
QString countryCode(const VpnState& state);
QList<Pill> routeChips(const VpnState& state);
std::optional<QRgb> routeStripe(const VpnState& state);

struct Stat {
    QString value;
    std::optional<QRgb> colour; // none = default text colour
};
// Download, upload, delay and uptime tiles, in that order.
QList<Stat> stats(const VpnState& state, const QDateTime& now);
// The delay of the protocol in use; 0 when unknown.
int currentDelay(const VpnState& state);

enum class PressAction { OpenSettings, SyncAccount, Toggle };
// `sessionExpired`: the account service refused the stored token ("login_required"); a sync would
// only be refused again, so the button leads to the sign-in form instead.
PressAction pressAction(VpnStatus status, bool canConnect, bool hasAccess, bool sessionExpired);

// The connect button's side for an available height: 0.26 x H within 130..190.
double buttonSize(double availableHeight);

} // namespace mainscreen
