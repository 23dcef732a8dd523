/*
 * Turns a provider's subscription and the local settings into the JSON configuration the core
 * starts with, and into the protocol list for the controller's state. Both results pass through
 * startableOutbounds, which filters by type, drops clashing tags and follows detours, so the list
 * and the document judge provider outbounds by the same rules. buildCoreConfig then sorts the tags
 * into groups by prefix and writes the sections dns, inbounds, outbounds, route and experimental.
 * Sections refer to each other by tag, so a group or rule set may be named only under the
 * condition that also writes it. The core takes the first matching rule, which makes the order of
 * the rule lists part of their meaning.
 */
#include "core_config_builder.h"

#include "common/build_config.h"
#include "common/user_error.h"
#include "vpn_controller.h"

#include <QHash>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

using Json = nlohmann::ordered_json;

namespace {

// No "wireguard": sing-box 1.12 refuses to start on a wireguard outbound unless an environment switch is
// set, and 1.13 removed the type (its settings became an endpoint).
constexpr std::array<std::string_view, 12> kSupportedTypes = {
    "vless",       "vmess",     "trojan", "hysteria2", "hysteria", "tuic",
    "shadowsocks", "shadowtls", "anytls", "ssh",       "http",     "socks",
};

// Tags of the outbounds and groups this builder adds itself; the core refuses a document that
// repeats any outbound tag, so a provider outbound that takes one of them is dropped.
constexpr std::array<std::string_view, 9> kOwnTags = {"proxy", "auto",   "relay", "cdn",         "udp-fast",
                                                      "udp",   "direct", "phone", "phone-direct"};

// The built-in suffixes that stand in for a missing direct list.
constexpr std::array<std::string_view, 5> kRussianSuffixes = {"ru", "su", "xn--p1ai", "moscow", "tatar"};
// Each name is both the tag of a rule set and, with ".srs" added, its file in the rules folder.
constexpr std::array<std::string_view, 4> kRuleSets = {"geosite-category-ru", "geosite-category-gov-ru",
                                                       "geoip-ru", "geosite-ru-available-only-inside"};

const QString kNoServers = QStringLiteral("В подписке нет серверов");

// A missing or non-string type counts as unsupported and not as damage. Groups and "direct"
// outbounds that a subscription brings along are left out this way too, since their types are not
// in the list.
bool isSupportedType(const Json& outbound) {
    const auto type = outbound.find("type");
    if (type == outbound.end() || !type->is_string())
        return false;
    const auto& name = type->get_ref<const std::string&>();
    for (std::string_view supported : kSupportedTypes)
        if (name == supported)
            return true;
    return false;
}

// Picks the members of "udp-fast". "hysteria" is supported but not counted here, so it never joins
// that group.
bool isUdpType(const Json& outbound) {
    const auto type = outbound.find("type");
    if (type == outbound.end() || !type->is_string())
        return false;
    const auto& name = type->get_ref<const std::string&>();
    return name == "hysteria2" || name == "tuic";
}

// The tag of a kept outbound, which every group refers to by name.
const std::string& tagOf(const Json& outbound) {
    // The reference points into `outbound` and ends when that object is moved or changed. A
    // supported outbound without a string tag stops the whole build, since no group could name it.
    const auto tag = outbound.find("tag");
    if (tag == outbound.end() || !tag->is_string())
        throw UserError(QStringLiteral("Подписка повреждена: у сервера поле \"tag\" не является строкой"));
    return tag->get_ref<const std::string&>();
}

// Compares case: "cdn" is ours, while a provider's "CDN" passes here and is judged by the caller.
bool isOwnTag(const std::string& tag) {
    for (std::string_view own : kOwnTags)
        if (tag == own)
            return true;
    return false;
}

// Collects what the builder leaves out of the document, each text once.
class DropLog {
public:
    // A null list switches the log off, so callers can report without checking.
    explicit DropLog(QStringList* out) : m_out(out) {}
    void add(const QString& text) {
        if (m_out && !m_out->contains(text))
            m_out->append(text);
    }

private:
    QStringList* m_out;
};

QString inQuotes(const std::string& text) {
    return QLatin1Char('"') + QString::fromStdString(text) + QLatin1Char('"');
}

// The kept outbounds the core will start with: a provider outbound whose tag is one of ours (and
// "CDN" while our own CDN outbound is added) or repeats an earlier one is dropped, the first of a
// tag wins; then any outbound whose "detour" names an outbound no longer there, since the core
// refuses a detour to nowhere.
std::vector<Json> startableOutbounds(const Json& subscription, bool ownCdn, DropLog& log) {
    std::vector<Json> kept;
    // Gets a tag just when its outbound is kept, so the detour check below can use it as the set
    // of existing outbounds.
    std::unordered_set<std::string> seen;
    // This pass only reports: filterOutbounds leaves wireguard out without a word. It passes over
    // a damaged list quietly, because filterOutbounds throws for it right after.
    if (const auto list = subscription.find("outbounds"); list != subscription.end() && list->is_array())
        for (const Json& outbound : *list) {
            const auto type = outbound.is_object() ? outbound.find("type") : outbound.end();
            const auto tag = outbound.is_object() ? outbound.find("tag") : outbound.end();
            if (type != outbound.end() && *type == "wireguard" && tag != outbound.end() && tag->is_string())
                log.add(
                    QStringLiteral("dropped outbound %1: the core no longer starts with wireguard outbounds")
                        .arg(inQuotes(tag->get<std::string>())));
        }
    for (Json& outbound : CoreConfigBuilder::filterOutbounds(subscription)) {
        const std::string& tag = tagOf(outbound);
        if (isOwnTag(tag) || (ownCdn && tag == "CDN")) {
            log.add(QStringLiteral("dropped outbound %1: the tag is one of TORVEX's own").arg(inQuotes(tag)));
        } else if (!seen.insert(tag).second) {
            log.add(QStringLiteral("dropped outbound %1: an earlier outbound has this tag").arg(inQuotes(tag)));
        } else {
            // `tag` points into `outbound`, so the move has to be the last use of both.
            kept.push_back(std::move(outbound));
        }
    }
    // The core starts an outbound after its detour and refuses a detour to a missing outbound or
    // one that leads back to itself; our groups hold every provider outbound, so they lead back too.
    std::unordered_map<std::string, std::string> detourOf;
    for (const Json& outbound : kept) {
        const auto detour = outbound.find("detour");
        // An empty detour counts as none.
        if (detour != outbound.end() && detour->is_string() && !detour->get_ref<const std::string&>().empty())
            detourOf[tagOf(outbound)] = detour->get<std::string>();
    }
    // Walks the detours from one tag until they end or reach "direct" or our CDN outbound. With A
    // to B to C and no C, the walk from A stops at C and the walk from B does too, so both are
    // dropped. With A to B to A, it meets A again in `path` and both fail.
    auto startable = [&](const std::string& tag) {
        std::unordered_set<std::string> path;
        std::string at = tag;
        for (auto next = detourOf.find(at); next != detourOf.end(); next = detourOf.find(at)) {
            if (!path.insert(at).second)
                return false;
            at = next->second;
            if (at == "direct" || (ownCdn && at == "CDN"))
                return true;
            // `seen` holds provider tags alone, so a detour to one of our groups, such as "proxy",
            // ends here as well.
            if (!seen.contains(at) || path.contains(at))
                return false;
        }
        return true;
    };
    std::vector<Json> result;
    for (Json& outbound : kept) {
        const std::string& tag = tagOf(outbound);
        if (startable(tag)) {
            result.push_back(std::move(outbound));
            continue;
        }
        // at() cannot fail: a tag without a detour is startable and never gets here.
        log.add(QStringLiteral("dropped outbound %1: its detour %2 leads to no outbound the core can start")
                    .arg(inQuotes(tag), inQuotes(detourOf.at(tag))));
    }
    return result;
}

// C:\Data\rules becomes C:/Data/rules, so the parts added later can use "/" throughout.
std::string forwardSlashes(const QString& path) {
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return result.toStdString();
}

// Values in first-seen order, each once.
class OrderedSet {
public:
    void add(const QString& value) {
        std::string text = value.toStdString();
        // The set takes a copy, so `text` is still whole for the move into the list. Comparison is
        // exact: "A.exe" and "a.exe" are two values.
        if (m_seen.insert(text).second)
            m_items.push_back(std::move(text));
    }
    bool empty() const { return m_items.empty(); }
    Json toJson() const { return Json(m_items); }

private:
    std::vector<std::string> m_items;
    std::unordered_set<std::string> m_seen;
};

template <std::size_t N> Json stringArray(const std::array<std::string_view, N>& values) {
    Json result = Json::array();
    for (std::string_view value : values)
        result.push_back(std::string(value));
    return result;
}

Json stringArray(const QStringList& values) {
    Json result = Json::array();
    for (const QString& value : values)
        result.push_back(value.toStdString());
    return result;
}

Json stringArray(const std::vector<std::string>& values) {
    return Json(values);
}

// `members` must not be empty and must name outbounds of the same document. The callers check this
// for "relay", "cdn" and "udp-fast"; for "auto" the fallbacks in buildCoreConfig see to it.
Json urltestGroup(const std::string& tag, const std::vector<std::string>& members,
                  const std::string& probeUrl) {
    Json group = Json::object();
    group["type"] = "urltest";
    group["tag"] = tag;
    group["outbounds"] = stringArray(members);
    group["url"] = probeUrl;
    group["interval"] = "1m";
    group["tolerance"] = 100;
    group["idle_timeout"] = "30m";
    // A new best member takes new connections while open ones stay; the "proxy" and "udp"
    // selectors, where a switch is deliberate, set this to true.
    group["interrupt_exist_connections"] = false;
    return group;
}

// Reads input.phoneHost without a check, so it may be called in phone mode only. The two proxies
// built with it differ in tag and port.
Json phoneProxy(const std::string& tag, const CoreConfigInput& input, int port) {
    Json proxy = Json::object();
    proxy["type"] = "socks";
    proxy["tag"] = tag;
    proxy["server"] = input.phoneHost->address.toStdString();
    proxy["server_port"] = port;
    proxy["version"] = "5";
    proxy["username"] = input.lanCredentials.user.toStdString();
    proxy["password"] = input.lanCredentials.password.toStdString();
    return proxy;
}

// Makes a rule of one condition and one target: `targetKey` is "server" in the DNS rules and
// "outbound" in the route rules. A rule with more conditions or an action is written out by hand.
Json rule(const char* key, Json value, const char* targetKey, const std::string& target) {
    Json result = Json::object();
    result[key] = std::move(value);
    result[targetKey] = target;
    return result;
}

Json udpNetwork() {
    return Json::array({"udp"});
}

Json port443() {
    return Json::array({443});
}

// Writes the serializer's output straight into the QByteArray the caller gets, so a large
// configuration is neither regrown step by step nor copied once more at the end.
class ByteArrayOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    // Holds a reference, so the byte array must outlive the serializer that writes to it.
    explicit ByteArrayOutput(QByteArray& out) : m_out(out) {}
    void write_character(char c) override { m_out.append(c); }
    void write_characters(const char* s, std::size_t length) override { m_out.append(s, qsizetype(length)); }

private:
    QByteArray& m_out;
};

