#include "engine/core_config_builder.h"

#include "common/build_config.h"
#include "common/user_error.h"
#include "engine/rule_files.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/manual_clock.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

namespace {

QByteArray readFixture(const QString& name) {
    QFile file(QStringLiteral(TORVEX_ENGINE_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture " + name.toStdString());
    return file.readAll().trimmed();
}

// The inputs the expected documents were written for; each case changes a few of them.
CoreConfigInput baseInput() {
    CoreConfigInput in;
    in.subscription = Json::parse(R"({"outbounds": [
        {"type": "vless", "tag": "NL-1", "server": "nl.example", "server_port": 443},
        {"type": "trojan", "tag": "DE-1", "server": "de.example", "server_port": 8443}]})");
    in.routeMode = QStringLiteral("global");
    in.proxyPort = 2080;
    in.rulesFolder = QStringLiteral("C:\\TORVEX\\rules");
    in.coreFolder = QStringLiteral("C:\\TORVEX\\core");
    in.secret = QStringLiteral("s3cret");
    in.providerDomain = QStringLiteral("velmora.test");
    in.builtinProxyCidr = QStringLiteral("198.51.100.7/32");
    in.probeUrl = QStringLiteral("http://probe.test/generate_204");
    in.remoteDnsServer = QStringLiteral("9.9.9.9");
    in.executableSuffix = QStringLiteral(".exe"); // the documents are Windows ones
    return in;
}

// A plain subscription with one UDP outbound and bypass rules that touch every ordered set.
CoreConfigInput smartInput() {
    CoreConfigInput in = baseInput();
    in.routeMode = QStringLiteral("smart");
    in.subscription = Json::parse(R"({"outbounds": [
        {"type": "vless", "tag": "NL-1", "server": "nl.example", "server_port": 443},
        {"type": "hysteria2", "tag": "FI-H2", "server": "fi.example", "server_port": 443,
         "password": "h2-secret", "tls": {"enabled": true, "server_name": "fi.example"}}]})");
    in.bypassRules = BypassRules::fromJson(Json::parse(R"({
        "windows_direct_processes": ["Steam.exe", "cs2.exe"],
        "force_proxy_domains": ["example.org", "velmora.test"],
        "force_proxy_ips": ["192.0.2.0/24"]})"));
    return in;
}

QStringList directDomains(int count) {
    QStringList domains;
    for (int i = 0; i < count; ++i)
        domains << QStringLiteral("site%1.ru").arg(i, 2, 10, QLatin1Char('0'));
    return domains;
}

