#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>
#include <optional>

// The rules behind the account and devices sections, apart from their widgets.
namespace accountui {

// Which face the account section shows.
enum class Face { SignIn, CodeEntry, AccountCard };
Face chooseFace(bool hasToken, bool hasEmail, bool challengePending);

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

// "сейчас в сети", "был N мин назад", ... for a device's "last_seen" (UTC when no zone is given).
QString lastSeenText(const std::optional<QString>& lastSeen, const QDateTime& now);

// The grey line under the device list.
QString devicesSummary(int count, int limit);

// The question of the remove dialog.
QString removeQuestion(const QString& name, bool current);

} // namespace accountui