QByteArray dumpIndented(const Json& document, std::size_t outbounds) {
    QByteArray out;
    // About 220 bytes per outbound: its own object and its tag in two or three groups.
    out.reserve(qsizetype(16384 + 220 * outbounds));
    // This class belongs to the JSON library's internal namespace, so an upgrade of the library
    // can change it; check this call and ByteArrayOutput then.
    nlohmann::detail::serializer<Json> serializer(std::make_shared<ByteArrayOutput>(out), ' ');
    // Indented by two spaces, with non-ASCII text such as Cyrillic tags left as UTF-8. Text that
    // is not valid UTF-8 makes the dump throw.
    serializer.dump(document, true, false, 2);
    return out;
}

} // namespace

// Exact and case-sensitive. An unknown name gives nullopt instead of a default, and
// buildCoreConfig turns that into an error for the user.
std::optional<RouteMode> routeModeFromName(const QString& name) {
    if (name == QLatin1String("smart"))
        return RouteMode::Smart;
    if (name == QLatin1String("global"))
        return RouteMode::Global;
    return std::nullopt;
}

namespace {

// ASCII digits only; QChar::isDigit would also accept the digits of other scripts, which
// parseDecimal could not convert.
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// A decimal number without a sign or a leading zero, at most `max`.
bool parseDecimal(QStringView text, int max, int* value = nullptr) {
    // The limit of three characters keeps `result` below 1000, so it cannot overflow. "0" passes;
    // "00", "01" and an empty field do not.
    if (text.isEmpty() || text.size() > 3 || (text.size() > 1 && text[0] == QLatin1Char('0')))
        return false;
    int result = 0;
    for (QChar c : text) {
        if (!isDigit(c))
            return false;
        result = result * 10 + (c.unicode() - '0');
    }
    if (result > max)
        return false;
    // Written on success only; a failed parse leaves the caller's variable as it was.
    if (value)
        *value = result;
    return true;
}

// Exactly four fields: "1.2.3" fails on the count, and "1..2.3" fails on its empty field.
bool parseIpv4(QStringView text) {
    const auto fields = text.split(QLatin1Char('.'));
    if (fields.size() != 4)
        return false;
    for (QStringView field : fields)
        if (!parseDecimal(field, 255))
            return false;
    return true;
}

// Hex groups of one to four digits, one "::" at most, an IPv4 tail in place of the last two groups.
bool parseIpv6(QStringView text) {
    // `groups` counts the 16-bit groups read so far, and each round of the loop starts at the
    // first character of a group. For "fe80::1" the first round reads "fe80" and skips "::", the
    // second reads "1"; two groups with an ellipsis pass.
    int groups = 0;
    bool ellipsis = false;
    qsizetype i = 0;
    // A leading "::" has no group before it, which the loop would refuse as an empty one, so it is
    // taken off here.
    if (text.startsWith(QLatin1String("::"))) {
        ellipsis = true;
        i = 2;
        if (i == text.size())
            return true;
    }
    while (i < text.size()) {
        qsizetype end = i;
        // Reads up to five digits, one more than allowed, so that a group that is too long shows
        // up in the length check below.
        while (end < text.size() && end - i < 5 &&
               QStringLiteral("0123456789abcdefABCDEF").contains(text[end]))
            ++end;
        if (end < text.size() && text[end] == QLatin1Char('.')) {
            if (groups > 6 || !parseIpv4(text.mid(i)))
                return false;
            groups += 2;
            i = text.size();
            break;
        }
        // Catches a group without digits, as in ":1" or "1:::2", and one of five digits.
        if (end == i || end - i > 4)
            return false;
        ++groups;
        i = end;
        if (i == text.size())
            break;
        // A group may be followed only by a colon, and a single colon may not end the text: "1:"
        // fails here, while "1::" goes on.
        if (text[i] != QLatin1Char(':') || i + 1 == text.size())
            return false;
        ++i;
        if (text[i] == QLatin1Char(':')) {
            if (ellipsis)
                return false;
            ellipsis = true;
            ++i;
            // The text ends with "::", as in "fe80::", so no further group is expected.
            if (i == text.size())
                break;
        }
        if (groups > 8)
            return false;
    }
    // "::" must stand for at least one group, so seven written groups are the most beside it;
    // without it all eight must be there.
    return ellipsis ? groups < 8 : groups == 8;
}

} // namespace

