// What a running devcore keeps: selector choices across runs (the cache file), and the state of a
// URL-test group before its first check.
#include "devcore_fixture.h"

#include <QDir>

namespace {

using namespace devcore_test;

const char* const kSecret = "state-secret";

// "proxy" (default "auto") over "auto", "relay" and "direct"; `cacheFile` is the
// "experimental"."cache_file" object, or null for none.
ordered_json document(quint16 apiPort, const json& cacheFile,
                      const json& proxyMembers = {"auto", "relay", "direct"}) {
    ordered_json experimental = {
        {"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}, {"secret", kSecret}}}};
    if (!cacheFile.is_null())
        experimental["cache_file"] = cacheFile;
    return {{"log", {{"level", "warn"}}},
            {"outbounds",
             {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", proxyMembers}, {"default", "auto"}},
              {{"type", "urltest"},
               {"tag", "auto"},
               {"outbounds", {"slow"}},
               {"url", "http://127.0.0.1:9/generate_204"},
               {"interval", "1m"}},
              {{"type", "urltest"},
               {"tag", "relay"},
               {"outbounds", {"Relay-1"}},
               {"url", "http://127.0.0.1:9/generate_204"},
               {"interval", "1m"}},
              {{"type", "vless"}, {"tag", "slow"}, {"server", "198.51.100.1"}, {"server_port", 443}},
              {{"type", "vless"}, {"tag", "Relay-1"}, {"server", "198.51.100.2"}, {"server_port", 443}},
              {{"type", "direct"}, {"tag", "direct"}}}},
            {"route", {{"final", "proxy"}}},
            {"experimental", experimental}};
}

// A choice made through the control API comes back at the next start ahead of "default", as
// protocol/group/selector.go (Start, SelectOutbound) does with the real cache file; without the
// cache file, or when the stored member is no longer in the group, "default" holds.
TEST(DevcoreState, SelectorChoicesComeBackFromTheCacheFile) {
    Devcore core;
    core.setConditions({{"slow", 1500}});
    const json enabled = {{"enabled", true}, {"path", "core/cache.db"}};
    const QString cachePath = core.path(QStringLiteral("core/cache.db"));
    quint16 apiPort = 0;
    const auto startOn = [&](const json& cacheFile, const json& members = {"auto", "relay", "direct"}) {
        return core.startRetrying(
            [&] {
                apiPort = freePort();
                return document(apiPort, cacheFile, members);
            },
            {QStringLiteral("-D"), core.dir()});
    };
    const auto api = [&] {
        return Api{apiPort, QString::fromLatin1(kSecret)};
    };

    // Like the real core's database, the file is opened at start: no folder, no start.
    ASSERT_FALSE(startOn(enabled));
    EXPECT_TRUE(core.standardError().contains(QLatin1String("FATAL[0000] initialize cache-file: open")))
        << core.standardError().toStdString();
    ASSERT_TRUE(QDir(core.dir()).mkpath(QStringLiteral("core")));

    ASSERT_TRUE(startOn(enabled)) << core.standardError().toStdString();
    EXPECT_EQ(api().now("proxy"), "auto");
    ASSERT_EQ(api().select(QStringLiteral("proxy"), QStringLiteral("relay")).status, 204);
    EXPECT_TRUE(QFile::exists(cachePath));
    EXPECT_EQ(QFile(cachePath).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    core.stop();

    ASSERT_TRUE(startOn(enabled)) << core.standardError().toStdString();
    EXPECT_EQ(api().now("proxy"), "relay");
    core.stop();

    // Written by a core with the cache file turned off: nothing comes back.
    ASSERT_TRUE(startOn(json{{"enabled", false}, {"path", "core/cache.db"}}));
    EXPECT_EQ(api().now("proxy"), "auto");
    core.stop();

    // A stored member that the group no longer has.
    ASSERT_TRUE(startOn(enabled, {"auto", "direct"}));
    EXPECT_EQ(api().now("proxy"), "auto");
    core.stop();

    // A file it cannot read (the real core's bbolt database, say) counts as empty and is replaced.
    QFile damaged(cachePath);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("\x00\x01 not json", 11);
    damaged.close();
    ASSERT_TRUE(startOn(enabled));
    EXPECT_EQ(api().now("proxy"), "auto");
    ASSERT_EQ(api().select(QStringLiteral("proxy"), QStringLiteral("direct")).status, 204);
    core.stop();
    ASSERT_TRUE(startOn(enabled));
    EXPECT_EQ(api().now("proxy"), "direct");
}

// protocol/group/urltest.go: Now() is "" until the first check has picked a member; the group
// still carries traffic meanwhile, through the member it would pick.
TEST(DevcoreState, UrlTestGroupHasNoMemberBeforeItsFirstCheck) {
    Devcore core;
    core.setConditions({{"slow", 2000}});
    quint16 apiPort = 0;
    ASSERT_TRUE(core.startRetrying([&] {
        apiPort = freePort();
        return document(apiPort, nullptr);
    })) << core.standardError().toStdString();
    const Api api(apiPort, QString::fromLatin1(kSecret));
    const json group = api.proxy(QStringLiteral("auto"));
    EXPECT_EQ(group["now"], "");
    EXPECT_EQ(group["history"], json::array());
    EXPECT_EQ(api.now("proxy"), "auto");
    EXPECT_TRUE(test::runUntil([&] { return api.now("auto") == QLatin1String("slow"); }, 15s));
}

} // namespace
