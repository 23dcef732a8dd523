/*
 * Checks the functions that turn account state into the texts, colours and view of the account
 * page. They are called directly with plain values, without widgets, a controller or a network,
 * and their results are compared with the exact wording a user reads. Where many inputs matter, a
 * loop walks a local table and streams the inputs into the message, because a failed expectation
 * inside a loop does not by itself tell which row it was. The current time is an argument too, so
 * no result depends on the machine's clock.
 */
#include "account/ui/account_texts.h"
#include "ui/theme/theme.h"

#include <gtest/gtest.h>

using namespace accountui;

// The rows amount to an order of precedence. A token with an e-mail and no expiry gives the card,
// even while a challenge is open; otherwise an open challenge gives the code view; whatever is
// left gives the form. So an expired session with a challenge, {true, true, true, true}, lands on
// CodeEntry, not on the card.
TEST(AccountFace, ChosenByTokenEmailChallengeAndSession) {
    const struct {
        bool token, email, challenge, expired;
        Face face;
    } cases[] = {
        {false, false, false, false, Face::SignIn},
        {false, false, true, false, Face::CodeEntry},
        {false, true, false, false, Face::SignIn}, // an e-mail left without a token
        {true, false, false, false, Face::SignIn}, // second factor done, link reply with the e-mail pending
        {true, false, true, false, Face::CodeEntry},
        {true, true, false, false, Face::AccountCard},
        {true, true, true, false, Face::AccountCard},
        // The renewal was refused: the token stays, but only a new sign-in helps.
        {true, true, false, true, Face::SignIn},
        {true, true, true, true, Face::CodeEntry},
        {false, true, false, true, Face::SignIn},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseFace(c.token, c.email, c.challenge, c.expired), c.face)
            << c.token << c.email << c.challenge << c.expired;
}

// A status the function knows decides the badge even when an error is present: not_approved with
// an error still reads "Ждёт одобрения". The error takes over only for a missing or unknown
// status, and there it beats ownership as well. For device_limit the label stays and the error's
// text, if there is one, replaces the standard description.
TEST(AccountBadge, TableOfStates) {
    const QString error = QStringLiteral("Сервер TORVEX не отвечает из этой сети — повторяем автоматически");
    const QString limitError =
        QStringLiteral("На аккаунте уже 3 устройств. Выйдите из аккаунта на старом устройстве");
    const struct {
        std::optional<QString> status;
        bool owner;
        std::optional<QString> accountError;
        const char* label;
        QRgb colour;
        QString description;
    } cases[] = {
        {QStringLiteral("active"), true, std::nullopt, "Владелец", theme::okGreen,
         QStringLiteral("Бессрочная подписка на все ваши устройства")},
        {QStringLiteral("active"), false, std::nullopt, "Подписка активна", theme::okGreen,
         QStringLiteral("Одна подписка на все устройства этого аккаунта")},
        {QStringLiteral("not_approved"), false, error, "Ждёт одобрения", theme::warnAmber,
         QStringLiteral("VPN включится, когда аккаунт одобрят в Velmora")},
        {QStringLiteral("device_limit"), false, limitError, "Лимит устройств", theme::warnAmber, limitError},
        {QStringLiteral("device_limit"), false, std::nullopt, "Лимит устройств", theme::warnAmber,
         QStringLiteral("На аккаунте уже 5 устройств — выйдите из аккаунта на одном из старых")},
        {std::nullopt, false, std::nullopt, "Получаем подписку", theme::mutedGrey,
         QStringLiteral("Обычно это несколько секунд, затем VPN включится сам")},
        {QStringLiteral("login_required"), false, std::nullopt, "Получаем подписку", theme::mutedGrey,
         QStringLiteral("Обычно это несколько секунд, затем VPN включится сам")},
        {std::nullopt, true, error, "Нет связи", theme::warnAmber, error},
        {QStringLiteral("something_new"), false, error, "Нет связи", theme::warnAmber, error},
    };
    for (const auto& c : cases) {
        const Badge badge = accountBadge(c.status, c.owner, c.accountError);
        // The labels are narrow UTF-8 literals with Cyrillic text, so they are decoded explicitly
        // before the comparison.
        EXPECT_EQ(badge.label, QString::fromUtf8(c.label)) << c.status.value_or("-").toStdString();
        EXPECT_EQ(badge.colour, c.colour) << c.label;
        EXPECT_EQ(badge.description, c.description) << c.label;
    }
}