bool isAddressOrPrefix(const QString& text) {
    QStringView address = text;
    const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        address = address.left(slash);
    bool v4 = false;
    // The colon is looked for first, because an IPv6 address with an IPv4 tail contains dots too.
    if (address.contains(QLatin1Char(':')))
        v4 = false;
    else if (address.contains(QLatin1Char('.')))
        v4 = true;
    else
        return false;
    if (!(v4 ? parseIpv4(address) : parseIpv6(address)))
        return false; // also a zone ("%eth0"), which routes nothing here
    return slash < 0 || parseDecimal(QStringView(text).mid(slash + 1), v4 ? 32 : 128);
}

void CoreConfigInput::takeBuildConfig(const BuildConfig& config) {
    providerDomain = config.providerDomain;
    builtinProxyCidr = config.builtinProxyCidr;
    probeUrl = config.probeUrl;
    remoteDnsServer = config.remoteDnsServer;
}

// Copies the outbounds of supported types in their order. Damage throws, while an unsupported type
// is left out silently; a list with nothing usable gives an empty result, which the caller has to
// handle.
std::vector<Json> CoreConfigBuilder::filterOutbounds(const Json& subscription) {
    const Json* outbounds = nullptr;
    if (subscription.is_object()) {
        const auto found = subscription.find("outbounds");
        if (found != subscription.end())
            outbounds = &*found;
    }
    if (!outbounds || !outbounds->is_array())
        throw UserError(QStringLiteral("Подписка повреждена: \"outbounds\" не является списком"));

    std::vector<Json> kept;
    // An index loop, because the error text gives the element's position, counted from one.
    for (std::size_t i = 0; i < outbounds->size(); ++i) {
        const Json& outbound = (*outbounds)[i];
        if (!outbound.is_object())
            throw UserError(
                QStringLiteral("Подписка повреждена: элемент %1 списка \"outbounds\" не является объектом")
                    .arg(i + 1));
        if (isSupportedType(outbound))
            kept.push_back(outbound);
    }
    return kept;
}