void writeDirectList(const QString& folder, const QStringList& domains, const QByteArray& suffixes) {
    QFile file(folder + "/direct.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    Json doc = Json::object();
    doc["domains"] = Json::array();
    for (const QString& domain : domains)
        doc["domains"].push_back(domain.toStdString());
    doc["suffixes"] = Json::parse(suffixes.toStdString());
    file.write(QByteArray::fromStdString(doc.dump()));
}

struct DocumentCase {
    const char* name;
    const char* fixture;
    std::function<CoreConfigInput()> input;
};

void PrintTo(const DocumentCase& c, std::ostream* os) {
    *os << c.name;
}

class ExpectedDocument : public ::testing::TestWithParam<DocumentCase> {};

// The stand-in's refusal of `document` (decoded and checked as sing-box does at start), or "" when
// it accepts it; the rule sets are read from the shipped ones.
QString coreRefusal(const QByteArray& document) {
#ifdef DEVCORE_BINARY
    QTemporaryDir dir;
    seedRuleFiles(dir.path());
    Json doc = Json::parse(document.toStdString());
    for (Json& set : doc["route"]["rule_set"])
        set["path"] =
            (dir.path() + "/rules/" + QString::fromStdString(set["tag"].get<std::string>()) + ".srs")
                .toStdString();
    QFile file(dir.filePath("config.json"));
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write");
    file.write(QByteArray::fromStdString(doc.dump(2)));
    file.close();
    QProcess core;
    core.start(QStringLiteral(DEVCORE_BINARY), {"check", "-c", file.fileName()});
    if (!core.waitForFinished(20000))
        return QStringLiteral("no answer");
    return core.exitCode() == 0 ? QString() : QString::fromUtf8(core.readAllStandardError());
#else
    Q_UNUSED(document);
    return QString();
#endif
}

TEST_P(ExpectedDocument, matchesTheHandWrittenText) {
    const DocumentCase& c = GetParam();
    const QByteArray document = CoreConfigBuilder::buildCoreConfig(c.input());
    EXPECT_EQ(document.toStdString(), readFixture(c.fixture).toStdString());
    EXPECT_EQ(coreRefusal(document), QString());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExpectedDocument,
    ::testing::Values(
        // The rules folder holds no direct list: built-in suffixes and "geosite-category-ru".
        DocumentCase{"smartWithoutDirectList", "smart_builtin_suffixes.json", smartInput},
        DocumentCase{"globalMode", "global_mode.json",
                     [] {
                         CoreConfigInput in = baseInput();
                         in.proxyPort = 3128;
                         return in;
                     }},
        DocumentCase{"relayOnly", "relay_only.json",
                     [] {
                         CoreConfigInput in = baseInput();
                         in.subscription = Json::parse(R"({"outbounds": [
                             {"type": "vless", "tag": "Relay-MSK", "server": "msk.example", "server_port": 443},
                             {"type": "hysteria2", "tag": "Relay-SPB", "server": "spb.example", "server_port": 8443,
                              "password": "h2-secret", "tls": {"enabled": true, "server_name": "spb.example"}}]})");
                         return in;
                     }},
        // UDP types that are relay or CDN outbounds, and "hysteria", which is not a UDP type.
        DocumentCase{"udpOnlyAmongRelayAndCdn", "udp_relay_cdn.json",
                     [] {
                         CoreConfigInput in = baseInput();
                         in.subscription = Json::parse(R"({"outbounds": [
                             {"type": "vless", "tag": "NL-1", "server": "nl.example", "server_port": 443},
                             {"type": "hysteria", "tag": "NL-H", "server": "nl.example", "server_port": 8443,
                              "auth_str": "h1-secret", "tls": {"enabled": true, "server_name": "nl.example"}},
                             {"type": "hysteria2", "tag": "Relay-H2", "server": "msk.example", "server_port": 443,
                              "password": "h2-secret", "tls": {"enabled": true, "server_name": "msk.example"}},
                             {"type": "tuic", "tag": "CDN-T", "server": "cdn.example", "server_port": 443,
                              "uuid": "2dd61d6e-5b6c-4a6b-9d0f-3e9a1c7b5f24", "password": "tuic-secret",
                              "tls": {"enabled": true, "server_name": "cdn.example"}}]})");
                         return in;
                     }},
        // Groups and special outbounds of the subscription vanish without a trace.
        DocumentCase{"cdnInUseWithForeignTypes", "cdn_in_use.json",
                     [] {
                         CoreConfigInput in = baseInput();
                         in.cdnInUse = true;
                         in.subscription = Json::parse(R"({"outbounds": [
                             {"type": "selector", "tag": "select-all", "outbounds": ["NL-1"]},
                             {"type": "urltest", "tag": "best-of", "outbounds": ["NL-1"]},
                             {"type": "vless", "tag": "NL-1", "server": "nl.example", "server_port": 443},
                             {"type": "direct", "tag": "direct-out"},
                             {"type": "block", "tag": "block-out"},
                             {"type": "dns", "tag": "dns-out"}]})");
                         return in;
                     }},
        // The phone replaces every outbound; CDN in use only keeps the auxiliary core's process rule.
        DocumentCase{
            "phoneLayout", "phone.json",
            [] {
                CoreConfigInput in = smartInput();
                in.cdnInUse = true;
                in.bypassRules =
                    BypassRules::fromJson(Json::parse(R"({"windows_direct_processes": ["Steam.exe"]})"));
                in.phoneHost = PhoneHost{QStringLiteral("192.168.43.1")};
                in.lanCredentials = {QStringLiteral("torvex"), QStringLiteral("0123456789abcdef01234567")};
                return in;
            }}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

TEST(CoreConfigBuilder, directListWithHundredDomainsReplacesBuiltInSuffixes) {
    QTemporaryDir rules;
    ASSERT_TRUE(rules.isValid());
    const QStringList domains = directDomains(DirectList::kMinimumDomains);
    writeDirectList(rules.path(), domains, R"(["gosuslugi.ru", "sberbank.ru"])");

    CoreConfigInput in = smartInput();
    in.rulesFolder = rules.path();

    QStringList lines;
    for (const QString& domain : domains)
        lines << QStringLiteral("          \"%1\"").arg(domain);
    QByteArray expected = readFixture("smart_direct_list.json");
    expected.replace("@DOMAINS@", lines.join(",\n").toUtf8());
    expected.replace("@RULES@", rules.path().toUtf8());

    EXPECT_EQ(CoreConfigBuilder::buildCoreConfig(in).toStdString(), expected.toStdString());
}

