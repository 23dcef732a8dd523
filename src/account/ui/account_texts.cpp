/*
 * Turns account state into what the user sees: the face to show, the badge with its colour, and
 * the sentences about links, devices and codes. The functions keep no account state and even take
 * the current time as an argument, so the result depends on the inputs. AccountSection::refresh()
 * feeds chooseFace(), accountBadge() and codeSentText() on each pass.
 */
#include "account_texts.h"

#include "ui/theme/theme.h"

#include <QRegularExpression>

namespace accountui {

Face chooseFace(bool hasToken, bool hasEmail, bool challengePending, bool sessionExpired) {
    // An expired session has nothing to show on the card: the user has to sign in again.
    if (hasToken && hasEmail && !sessionExpired)
        return Face::AccountCard;
    // Reached with a token too, when the e-mail is missing or the session has expired; a pending
    // challenge then goes before the form.
    return challengePending ? Face::CodeEntry : Face::SignIn;
}

Badge accountBadge(const std::optional<QString>& status, bool owner,
                   const std::optional<QString>& accountError) {
    // A missing status becomes an empty string, matches none of the names below and ends in one of
    // the last two badges, as an unknown status does.
    const QString value = status.value_or(QString());
    if (value == QLatin1String("active") && owner)
        return {QStringLiteral("Владелец"), theme::okGreen,
                QStringLiteral("Бессрочная подписка на все ваши устройства")};
    if (value == QLatin1String("active"))
        return {QStringLiteral("Подписка активна"), theme::okGreen,
                QStringLiteral("Одна подписка на все устройства этого аккаунта")};
    if (value == QLatin1String("not_approved"))
        return {QStringLiteral("Ждёт одобрения"), theme::warnAmber,
                QStringLiteral("VPN включится, когда аккаунт одобрят в Velmora")};
    if (value == QLatin1String("device_limit"))
        return {QStringLiteral("Лимит устройств"), theme::warnAmber,
                accountError.value_or(
                    QStringLiteral("На аккаунте уже 5 устройств — выйдите из аккаунта на одном из старых"))};
    // Without an error the subscription counts as still on its way; with one, its text becomes the
    // description.
    if (!accountError)
        return {QStringLiteral("Получаем подписку"), theme::mutedGrey,
                QStringLiteral("Обычно это несколько секунд, затем VPN включится сам")};
    return {QStringLiteral("Нет связи"), theme::warnAmber, *accountError};
}

QString shownFailure(QString text) {
    // Removes one prefix only, 11 characters including the space; the same words further inside
    // the text stay.
    if (text.startsWith(QLatin1String("Exception: ")))
        text.remove(0, 11);
    return text;
}

QString shareLink(const QString& subUrl, const QString& vpnApiBase, const QString& vpnWebBase) {
    // The empty base needs its own test, because every string starts with an empty one and would
    // be rewritten.
    if (vpnApiBase.isEmpty() || !subUrl.startsWith(vpnApiBase))
        return subUrl;
    // With API base "A" and web base "W", "A/x" becomes "W/x.xray".
    return vpnWebBase + subUrl.mid(vpnApiBase.size()) + QStringLiteral(".xray");
}

QString lastSeenText(const std::optional<QString>& lastSeen, const QDateTime& now) {
    QString value = lastSeen.value_or(QString());
    // A time without a zone designator ("Z" or an offset such as "+03:00") is UTC.
    static const QRegularExpression zone(QStringLiteral("(Z|[+-]\\d{2}(:?\\d{2})?)$"));
    // The zone is searched only from the "T" on: a bare date ends in a hyphen and two digits,
    // which the pattern would take for an offset.
    const qsizetype time = value.indexOf(QLatin1Char('T'));
    if (time < 0 || !zone.match(value.mid(time)).hasMatch())
        value += QLatin1Char('Z');
    QDateTime seen = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (!seen.isValid())
        return QStringLiteral("давно не заходило");
    // Whole units, cut towards zero; a time in the future counts as now.
    const qint64 seconds = seen.toUTC().secsTo(now.toUTC());
    const qint64 minutes = seconds / 60;
    if (minutes < 5)
        return QStringLiteral("сейчас в сети");
    if (minutes < 60)
        return QStringLiteral("был %1 мин назад").arg(minutes);
    const qint64 hours = minutes / 60;
    // 90000 seconds give 1500 minutes, 25 hours and 1 day, so the text says one day and drops the
    // odd hour.
    const qint64 days = hours / 24;
    if (days >= 1)
        return QStringLiteral("был %1 дн назад").arg(days);
    return QStringLiteral("был %1 ч назад").arg(hours);
}

QString devicesSummary(int count, int limit) {
    // A limit of 0 stands for no limit, not for a full account.
    if (limit != 0)
        return QStringLiteral("Занято %1 из %2. Удалите лишнее — место освободится сразу.")
            .arg(count)
            .arg(limit);
    return QStringLiteral("Подключено устройств: %1. Ограничения нет.").arg(count);
}

QString codeSentText(const std::optional<QString>& hint) {
    // A hint of blanks is treated like a missing one, so the sentence never ends in an empty
    // address.
    const QString where = hint.value_or(QString()).trimmed();
    if (where.isEmpty())
        return QStringLiteral("Код отправлен на почту. Он действует 10 минут");
    return QStringLiteral("Код отправлен на почту ") + where + QStringLiteral(". Он действует 10 минут");
}

QString deviceTitle(const QString& name) {
    return name.isEmpty() ? QStringLiteral("Без названия") : name;
}

QString removeQuestion(const QString& name, bool current) {
    if (current)
        return QStringLiteral("Это устройство, на котором вы сейчас. VPN здесь отключится, и в аккаунт "
                              "придётся войти заново.");
    // The name its row shows, so the question names the row the user pressed.
    const QString shown = deviceTitle(name.trimmed());
    return QStringLiteral("Доступ к VPN на «") + shown + QStringLiteral("» перестанет работать.");
}

} // namespace accountui