QByteArray CoreConfigBuilder::buildCoreConfig(const CoreConfigInput& input, QStringList* dropped) {
    const bool phone = input.phoneHost.has_value();
    DropLog drops(dropped);

    // The second argument must match the condition of the block below: it drops a provider's "CDN"
    // exactly when ours is about to be added, so that the tag does not appear twice.
    std::vector<Json> out = startableOutbounds(input.subscription, input.cdnInUse && !phone, drops);
    if (input.cdnInUse && !phone) {
        Json cdn = Json::object();
        cdn["type"] = "socks";
        cdn["tag"] = "CDN";
        cdn["server"] = "127.0.0.1";
        cdn["server_port"] = 46807;
        cdn["version"] = "5";
        // Added before the check for an empty list, so a run with no usable provider outbound can
        // still start on this one.
        out.push_back(std::move(cdn));
    }
    if (out.empty())
        throw UserError(kNoServers);

    std::vector<std::string> tags, relay, cdns, autoTags, udp;
    std::unordered_set<std::string> udpTags;
    tags.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The prefix decides the group and case counts: "Relay-1" goes to relay, "CDN" to cdns,
        // and "NL" or "relay-1" to autoTags.
        const std::string& tag = tagOf(out[i]);
        tags.push_back(tag);
        if (tag.starts_with("Relay"))
            relay.push_back(tag);
        else if (tag.starts_with("CDN"))
            cdns.push_back(tag);
        else
            autoTags.push_back(tag);
        if (isUdpType(out[i]))
            udpTags.insert(tag);
    }
    // "auto" is the default of "proxy" and must have members. Relays step in first, then the CDN
    // outbounds; as `out` is not empty, one of the three lists has an entry.
    if (autoTags.empty())
        autoTags = relay;
    // The core refuses a urltest group without members; with only CDN outbounds they serve "auto".
    if (autoTags.empty())
        autoTags = cdns;
    // Taken from autoTags and not from all tags: a hysteria2 outbound named "Relay-1" joins
    // "udp-fast" only when the relays serve as "auto".
    for (const std::string& tag : autoTags)
        if (udpTags.contains(tag))
            udp.push_back(tag);

    const std::optional<RouteMode> mode = routeModeFromName(input.routeMode);
    if (!mode)
        throw UserError(QStringLiteral("Неизвестный режим маршрутизации \"%1\"").arg(input.routeMode));
    const bool smart = *mode == RouteMode::Smart;
    // Without a direct list, smart mode uses the built-in suffixes together with
    // "geosite-category-ru"; a loaded list replaces both, in the DNS rules and in the route rules.
    const std::optional<DirectList> directList = smart ? loadDirectList(input.rulesFolder) : std::nullopt;
    // In phone mode the traffic chosen for direct routing leaves through the phone's second proxy.
    // The rules for private addresses and for the auxiliary core name "direct" themselves and stay
    // on this machine.
    const std::string direct = phone ? "phone-direct" : "direct";

    const std::string rules = forwardSlashes(input.rulesFolder);
    const std::string core = forwardSlashes(input.coreFolder);

    OrderedSet forcedDomains;
    forcedDomains.add(input.providerDomain);
    for (const QString& domain : input.bypassRules.forceProxyDomains)
        forcedDomains.add(domain);
    OrderedSet forcedCidrs;
    // One entry the core cannot parse fails the whole start, so such entries are left out.
    auto addCidr = [&](const QString& cidr) {
        if (isAddressOrPrefix(cidr))
            forcedCidrs.add(cidr);
        else
            drops.add(
                QStringLiteral("dropped force_proxy_ips entry \"%1\": not an IP address or CIDR").arg(cidr));
    };
    // The built-in value passes the same check, so a malformed one is logged and left out instead
    // of stopping the start.
    addCidr(input.builtinProxyCidr);
    for (const QString& cidr : input.bypassRules.forceProxyIps)
        addCidr(cidr);
    // The core compares process names as given; the lower-case form catches differently cased images.
    OrderedSet directProcesses;
    for (const QString& process : input.bypassRules.windowsDirectProcesses) {
        directProcesses.add(process);
        directProcesses.add(process.toLower());
    }

    Json document = Json::object();

    Json log = Json::object();
    log["level"] = "warn";
    log["timestamp"] = true;
    log["output"] = core + "/core.log";
    document["log"] = std::move(log);

    // ---- dns ----
    {
        Json dns = Json::object();
        Json servers = Json::array();
        Json remote = Json::object();
        remote["type"] = "https";
        remote["tag"] = "dns-remote";
        remote["server"] = input.remoteDnsServer.toStdString();
        // Lookups at this server travel through the tunnel.
        remote["detour"] = "proxy";
        servers.push_back(std::move(remote));
        Json local = Json::object();
        local["type"] = "local";
        local["tag"] = "dns-direct";
        servers.push_back(std::move(local));
        dns["servers"] = std::move(servers);

        // The forced domains come first, so they win over the direct rules: with "example.ru"
        // forced, its lookup goes to dns-remote although the suffix "ru" goes to dns-direct. The
        // route rules keep the same precedence, so that a name is looked up on the side its
        // traffic takes.
        Json dnsRules = Json::array();
        if (!forcedDomains.empty())
            dnsRules.push_back(rule("domain_suffix", forcedDomains.toJson(), "server", "dns-remote"));
        if (!directProcesses.empty())
            dnsRules.push_back(rule("process_name", directProcesses.toJson(), "server", "dns-direct"));
        if (smart) {
            if (directList) {
                dnsRules.push_back(rule("domain", stringArray(directList->domains), "server", "dns-direct"));
                dnsRules.push_back(
                    rule("domain_suffix", stringArray(directList->suffixes), "server", "dns-direct"));
            } else {
                dnsRules.push_back(
                    rule("domain_suffix", stringArray(kRussianSuffixes), "server", "dns-direct"));
            }
            // "geoip-ru" is missing here, unlike in the route rules: it matches addresses, which
            // are not known before the lookup.
            Json sets = Json::array();
            if (!directList)
                sets.push_back("geosite-category-ru");
            sets.push_back("geosite-category-gov-ru");
            sets.push_back("geosite-ru-available-only-inside");
            dnsRules.push_back(rule("rule_set", std::move(sets), "server", "dns-direct"));
        }
        dns["rules"] = std::move(dnsRules);
        dns["final"] = "dns-remote";
        dns["strategy"] = "ipv4_only";
        document["dns"] = std::move(dns);
    }

    // ---- inbounds ----
    {
        Json inbounds = Json::array();
        Json tun = Json::object();
        tun["type"] = "tun";
        tun["tag"] = "tun-in";
        tun["interface_name"] = "TORVEX";
        tun["address"] = Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"});
        tun["mtu"] = 9000;
        tun["auto_route"] = true;
        tun["strict_route"] = true;
        tun["stack"] = "mixed";
        inbounds.push_back(std::move(tun));
        // A local proxy entrance beside the tunnel; bound to loopback, it takes connections from
        // this machine alone.
        Json local = Json::object();
        local["type"] = "mixed";
        local["tag"] = "local-in";
        local["listen"] = "127.0.0.1";
        local["listen_port"] = input.proxyPort;
        inbounds.push_back(std::move(local));
        document["inbounds"] = std::move(inbounds);
    }

    // ---- outbounds ----
    {
        Json outbounds = Json::array();
        if (phone) {
            // A selector with a single member, kept because the DNS server, the route rules and
            // the final route name "proxy" in either mode.
            Json proxy = Json::object();
            proxy["type"] = "selector";
            proxy["tag"] = "proxy";
            proxy["outbounds"] = Json::array({"phone"});
            proxy["default"] = "phone";
            outbounds.push_back(std::move(proxy));
            outbounds.push_back(phoneProxy("phone", input, 46880));
            outbounds.push_back(phoneProxy("phone-direct", input, 46881));
        } else {
            // The choices offered by "proxy": the groups, then each outbound by itself. "relay"
            // and "cdn" appear under the same conditions that write these groups below; a name
            // without its outbound would break the document.
            std::vector<std::string> outer;
            outer.reserve(tags.size() + 3);
            outer.push_back("auto");
            if (!relay.empty())
                outer.push_back("relay");
            if (!cdns.empty())
                outer.push_back("cdn");
            outer.insert(outer.end(), tags.begin(), tags.end());

            Json proxy = Json::object();
            proxy["type"] = "selector";
            proxy["tag"] = "proxy";
            proxy["outbounds"] = stringArray(outer);
            proxy["default"] = "auto";
            // Open connections are cut on a switch, so that traffic moves to the new member
            // instead of staying on the old one.
            proxy["interrupt_exist_connections"] = true;
            outbounds.push_back(std::move(proxy));

            const std::string probeUrl = input.probeUrl.toStdString();
            outbounds.push_back(urltestGroup("auto", autoTags, probeUrl));
            if (!relay.empty())
                outbounds.push_back(urltestGroup("relay", relay, probeUrl));
            if (!cdns.empty())
                outbounds.push_back(urltestGroup("cdn", cdns, probeUrl));
            // Both UDP groups exist only with members for them; the route rule that names "udp"
            // repeats this condition and has to change with it.
            if (!udp.empty()) {
                outbounds.push_back(urltestGroup("udp-fast", udp, probeUrl));
                Json udpSelector = Json::object();
                udpSelector["type"] = "selector";
                udpSelector["tag"] = "udp";
                // "proxy" is the way out when UDP should follow the ordinary choice.
                udpSelector["outbounds"] = Json::array({"udp-fast", "proxy"});
                udpSelector["default"] = "udp-fast";
                udpSelector["interrupt_exist_connections"] = true;
                outbounds.push_back(std::move(udpSelector));
            }
            // The outbounds are moved out here, so nothing below may read them; `tags` holds
            // copies of their names and stays usable.
            for (Json& outbound : out)
                outbounds.push_back(std::move(outbound));
        }
        // Written in both modes, since the private-address rule names it in both.
        Json directOutbound = Json::object();
        directOutbound["type"] = "direct";
        directOutbound["tag"] = "direct";
        outbounds.push_back(std::move(directOutbound));
        document["outbounds"] = std::move(outbounds);
    }

    // ---- route ----
    {
        Json route = Json::object();
        Json routeRules = Json::array();
        // Sniffing comes first: it finds the protocol and the domain of a connection, which the
        // DNS rule and the domain rules below need.
        routeRules.push_back(Json::object({{"action", "sniff"}}));
        Json hijack = Json::object();
        hijack["protocol"] = "dns";
        hijack["action"] = "hijack-dns";
        routeRules.push_back(std::move(hijack));
        // Ahead of the forced and smart rules, so the local network stays reachable without the
        // tunnel in every mode.
        routeRules.push_back(rule("ip_is_private", true, "outbound", "direct"));
        // The auxiliary core's own connections must not loop back into the tunnel.
        if (input.cdnInUse)
            routeRules.push_back(
                rule("process_name",
                     Json::array({(QStringLiteral("torvex-xray") + input.executableSuffix).toStdString()}),
                     "outbound", "direct"));
        if (!forcedDomains.empty()) {
            // No QUIC to the forced domains: they then fall back to TCP, which the tunnel carries.
            Json reject = Json::object();
            // Domain, network and port must match together, so other UDP to these domains still
            // goes to "proxy". The rejection has to precede the proxy rule, which would otherwise
            // take UDP 443 first.
            reject["domain_suffix"] = forcedDomains.toJson();
            reject["network"] = udpNetwork();
            reject["port"] = port443();
            reject["action"] = "reject";
            routeRules.push_back(std::move(reject));
            routeRules.push_back(rule("domain_suffix", forcedDomains.toJson(), "outbound", "proxy"));
        }
        if (!forcedCidrs.empty())
            routeRules.push_back(rule("ip_cidr", forcedCidrs.toJson(), "outbound", "proxy"));
        // Before the general QUIC rejection, so these programs may keep using QUIC; the same holds
        // for the smart rules that follow.
        if (!directProcesses.empty())
            routeRules.push_back(rule("process_name", directProcesses.toJson(), "outbound", direct));
        if (smart) {
            if (directList) {
                routeRules.push_back(rule("domain", stringArray(directList->domains), "outbound", direct));
                routeRules.push_back(
                    rule("domain_suffix", stringArray(directList->suffixes), "outbound", direct));
            } else {
                routeRules.push_back(
                    rule("domain_suffix", stringArray(kRussianSuffixes), "outbound", direct));
            }
            Json sets = Json::array();
            for (std::string_view name : kRuleSets)
                if (directList == std::nullopt || name != "geosite-category-ru")
                    sets.push_back(std::string(name));
            routeRules.push_back(rule("rule_set", std::move(sets), "outbound", direct));
        }
        // What is left here is bound for the tunnel. Rejecting UDP 443 makes browsers fall back to
        // TCP, and it must stand before the "udp" rule, which would otherwise carry it.
        Json rejectQuic = Json::object();
        rejectQuic["network"] = udpNetwork();
        rejectQuic["port"] = port443();
        rejectQuic["action"] = "reject";
        routeRules.push_back(std::move(rejectQuic));
        // Phone mode writes no "udp" selector, so a rule naming it would point nowhere.
        if (!udp.empty() && !phone)
            routeRules.push_back(rule("network", udpNetwork(), "outbound", "udp"));
        route["rules"] = std::move(routeRules);

        Json ruleSets = Json::array();
        if (smart) {
            // Declares all four sets, even when a direct list leaves "geosite-category-ru" out of
            // the rules, so each .srs file belongs in the rules folder in smart mode. In global
            // mode the list is empty and no rule names a set.
            for (std::string_view name : kRuleSets) {
                Json set = Json::object();
                set["type"] = "local";
                set["tag"] = std::string(name);
                set["format"] = "binary";
                set["path"] = rules + "/" + std::string(name) + ".srs";
                ruleSets.push_back(std::move(set));
            }
        }
        route["rule_set"] = std::move(ruleSets);
        route["final"] = "proxy";
        route["auto_detect_interface"] = true;
        // Server names in outbounds are resolved outside the tunnel. dns-remote could not do this:
        // it goes through "proxy", which needs the server's address first.
        route["default_domain_resolver"] = "dns-direct";
        document["route"] = std::move(route);
    }

    {
        Json experimental = Json::object();
        Json cacheFile = Json::object();
        cacheFile["enabled"] = true;
        cacheFile["path"] = core + "/cache.db";
        experimental["cache_file"] = std::move(cacheFile);
        Json clashApi = Json::object();
        // The port must equal ControlApiClient::kDefaultPort, and the secret must be the one that
        // client sends, or the running core cannot be controlled.
        clashApi["external_controller"] = "127.0.0.1:19190";
        clashApi["secret"] = input.secret.toStdString();
        experimental["clash_api"] = std::move(clashApi);
        document["experimental"] = std::move(experimental);
    }

    return dumpIndented(document, tags.size());
}

