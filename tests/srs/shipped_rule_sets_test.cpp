/*
 * Reads four rule sets from the Qt resources, decodes each one and queries it with samples that
 * must match and samples that must not, so a set that matches too little fails as well as one that
 * matches too much.
 */
#include "srs_codec.h"

#include <QFile>
#include <QHostAddress>
#include <gtest/gtest.h>

namespace {

// The rule sets the program ships, as built into its resources.
TEST(ShippedRuleSets, DecodeAndMatchWhatTheyAreFor) {
    struct Case {
        const char* name;
        QStringList inside, outside; // domains or addresses
    };
    // Some outside entries are near misses: "guru" ends in "ru" without a dot, "notsberbank.ru"
    // merely ends in the text "sberbank.ru", and "vk.com.example.org" has a listed name at its
    // front.
    const Case cases[] = {
        {"geosite-category-ru",
         {"sberbank.ru", "www.gosuslugi.ru", "xn--b1aew.xn--p1ai", "mc.yandex.net", "vk.com"},
         {"google.com", "guru", "vk.com.example.org"}},
        {"geosite-category-gov-ru",
         {"www.nalog.gov.ru", "gosuslugi.ru", "esia.gosuslugi.ru"},
         {"sberbank.ru", "gov.uk"}},
        {"geosite-ru-available-only-inside",
         {"online.sberbank.ru", "hd.kinopoisk.ru", "lk.gosuslugi.ru"},
         {"youtube.com", "notsberbank.ru"}},
        {"geoip-ru",
         {"77.88.8.8", "87.250.250.242", "2a02:6b8::2:242"},
         {"8.8.8.8", "1.1.1.1", "2001:4860:4860::8888"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(QStringLiteral(":/assets/rules/%1.srs").arg(QLatin1String(c.name)));
        // A failed ASSERT leaves the whole test, so the sets after this one go unchecked.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QString error;
        const auto set = decodeRuleSet(file.readAll(), &error);
        ASSERT_TRUE(set) << error.toStdString();
        // The name alone picks the matcher; another address set added to the table needs to be
        // recognised here, or its addresses are looked up as domains.
        const bool byAddress = QLatin1String(c.name) == QLatin1String("geoip-ru");
        const auto matches = [&](const QString& query) {
            return byAddress ? ruleSetMatchesAddress(*set, QHostAddress(query))
                             : ruleSetMatchesDomain(*set, query);
        };
        for (const QString& query : c.inside)
            EXPECT_TRUE(matches(query)) << query.toStdString();
        for (const QString& query : c.outside)
            EXPECT_FALSE(matches(query)) << query.toStdString();
    }
}

} // namespace
