#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>
#include <optional>

// The rules behind the account and devices sections, apart from their widgets.
namespace accountui {

// Which face the account section shows. `sessionExpired`: "ss_status" is "login_required".
enum class Face { SignIn, CodeEntry, AccountCard };
Face chooseFace(bool hasToken, bool hasEmail, bool challengePending, bool sessionExpired);

struct Badge {
    QString label;
    QRgb colour;
    QString description;
};
// The badge and description of the account card for the stored "ss_status".
Badge accountBadge(const std::optional<QString>& status, bool owner,
                   const std::optional<QString>& accountError);

// A failure text as the user sees it: without a leading "Exception: ".
QString shownFailure(QString text);

// The link shown and encoded in the QR code: a link on the VPN backend moves to the web origin
// and gets ".xray"; any other link is shown unchanged.
QString shareLink(const QString& subUrl, const QString& vpnApiBase, const QString& vpnWebBase);

// "сейчас в сети", "был N мин назад", ... for a device's "last_seen": ISO 8601 with "Z", an offset,
// or no zone (then UTC).
QString lastSeenText(const std::optional<QString>& lastSeen, const QDateTime& now);

// The grey line under the device list.
QString devicesSummary(int count, int limit);

// The line of the code view that says where the e-mail code went.
QString codeSentText(const std::optional<QString>& hint);

// A device row's title without its marker: the name, or "Без названия".
QString deviceTitle(const QString& name);

// The question of the remove dialog.
QString removeQuestion(const QString& name, bool current);

} // namespace accountui