TEST(CoreConfigBuilder, foreignOutboundTagsAreNamedNowhere) {
    CoreConfigInput in = baseInput();
    in.subscription = Json::parse(R"({"outbounds": [
        {"type": "selector", "tag": "select-all", "outbounds": ["NL-1"]},
        {"type": "vless", "tag": "NL-1"},
        {"type": "block", "tag": "block-out"}, {"type": "dns", "tag": "dns-out"}]})");
    const QByteArray doc = CoreConfigBuilder::buildCoreConfig(in);
    for (const char* tag : {"select-all", "block-out", "dns-out"})
        EXPECT_FALSE(doc.contains(tag)) << tag;
}

TEST(CoreConfigBuilder, orderedSetsKeepBuiltInFirstAndEachValueOnce) {
    CoreConfigInput in = baseInput();
    in.bypassRules = BypassRules::fromJson(Json::parse(R"({
        "windows_direct_processes": ["Steam.exe", "steam.exe", "CS2.EXE", "dota2.exe", "Steam.exe"],
        "force_proxy_domains": ["a.test", "velmora.test", "a.test"],
        "force_proxy_ips": ["192.0.2.1/32", "198.51.100.7/32"]})"));
    const Json doc = Json::parse(CoreConfigBuilder::buildCoreConfig(in).toStdString());

    const Json processes = Json::array({"Steam.exe", "steam.exe", "CS2.EXE", "cs2.exe", "dota2.exe"});
    const Json domains = Json::array({"velmora.test", "a.test"});
    const Json cidrs = Json::array({"198.51.100.7/32", "192.0.2.1/32"});

    const Json& dnsRules = doc["dns"]["rules"];
    EXPECT_EQ(dnsRules[0]["domain_suffix"], domains);
    EXPECT_EQ(dnsRules[1]["process_name"], processes);
    const Json& routeRules = doc["route"]["rules"];
    EXPECT_EQ(routeRules[3]["domain_suffix"], domains); // the QUIC reject
    EXPECT_EQ(routeRules[4]["domain_suffix"], domains);
    EXPECT_EQ(routeRules[5]["ip_cidr"], cidrs);
    EXPECT_EQ(routeRules[6]["process_name"], processes);
    EXPECT_EQ(routeRules[6]["outbound"], "direct");
}

TEST(CoreConfigBuilder, cdnOutboundAloneIsEnoughOutsideThePhoneLayout) {
    CoreConfigInput in = baseInput();
    in.subscription = Json::parse(R"({"outbounds": [{"type": "block", "tag": "block-out"}]})");
    in.cdnInUse = true;
    const Json doc = Json::parse(CoreConfigBuilder::buildCoreConfig(in).toStdString());
    EXPECT_EQ(doc["outbounds"][0]["outbounds"], Json::array({"auto", "cdn", "CDN"}));
    // The core refuses a urltest group without members: the CDN outbounds serve "auto" too.
    EXPECT_EQ(doc["outbounds"][1]["tag"], "auto");
    EXPECT_EQ(doc["outbounds"][1]["outbounds"], Json::array({"CDN"}));
    EXPECT_EQ(doc["outbounds"][2]["outbounds"], Json::array({"CDN"}));

    CoreConfigInput phone = in;
    phone.phoneHost = PhoneHost{QStringLiteral("192.168.43.1")};
    EXPECT_THROW(CoreConfigBuilder::buildCoreConfig(phone), UserError);

    // The same for a subscription of CDN outbounds alone.
    in.cdnInUse = false;
    in.subscription =
        Json::parse(R"({"outbounds": [{"type": "vless", "tag": "CDN-WS", "server": "c.example"}]})");
    const Json own = Json::parse(CoreConfigBuilder::buildCoreConfig(in).toStdString());
    EXPECT_EQ(own["outbounds"][1]["outbounds"], Json::array({"CDN-WS"}));
    EXPECT_EQ(own["outbounds"][2]["tag"], "cdn");
}

// The auxiliary core's own traffic is matched by its process name, which is the platform's.
TEST(CoreConfigBuilder, auxiliaryCoreProcessRuleUsesThePlatformsExecutableName) {
    for (const auto& [suffix, name] : {std::pair{"", "torvex-xray"}, std::pair{".exe", "torvex-xray.exe"}}) {
        CoreConfigInput in = baseInput();
        in.cdnInUse = true;
        in.executableSuffix = QString::fromLatin1(suffix);
        const Json doc = Json::parse(CoreConfigBuilder::buildCoreConfig(in).toStdString());
        const Json& rule = doc["route"]["rules"][3];
        EXPECT_EQ(rule["process_name"], Json::array({name})) << suffix;
        EXPECT_EQ(rule["outbound"], "direct");
    }
}

