/*
 * Checks how describeError turns a raw failure, given as a string or as an exception, into the
 * text shown to the user.
 */
#include "engine/describe_error.h"

#include "common/user_error.h"

#include <gtest/gtest.h>

namespace {

// This text is followed by an empty line and the raw failure, while the one about administrator
// rights replaces the failure entirely.
const QString kPortBusy =
    "Порт занят другим VPN-приложением (v2rayNG, Happ, NekoBox и т. п.). Закройте его и нажмите "
    "кнопку снова.";

TEST(DescribeError, MapsSystemFailuresToFixedTexts) {
    struct Case {
        QString failure;
        QString shown;
    };
    // Rows cover both spellings of a phrase, such as "operation not permitted" with a small and a
    // capital O. The row with both a busy port and denied access shows that the port text wins.
    // The last row matches nothing and comes back unchanged, even its trailing space.
    const Case cases[] = {
        {"Exception: Войдите аккаунтом Velmora", "Войдите аккаунтом Velmora"},
        {"Exception: a Exception: b", "a Exception: b"}, // only the first is removed
        {"listen tcp 127.0.0.1:2080: bind: address already in use",
         kPortBusy + "\n\nlisten tcp 127.0.0.1:2080: bind: address already in use"},
        {"Exception: Only one usage of each socket address is normally permitted",
         kPortBusy + "\n\nOnly one usage of each socket address is normally permitted"},
        {"configure tun interface: Access is denied.", "Нужны права администратора"},
        {"open: access denied", "Нужны права администратора"},
        {"start inbound/tun[tun-in]: configure tun interface: operation not permitted",
         "Нужны права администратора"},
        {"ioctl(TUNSETIFF): Operation not permitted", "Нужны права администратора"},
        {"address already in use; access denied", kPortBusy + "\n\naddress already in use; access denied"},
        {"Ядро не запустилось. ", "Ядро не запустилось. "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeError(c.failure), c.shown) << c.failure.toStdString();
}

TEST(DescribeError, UsesTheTextOfAnyFailure) {
    EXPECT_EQ(describeError(UserError("Exception: Не найдено ядро: C:\\x")), "Не найдено ядро: C:\\x");
    EXPECT_EQ(describeError(std::runtime_error("Access is denied")), "Нужны права администратора");
}

} // namespace
