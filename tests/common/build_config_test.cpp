/*
 * Checks the built-in endpoint settings and the two ways to change them: a JSON text given to
 * applyOverrides and a file named by the TORVEX_ENDPOINTS variable. Tests start from defaults()
 * and compare single fields. Relay entries repeat values from other fields, so overrides must
 * reach them as well.
 */
#include "common/build_config.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(BuildConfigTest, DefaultsAreComplete) {
    const BuildConfig c = BuildConfig::defaults();
    for (const QString& value :
         {c.accountApiBase, c.vpnApiBase, c.vpnWebBase, c.updateSiteBase, c.vpnServerAddress,
          c.relayServerAddress, c.geoLookupUrl, c.probeUrl, c.remoteDnsServer, c.providerDomain,
          c.builtinProxyCidr, c.relay.directNameA, c.relay.directNameB, c.relay.serviceName})
        EXPECT_FALSE(value.isEmpty());
    EXPECT_EQ(c.relay.userId, "3f7e2d10-6b5a-4c8e-9d21-7e0f5a6b8c34");
    EXPECT_EQ(c.relay.directShortId, "9c27b3f1");
    EXPECT_EQ(c.relay.serviceName, "e1f93c05b7");
    EXPECT_EQ(c.relay.directPublicKey.size(), 43);
    // Stops the test if the count is wrong, since an entry is read by index below.
    ASSERT_EQ(c.relay.relays.size(), 3);
    for (const RelayEntry& r : c.relay.relays) {
        EXPECT_EQ(r.server, c.relayServerAddress);
        EXPECT_EQ(r.port, 443);
        EXPECT_EQ(r.shortId, "6b3f91c7");
        EXPECT_EQ(r.publicKey.size(), 43);
    }
    EXPECT_TRUE(c.relay.relays[2].serverName.endsWith(c.providerDomain));
    EXPECT_TRUE(c.probeUrl.endsWith("/generate_204"));
    // The core's delay endpoint ignores a plain-HTTP probe URL and measures its own default.
    EXPECT_TRUE(c.probeUrl.startsWith("https://")) << c.probeUrl.toStdString();
    // "/32" covers exactly one IPv4 address.
    EXPECT_TRUE(c.builtinProxyCidr.endsWith("/32"));
    // The VPN backend: plain HTTP on the VPN server's own address, port 2096.
    EXPECT_EQ(c.vpnApiBase, "http://" + c.vpnServerAddress + ":2096");
}

TEST(BuildConfigTest, OverridesReplaceValuesAndRebuildRelays) {
    BuildConfig c = BuildConfig::defaults();
    QString problem;
    // Unknown keys do not make the call fail: it returns true and names "EXTRA" in the problem
    // text, so a filled text alone is no sign of failure. The number in "RELAY_NAME_2" counts from
    // one and lands in relays[1], and the server address reaches the relay entries too.
    ASSERT_TRUE(BuildConfig::applyOverrides(
        c,
        R"({"VPN_API_BASE": "http://127.0.0.1:18080", "RELAY_SERVER_ADDRESS": "127.0.0.2", "RELAY_NAME_2": "ok.ru", "EXTRA": "x"})",
        &problem));
    EXPECT_EQ(c.vpnApiBase, "http://127.0.0.1:18080");
    EXPECT_EQ(c.relay.relays[0].server, "127.0.0.2");
    EXPECT_EQ(c.relay.relays[1].serverName, "ok.ru");
    EXPECT_EQ(c.accountApiBase, BuildConfig::defaults().accountApiBase);
    EXPECT_TRUE(problem.contains("EXTRA"));
}

TEST(BuildConfigTest, MalformedOverridesChangeNothing) {
    // Broken JSON, an array in place of an object, and a number where a string belongs.
    for (const QByteArray& bad :
         {QByteArray("{not json"), QByteArray("[1,2]"), QByteArray(R"({"VPN_API_BASE": 5})")}) {
        BuildConfig c = BuildConfig::defaults();
        QString problem;
        EXPECT_FALSE(BuildConfig::applyOverrides(c, bad, &problem)) << bad.constData();
        EXPECT_FALSE(problem.isEmpty());
        EXPECT_EQ(c.vpnApiBase, BuildConfig::defaults().vpnApiBase);
    }
}

TEST(BuildConfigTest, LoadReadsTheFileNamedByTheEnvironment) {
    QTemporaryDir dir;
    QFile file(dir.filePath("endpoints.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"ACCOUNT_API_BASE": "http://127.0.0.1:18081"})");
    // Closing writes the buffered text to disk before load() opens the file.
    file.close();
    qputenv("TORVEX_ENDPOINTS", file.fileName().toLocal8Bit());
    EXPECT_EQ(BuildConfig::load().accountApiBase, "http://127.0.0.1:18081");
    // A path without a file falls back to the defaults.
    qputenv("TORVEX_ENDPOINTS", dir.filePath("missing.json").toLocal8Bit());
    EXPECT_EQ(BuildConfig::load().accountApiBase, BuildConfig::defaults().accountApiBase);
    // The variable belongs to the whole process and would otherwise reach later tests.
    qunsetenv("TORVEX_ENDPOINTS");
}

} // namespace