struct FailureCase {
    const char* name;
    const char* subscription;
    const char* routeMode;
    const char* text; // expected message, or nullptr for any decoding message
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class BuildFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BuildFailure, throwsUserError) {
    const FailureCase& c = GetParam();
    CoreConfigInput in = baseInput();
    in.subscription = Json::parse(c.subscription);
    in.routeMode = QString::fromUtf8(c.routeMode);
    try {
        CoreConfigBuilder::buildCoreConfig(in);
        FAIL() << "built a document";
    } catch (const UserError& error) {
        if (c.text)
            EXPECT_EQ(error.text(), QString::fromUtf8(c.text));
        else
            EXPECT_FALSE(error.text().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Subscriptions, BuildFailure,
    ::testing::Values(
        FailureCase{"emptyList", R"({"outbounds": []})", "smart", "В подписке нет серверов"},
        FailureCase{"onlyUnsupported",
                    R"({"outbounds": [{"type": "urltest", "tag": "a"}, {"type": "VLESS", "tag": "b"}]})",
                    "smart", "В подписке нет серверов"},
        FailureCase{"notAnObject", R"([{"type": "vless", "tag": "a"}])", "smart", nullptr},
        FailureCase{"noOutbounds", R"({"servers": []})", "smart", nullptr},
        FailureCase{"outboundsNotAList", R"({"outbounds": {"type": "vless", "tag": "a"}})", "smart", nullptr},
        FailureCase{"elementNotAnObject", R"({"outbounds": [{"type": "vless", "tag": "a"}, "b"]})", "smart",
                    nullptr},
        FailureCase{"keptTagNotAString", R"({"outbounds": [{"type": "vless", "tag": 7}]})", "smart", nullptr},
        FailureCase{"unknownRouteMode", R"({"outbounds": [{"type": "vless", "tag": "a"}]})", "Smart",
                    nullptr}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(CoreConfigBuilder, filterOutboundsKeepsSupportedElementsUnchangedAndInOrder) {
    const Json subscription = Json::parse(R"({"outbounds": [
        {"tag": "w", "type": "wireguard", "z": 1, "a": [1, 2]},
        {"type": "selector", "tag": "s"},
        {"type": 5, "tag": "n"},
        {"tag": "no-type"},
        {"type": "anytls", "tag": 9}]})");
    const std::vector<Json> kept = CoreConfigBuilder::filterOutbounds(subscription);
    ASSERT_EQ(kept.size(), 1u); // no "wireguard": the core no longer starts with that outbound
    EXPECT_EQ(kept[0].dump(), R"({"type":"anytls","tag":9})"); // the tag is checked where it is used
}

std::vector<std::string> outboundTags(const Json& document) {
    std::vector<std::string> tags;
    for (const Json& outbound : document["outbounds"])
        tags.push_back(outbound["tag"].get<std::string>());
    return tags;
}

// The core refuses to start on a repeated outbound tag, a "wireguard" outbound or a detour to
// nowhere or in a circle: such provider outbounds are left out and each is named once.
TEST(CoreConfigBuilder, outboundsTheCoreWouldRefuseAreLeftOutAndNamedOnce) {
    CoreConfigInput in = baseInput();
    in.cdnInUse = true;
    in.subscription = Json::parse(R"({"outbounds": [
        {"type": "vless", "tag": "NL-1", "server": "a.example"},
        {"type": "trojan", "tag": "NL-1", "server": "b.example"},
        {"type": "trojan", "tag": "NL-1", "server": "c.example"},
        {"type": "vless", "tag": "auto"}, {"type": "socks", "tag": "udp"}, {"type": "http", "tag": "direct"},
        {"type": "socks", "tag": "CDN", "server": "d.example"},
        {"type": "wireguard", "tag": "WG"},
        {"type": "vless", "tag": "Via-WG", "detour": "WG"},
        {"type": "vless", "tag": "Via-Via-WG", "detour": "Via-WG"},
        {"type": "vless", "tag": "Loop-A", "detour": "Loop-B"},
        {"type": "vless", "tag": "Loop-B", "detour": "Loop-A"},
        {"type": "vless", "tag": "Via-Proxy", "detour": "proxy"},
        {"type": "vless", "tag": "Via-NL", "detour": "NL-1"},
        {"type": "vless", "tag": "Via-Direct", "detour": "direct"},
        {"type": "vless", "tag": "Via-CDN", "detour": "CDN"}]})");
    QStringList dropped;
    const Json doc = Json::parse(CoreConfigBuilder::buildCoreConfig(in, &dropped).toStdString());

    EXPECT_EQ(outboundTags(doc), (std::vector<std::string>{"proxy", "auto", "cdn", "NL-1", "Via-NL",
                                                           "Via-Direct", "Via-CDN", "CDN", "direct"}));
    EXPECT_EQ(doc["outbounds"][3]["server"], "a.example"); // the first of a tag wins
    EXPECT_EQ(doc["outbounds"][7]["server"], "127.0.0.1"); // our own CDN outbound
    EXPECT_EQ(
        dropped,
        (QStringList{
            R"(dropped outbound "WG": the core no longer starts with wireguard outbounds)",
            R"(dropped outbound "NL-1": an earlier outbound has this tag)",
            R"(dropped outbound "auto": the tag is one of TORVEX's own)",
            R"(dropped outbound "udp": the tag is one of TORVEX's own)",
            R"(dropped outbound "direct": the tag is one of TORVEX's own)",
            R"(dropped outbound "CDN": the tag is one of TORVEX's own)",
            R"(dropped outbound "Via-WG": its detour "WG" leads to no outbound the core can start)",
            R"(dropped outbound "Via-Via-WG": its detour "Via-WG" leads to no outbound the core can start)",
            R"(dropped outbound "Loop-A": its detour "Loop-B" leads to no outbound the core can start)",
            R"(dropped outbound "Loop-B": its detour "Loop-A" leads to no outbound the core can start)",
            R"(dropped outbound "Via-Proxy": its detour "proxy" leads to no outbound the core can start)",
        }));

    // Without our CDN outbound a provider's "CDN" is an outbound like any other; the protocol list
    // holds what a document would.
    in.cdnInUse = false;
    const Json plain = Json::parse(CoreConfigBuilder::buildCoreConfig(in).toStdString());
    EXPECT_EQ(outboundTags(plain)[4], "CDN");
    EXPECT_EQ(plain["outbounds"][4]["server"], "d.example");
    QStringList listed;
    for (const ProtocolEntry& entry : CoreConfigBuilder::buildProtocolList(in.subscription, {}))
        listed << entry.tag;
    EXPECT_EQ(listed, (QStringList{"NL-1", "CDN", "Via-NL", "Via-Direct", "Via-CDN"}));

    // Nothing but refused outbounds is no server at all.
    in.subscription = Json::parse(
        R"({"outbounds": [{"type": "wireguard", "tag": "WG"}, {"type": "vless", "tag": "proxy"}]})");
    EXPECT_THROW(CoreConfigBuilder::buildCoreConfig(in), UserError);
}