// The steps lie at 5 minutes, 1 hour and 24 hours, and the elapsed time is cut down, not rounded:
// 23 h 59 min is still "23 ч". Fractions count as well. 11:00:00.250 is 59 min 59.75 s before noon
// and so gives 59 minutes, while 10:59:59.123456 is just over an hour and gives 1 hour.
TEST(LastSeen, BoundariesAgainstAFixedClock) {
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-10T12:00:00Z"), Qt::ISODate);
    // Writes the moment that many seconds before `now` as UTC text with a Z; a negative argument
    // gives a moment in the future.
    const auto ago = [&](qint64 seconds) {
        return std::optional<QString>(now.addSecs(-seconds).toUTC().toString(Qt::ISODate));
    };
    const struct {
        std::optional<QString> value;
        const char* text;
    } cases[] = {
        {ago(2 * 60), "сейчас в сети"},
        {ago(4 * 60 + 59), "сейчас в сети"},
        {ago(5 * 60), "был 5 мин назад"},
        {ago(59 * 60), "был 59 мин назад"},
        {ago(60 * 60), "был 1 ч назад"},
        {ago(23 * 3600 + 59 * 60), "был 23 ч назад"},
        {ago(24 * 3600), "был 1 дн назад"},
        {ago(25 * 3600), "был 1 дн назад"},
        {ago(-3600), "сейчас в сети"}, // a clock ahead of ours
        // Without a zone designator the value is read as UTC, not as local time.
        {QStringLiteral("2026-03-10T11:00:00"), "был 1 ч назад"},
        {QStringLiteral("2026-03-10T11:00:00.250"), "был 59 мин назад"},
        {QStringLiteral("2026-03-10T10:59:59.123456Z"),
         "был 1 ч назад"}, // microseconds, as servers send them
        // Any offset counts: 11:00 in Moscow is 08:00 UTC.
        {QStringLiteral("2026-03-10T11:00:00+03:00"), "был 4 ч назад"},
        {QStringLiteral("2026-03-10T05:00:00-05:00"), "был 2 ч назад"},
        {QStringLiteral("2026-03-10T14:00:00.500+03:00"), "был 59 мин назад"},
        {QStringLiteral("2026-03-10T11:00:00+00:00"), "был 1 ч назад"},
        {QStringLiteral(""), "давно не заходило"},
        {std::nullopt, "давно не заходило"},
        {QStringLiteral("вчера"), "давно не заходило"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lastSeenText(c.value, now), QString::fromUtf8(c.text))
            << c.value.value_or("none").toStdString();
}

// Only a link that lies under the API origin is rewritten: the origin is swapped for the web one
// and ".xray" is appended. A link to another host comes back unchanged, and an empty one stays
// empty.
TEST(ShareLink, BackendLinksMoveToTheWebOriginWithXray) {
    const QString api = QStringLiteral("https://vpn-api.velmora.example");
    const QString web = QStringLiteral("https://vpn.velmora.example");
    EXPECT_EQ(shareLink(api + "/sub/abc", api, web),
              QStringLiteral("https://vpn.velmora.example/sub/abc.xray"));
    EXPECT_EQ(shareLink(QStringLiteral("https://other.example/sub/abc"), api, web),
              QStringLiteral("https://other.example/sub/abc"));
    EXPECT_EQ(shareLink(QString(), api, web), QString());
}

// A limit of 0 stands for "no limit", so the sentence must not read "2 из 0".
TEST(DevicesSummary, LimitAndNoLimit) {
    EXPECT_EQ(devicesSummary(3, 5),
              QStringLiteral("Занято 3 из 5. Удалите лишнее — место освободится сразу."));
    EXPECT_EQ(devicesSummary(2, 0), QStringLiteral("Подключено устройств: 2. Ограничения нет."));
}

// For the current device the name does not appear in the question at all. For others it is
// trimmed, and a name of nothing but spaces counts as no name.
TEST(RemoveQuestion, CurrentDeviceAndNamedOnes) {
    EXPECT_EQ(
        removeQuestion(QStringLiteral("Pixel"), true),
        QStringLiteral("Это устройство, на котором вы сейчас. VPN здесь отключится, и в аккаунт придётся "
                       "войти заново."));
    EXPECT_EQ(removeQuestion(QStringLiteral("  Pixel 8 "), false),
              QStringLiteral("Доступ к VPN на «Pixel 8» перестанет работать."));
    // Unnamed: the title its row shows, not a phrase that reads like this computer.
    EXPECT_EQ(removeQuestion(QStringLiteral("   "), false),
              QStringLiteral("Доступ к VPN на «Без названия» перестанет работать."));
}

// The same word further inside the message belongs to the text and must survive.
TEST(ShownFailure, DropsOnlyALeadingExceptionPrefix) {
    EXPECT_EQ(shownFailure(QStringLiteral("Exception: Неверный код")), QStringLiteral("Неверный код"));
    EXPECT_EQ(shownFailure(QStringLiteral("Ошибка Exception: x")), QStringLiteral("Ошибка Exception: x"));
}
