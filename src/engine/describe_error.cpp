/*
 * Turns a failure into the text shown to the user: wordings of a busy port or missing rights get a
 * Russian explanation, other failures keep theirs.
 */
#include "describe_error.h"

#include "common/user_error.h"

QString describeError(const QString& failureText) {
    QString text = failureText;
    const qsizetype prefix = text.indexOf(QLatin1String("Exception: "));
    // Drops only the marker's 11 characters and keeps any text before it: "start Exception: no
    // route" becomes "start no route".
    if (prefix >= 0)
        text.remove(prefix, 11);
    if (text.contains(QLatin1String("address already in use")) ||
        text.contains(QLatin1String("Only one usage of each socket address")))
        return QStringLiteral("Порт занят другим VPN-приложением (v2rayNG, Happ, NekoBox и т. п.). "
                              "Закройте его и нажмите кнопку снова.\n\n") +
               text;
    // Linux words it as EPERM: a core without CAP_NET_ADMIN cannot make the tunnel.
    if (text.contains(QLatin1String("Access is denied")) || text.contains(QLatin1String("access denied")) ||
        text.contains(QLatin1String("operation not permitted"), Qt::CaseInsensitive))
        return QStringLiteral("Нужны права администратора");
    return text;
}

QString describeError(const std::exception& failure) {
    // A UserError brings its own QString; what() of others is read as UTF-8.
    if (const auto* user = dynamic_cast<const UserError*>(&failure))
        return describeError(user->text());
    return describeError(QString::fromUtf8(failure.what()));
}