// The core parses "ip_cidr" with Go's net/netip and refuses the whole document on one bad entry.
TEST(CoreConfigBuilder, forcedAddressesTheCoreCannotParseAreLeftOut) {
    const struct {
        const char* entry;
        bool kept;
    } cases[] = {
        {"192.0.2.0/24", true},        {"192.0.2.7", true},        {"0.0.0.0/0", true},
        {"2001:db8::/32", true},       {"::ffff:192.0.2.1", true}, {"::", true},
        {"1:2:3:4:5:6:7:8/128", true}, {"fe80::1", true},          {"", false},
        {"example.org", false},        {"300.1.1.1", false},       {"192.0.2.01", false},
        {"192.0.2/24", false},         {"192.0.2.0/33", false},    {"192.0.2.0/08", false},
        {"192.0.2.0/", false},         {"192.0.2.0/+8", false},    {"fe80::1%eth0", false},
        {"1:2:3:4:5:6:7::8", false},   {"12345::", false},         {"1:::2", false},
        {"2001:db8::/129", false},     {" 192.0.2.1", false},
    };
    Json ips = Json::array();
    std::vector<std::string> expected = {"198.51.100.7/32"};
    QStringList expectedDropped;
    for (const auto& c : cases) {
        ips.push_back(c.entry);
        if (c.kept)
            expected.push_back(c.entry);
        else
            expectedDropped << QStringLiteral(
                                   "dropped force_proxy_ips entry \"%1\": not an IP address or CIDR")
                                   .arg(QString::fromUtf8(c.entry));
        EXPECT_EQ(isAddressOrPrefix(QString::fromUtf8(c.entry)), c.kept) << c.entry;
    }
    ips.push_back("example.org"); // named once
    CoreConfigInput in = baseInput();
    in.bypassRules = BypassRules::fromJson(Json{{"force_proxy_ips", ips}});
    QStringList dropped;
    const Json doc = Json::parse(CoreConfigBuilder::buildCoreConfig(in, &dropped).toStdString());
    EXPECT_EQ(doc["route"]["rules"][5]["ip_cidr"], Json(expected));
    EXPECT_EQ(dropped, expectedDropped);
}