// Rebuilds the list in the order of the subscription and carries measured delays over by tag. If
// "NL" had 80 before, it keeps 80; a new tag starts at 0, and a tag that is gone takes its delay
// with it. Throws UserError for a damaged subscription.
QList<ProtocolEntry> CoreConfigBuilder::buildProtocolList(const Json& subscription,
                                                          const QList<ProtocolEntry>& previous) {
    QHash<QString, int> delays;
    for (const ProtocolEntry& entry : previous)
        if (!delays.contains(entry.tag))
            delays.insert(entry.tag, entry.delay);
    // The same outbounds that a document gets; our own CDN outbound is not a protocol of the list.
    DropLog quiet(nullptr);
    const std::vector<Json> kept = startableOutbounds(subscription, false, quiet);
    QList<ProtocolEntry> entries;
    entries.reserve(qsizetype(kept.size()));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const QString tag = QString::fromStdString(tagOf(kept[i]));
        // at() and get cannot fail here: an outbound without a string type did not pass the
        // filter.
        const QString type = QString::fromStdString(kept[i].at("type").get<std::string>());
        entries.append(ProtocolEntry{tag, type, delays.value(tag, 0)});
    }
    return entries;
}

// The new list is complete before the state is touched, for two reasons: the old list supplies the
// delays, and if a damaged subscription throws, the old list stays and no one is notified.
void refreshProtocolList(VpnController& controller, const Json& subscription) {
    QList<ProtocolEntry> entries =
        CoreConfigBuilder::buildProtocolList(subscription, controller.state().protocols);
    controller.mutableState().protocols = std::move(entries);
    controller.notify();
}
