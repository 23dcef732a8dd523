// Document parsing and routing decisions, in-process.
#include "core_config.h"
#include "srs_codec.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(DevcoreRouting, FirstMatchingRuleDecides) {
    QTemporaryDir dir;
    RuleSet set;
    RuleSetRule blocked;
    blocked.domainSuffix = QStringList{"blocked.test"};
    set.rules.push_back(blocked);
    const QString srsPath = dir.filePath("set.srs");
    QFile srs(srsPath);
    ASSERT_TRUE(srs.open(QIODevice::WriteOnly));
    srs.write(encodeRuleSet(set));
    srs.close();

    const json document = {
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "in"}, {"listen_port", 1}},
          {{"type", "mixed"}, {"tag", "game"}, {"listen_port", 2}}}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "direct"}},
          {{"type", "block"}, {"tag", "block"}},
          {{"type", "direct"}, {"tag", "proxy"}},
          {{"type", "direct"}, {"tag", "games"}}}},
        {"route",
         {{"rules",
           {{{"action", "sniff"}},
            {{"process_name", {"steam.exe"}}, {"outbound", "block"}},
            {{"inbound", {"game"}}, {"outbound", "games"}},
            {{"ip_is_private", true}, {"outbound", "direct"}},
            {{"domain_suffix", {"ru"}}, {"network", {"udp"}}, {"port", {443}}, {"action", "reject"}},
            {{"domain_suffix", {"ru", ".example.com"}}, {"outbound", "direct"}},
            {{"domain", {"exact.org"}}, {"domain_keyword", {"tracker"}}, {"outbound", "block"}},
            {{"ip_cidr", {"203.0.113.0/24"}}, {"port", {443}}, {"outbound", "block"}},
            {{"rule_set", {"set"}}, {"outbound", "block"}},
            {{"domain_suffix", {"reject.me"}}, {"action", "reject"}}}},
          {"rule_set",
           {{{"type", "local"}, {"tag", "set"}, {"format", "binary"}, {"path", srsPath.toStdString()}}}},
          {"final", "proxy"}}}};
    const CoreConfig config = parseCoreConfig(QByteArray::fromStdString(document.dump()));

    struct Case {
        const char* host;
        quint16 port;
        const char* inbound;
        const char* expected; // outbound, or "reject"
    };
    const Case cases[] = {
        {"sub.site.ru", 443, "in", "direct"}, // a TCP connection is not caught by the UDP reject rule
        {"ru", 80, "in", "direct"},           // a suffix without a dot matches the name itself
        {"notru", 80, "in", "proxy"},         // ...but only on a label boundary
        {"WWW.Example.COM", 80, "in", "direct"},
        {"example.com", 80, "in", "proxy"}, // a leading dot matches subdomains only
        {"exact.org", 80, "in", "block"},
        {"sub.exact.org", 80, "in", "proxy"},
        {"mytracker.net", 80, "in", "block"},
        {"203.0.113.5", 443, "in", "block"},
        {"203.0.113.5", 80, "in", "proxy"}, // the port condition must hold as well
        {"192.168.1.1", 80, "in", "direct"},
        {"10.1.2.3", 80, "game", "games"},     // rules apply in order
        {"a.blocked.test", 80, "in", "block"}, // from the binary rule set
        {"reject.me", 80, "in", "reject"},
    };
    for (const Case& c : cases) {
        const RouteDecision decision =
            routeConnection(config.rules, config.finalOutbound,
                            makeDestination(QString::fromLatin1(c.host), c.port, c.inbound));
        EXPECT_EQ(decision.rejected ? QStringLiteral("reject") : decision.outbound,
                  QString::fromLatin1(c.expected))
            << c.host << ":" << c.port << " from " << c.inbound;
    }
}

TEST(DevcoreRouting, DurationsInGoNotation) {
    const std::pair<const char*, qint64> valid[] = {{"1m", 60000},  {"30s", 30000},    {"1m30s", 90000},
                                                    {"500ms", 500}, {"1.5h", 5400000}, {"0", 0}};
    for (const auto& [text, ms] : valid) {
        const auto parsed = parseDuration(QString::fromLatin1(text));
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->count(), ms) << text;
    }
    for (const char* text : {"", "5", "1x", "m", "1m 30s"})
        EXPECT_FALSE(parseDuration(QString::fromLatin1(text)).has_value()) << text;
}

} // namespace