TEST(BypassRules, readsTheFourListsAndTreatsMissingKeysAsEmpty) {
    const BypassRules rules = BypassRules::fromJson(Json::parse(R"({
        "windows_direct_processes": ["a.exe"], "windows_game_processes": ["Game.exe", "b.exe"],
        "force_proxy_ips": [], "packages": [1, {"x": 2}]})"));
    EXPECT_EQ(rules.windowsDirectProcesses, QStringList{"a.exe"});
    EXPECT_EQ(rules.windowsGameProcesses, QStringList({"Game.exe", "b.exe"}));
    EXPECT_TRUE(rules.forceProxyDomains.isEmpty());
    EXPECT_TRUE(rules.forceProxyIps.isEmpty());
}

TEST(BypassRules, nonStringEntryOrNonListFails) {
    for (const char* doc : {
             R"({"windows_direct_processes": ["a.exe", 3]})",
             R"({"windows_game_processes": [null]})",
             R"({"force_proxy_domains": [["x"]]})",
             R"({"force_proxy_ips": [{"ip": "1.2.3.4"}]})",
             R"({"force_proxy_ips": "192.0.2.0/24"})",
             R"(["windows_direct_processes"])",
         }) {
        EXPECT_THROW(BypassRules::fromJson(Json::parse(doc)), UserError) << doc;
    }
}

TEST(DirectListFile, presentOnlyWhenCompleteAndLongEnough) {
    struct Case {
        const char* name;
        std::function<void(const QString& folder)> write; // nullptr: no file
        bool present;
    };
    const auto raw = [](const QByteArray& text) {
        return [text](const QString& folder) {
            QFile file(folder + "/direct.json");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
        };
    };
    const Case cases[] = {
        {"missing file", nullptr, false},
        {"99 domains", [](const QString& f) { writeDirectList(f, directDomains(99), "[]"); }, false},
        {"100 domains", [](const QString& f) { writeDirectList(f, directDomains(100), "[]"); }, true},
        {"no suffixes key", raw(R"({"domains": [")" + directDomains(100).join(R"(", ")").toUtf8() + R"("]})"),
         false},
        {"non-string suffix",
         [](const QString& f) { writeDirectList(f, directDomains(100), R"(["ru", 1])"); }, false},
        {"broken JSON", raw(R"({"domains": [)"), false},
        {"not an object", raw("[]"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        if (c.write)
            c.write(folder.path());
        const std::optional<DirectList> list = loadDirectList(folder.path());
        EXPECT_EQ(list.has_value(), c.present);
        if (list) {
            EXPECT_EQ(list->domains, directDomains(100));
            EXPECT_TRUE(list->suffixes.isEmpty());
        }
    }
}

TEST(ProtocolList, refreshKeepsDelaysByTagAndNotifies) {
    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    const std::unique_ptr<SettingsStore> settings =
        test::await(SettingsStore::load(platform.appDataDir(), &secrets));
    VpnController controller(*settings, platform, BuildConfig::defaults(), clock);
    int notifications = 0;
    controller.addListener([&] { ++notifications; });

    controller.mutableState().protocols = {
        {"NL-1", "vless", 120}, {"Gone", "trojan", 80}, {"FI-H2", "hysteria2", 0}, {"NL-1", "vless", 999}};
    refreshProtocolList(controller, Json::parse(R"({"outbounds": [
        {"type": "hysteria2", "tag": "FI-H2"}, {"type": "direct", "tag": "direct"},
        {"type": "trojan", "tag": "NL-1"}, {"type": "tuic", "tag": "New"}]})"));

    const QList<ProtocolEntry> expected = {
        {"FI-H2", "hysteria2", 0}, {"NL-1", "trojan", 120}, {"New", "tuic", 0}};
    EXPECT_EQ(controller.state().protocols, expected);
    EXPECT_EQ(notifications, 1);
}

} // namespace
