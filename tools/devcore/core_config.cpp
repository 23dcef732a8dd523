/*
 * Turns the JSON text of a core configuration into a CoreConfig, or throws at the first problem
 * found. parseCoreConfig drives the work section by section, in an order where names are declared
 * before they are looked up: outbounds, then rule sets, route rules, DNS and the experimental
 * options. The small typed getters give each section the same treatment of absent, null and
 * wrongly typed values. Faults in the shape or content of the document raise ConfigError; after
 * that, initializeOutbound and checkDependencies raise StartError for a well-formed configuration
 * that could not be started.
 */
#include "core_config.h"

#include "cache_file.h"
#include "strict_options.h"

#include <QFile>
#include <QSet>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#if DEVCORE_HAVE_SRS
#include "srs_codec.h"
#endif

using nlohmann::json;

namespace {

// parseOutbound accepts a type found in this list or the next and refuses the rest. Membership
// here is also what isSimulated() reports, so a type moved between the lists changes that answer.
const QStringList kSimulatedTypes = {"vless",       "vmess",     "trojan",    "hysteria2", "hysteria", "tuic",
                                     "shadowsocks", "shadowtls", "wireguard", "anytls",    "ssh"};
const QStringList kRealOutboundTypes = {"direct", "block", "socks", "http", "selector", "urltest"};

// Being [[noreturn]], it lets callers use a value right after its check without an else branch.
// `where` is the path inside the document: "log.level" and "unknown level: x" become "log.level:
// unknown level: x". An empty `where` drops the prefix and the colon.
[[noreturn]] void fail(const QString& where, const QString& what) {
    throw ConfigError(where.isEmpty() ? what : where + QStringLiteral(": ") + what);
}

QString str(const std::string& s) {
    return QString::fromStdString(s);
}

// Looks at names only, so an unknown field is refused even when its value is null. The argument
// must be a JSON object, because key() throws on array iterators; callers test is_object() first
// where the document could hold something else.
void checkFields(const json& object, const QString& where, const std::set<std::string>& known) {
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!known.count(it.key()))
            fail(where, QStringLiteral("unknown field \"%1\"").arg(str(it.key())));
}

// Treats an explicit null like a missing field, which is how the getters below come to apply their
// fallback in both cases. On a value that is not an object, find() gives end() and the result is
// nullptr too. The pointer refers into `object` and is good only while that value lives unchanged.
const json* field(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// The fallback stands in for a missing or null field only; an explicit "" is returned as it is.
// Numbers and booleans are refused, not converted, so a version written as 5 without quotes is an
// error.
QString getString(const json& object, const char* name, const QString& where, const QString& fallback = {}) {
    const json* value = field(object, name);
    if (!value)
        return fallback;
    if (!value->is_string())
        fail(where + QLatin1Char('.') + QLatin1String(name), QStringLiteral("expected a string"));
    return str(value->get<std::string>());
}

// Accepts JSON integers only: 443 passes, while 443.0 and "443" are refused.
int getInt(const json& object, const char* name, const QString& where, int fallback = 0) {
    const json* value = field(object, name);
    if (!value)
        return fallback;
    if (!value->is_number_integer())
        fail(where + QLatin1Char('.') + QLatin1String(name), QStringLiteral("expected an integer"));
    return value->get<int>();
}

bool getBool(const json& object, const char* name, const QString& where, bool fallback = false) {
    const json* value = field(object, name);
    if (!value)
        return fallback;
    if (!value->is_boolean())
        fail(where + QLatin1Char('.') + QLatin1String(name), QStringLiteral("expected a boolean"));
    return value->get<bool>();
}

// A string or a list of strings, as the core accepts for most rule items.
QStringList getList(const json& object, const char* name, const QString& where) {
    const json* value = field(object, name);
    if (!value)
        return {};
    const QString here = where + QLatin1Char('.') + QLatin1String(name);
    if (value->is_string())
        return {str(value->get<std::string>())};
    if (!value->is_array())
        fail(here, QStringLiteral("expected a string or a list of strings"));
    QStringList out;
    for (const json& item : *value) {
        // One wrong element, null included, refuses the whole list, so no partial list is ever
        // returned.
        if (!item.is_string())
            fail(here, QStringLiteral("expected a string or a list of strings"));
        out << str(item.get<std::string>());
    }
    return out;
}

QList<int> getIntList(const json& object, const char* name, const QString& where) {
    const json* value = field(object, name);
    if (!value)
        return {};
    const QString here = where + QLatin1Char('.') + QLatin1String(name);
    QList<int> out;
    // A lone number is wrapped into a one-element array so that a single loop checks both shapes:
    // 443 is handled as [443].
    const json list = value->is_array() ? *value : json::array({*value});
    for (const json& item : list) {
        if (!item.is_number_integer())
            fail(here, QStringLiteral("expected an integer or a list of integers"));
        out << item.get<int>();
    }
    return out;
}

// Takes the list by value, so changing the items leaves the caller's list as it was.
QStringList lower(QStringList list) {
    for (QString& item : list)
        item = item.toLower();
    return list;
}

// Builds the address part of a rule for route rules, DNS rules and all three kinds of rule set, so
// each gets the same checks. Names, suffixes and keywords are stored in lower case; regex patterns
// keep their case, since lowering one could change its meaning (\S and \s differ). Patterns are
// compiled here, so a bad one stops the load instead of surfacing during matching.
AddressMatcher makeMatcher(const QStringList& domain, const QStringList& suffix, const QStringList& keyword,
                           const QStringList& regex, const QStringList& cidr, const QString& where) {
    AddressMatcher matcher;
    matcher.domain = lower(domain);
    matcher.domainSuffix = lower(suffix);
    matcher.domainKeyword = lower(keyword);
    for (const QString& pattern : regex) {
        QRegularExpression expression(pattern);
        if (!expression.isValid())
            fail(where,
                 QStringLiteral("invalid domain_regex \"%1\": %2").arg(pattern, expression.errorString()));
        matcher.domainRegex << expression;
    }
    for (const QString& text : cidr) {
        // route/rule/rule_item_cidr.go, NewIPCIDRItem: netip.ParsePrefix, else netip.ParseAddr.
        auto subnet = QHostAddress::parseSubnet(text.section(QLatin1Char('%'), 0, 0));
        if (!isGoAddressOrPrefix(text) || subnet.first.isNull())
            fail(where, QStringLiteral("parse ip_cidr: invalid ip_cidr \"%1\"").arg(text));
        matcher.ipCidr << subnet;
    }
    return matcher;
}

// Condition fields the core understands but this stand-in cannot observe; a rule with one never matches.
const std::set<std::string> kUnobservable = {"process_name",
                                             "process_path",
                                             "process_path_regex",
                                             "package_name",
                                             "protocol",
                                             "client",
                                             "auth_user",
                                             "user",
                                             "user_id",
                                             "clash_mode",
                                             "source_ip_cidr",
                                             "source_ip_is_private",
                                             "source_port",
                                             "source_port_range",
                                             "network_type",
                                             "network_is_expensive",
                                             "network_is_constrained",
                                             "wifi_ssid",
                                             "wifi_bssid",
                                             "ip_version",
                                             "query_type",
                                             "rule_set_ip_cidr_match_source",
                                             "rule_set_ip_cidr_accept_empty",
                                             "ip_accept_any"};

// Names that parseRule lets through its field check without reading their values. "network_type"
// is also in kUnobservable, so setting it marks the rule unsupported as well.
const std::set<std::string> kActionOptions = {"override_address",
                                              "override_port",
                                              "network_strategy",
                                              "network_type",
                                              "fallback_network_type",
                                              "fallback_delay",
                                              "udp_disable_domain_unmapping",
                                              "udp_connect",
                                              "udp_timeout",
                                              "tls_fragment",
                                              "tls_fragment_fallback_delay",
                                              "tls_record_fragment",
                                              "method",
                                              "no_drop",
                                              "sniffer",
                                              "timeout",
                                              "strategy",
                                              "disable_cache",
                                              "rewrite_ttl",
                                              "client_subnet"};

// Parses route and DNS rules alike. `dns` picks the target field ("server" or "outbound") and the
// permitted actions, and the target lands in `out.outbound` either way. Rule-set names are
// resolved here, so `ruleSets` must be complete beforehand. Whether the target itself exists is
// left to the caller, which knows the declared outbounds or DNS servers.
RouteRule parseRule(const json& rule, const QString& where, bool dns,
                    const std::map<QString, std::shared_ptr<const RuleSetData>>& ruleSets) {
    if (!rule.is_object())
        fail(where, QStringLiteral("expected an object"));
    // A missing type counts as "default"; "logical" and everything else is refused.
    if (getString(rule, "type", where, QStringLiteral("default")) != QLatin1String("default"))
        fail(where, QStringLiteral("logical rules are not supported by this core"));
    std::set<std::string> known = {"type",          "inbound",        "network",      "domain",
                                   "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr",
                                   "ip_is_private", "port",           "port_range",   "rule_set",
                                   "invert",        "action",         "outbound"};
    known.insert(kUnobservable.begin(), kUnobservable.end());
    known.insert(kActionOptions.begin(), kActionOptions.end());
    if (dns)
        known.insert("server");
    checkFields(rule, where, known);

    RouteRule out;
    out.address = makeMatcher(getList(rule, "domain", where), getList(rule, "domain_suffix", where),
                              getList(rule, "domain_keyword", where), getList(rule, "domain_regex", where),
                              getList(rule, "ip_cidr", where), where);
    out.ipIsPrivate = getBool(rule, "ip_is_private", where);
    out.inbound = getList(rule, "inbound", where);
    out.network = getList(rule, "network", where);
    // Single ports are stored as ranges of one, 443 as (443, 443), so ports and port ranges share
    // one list and one shape.
    for (int port : getIntList(rule, "port", where))
        out.ports << qMakePair(port, port);
    // Either end may be left open: "1000:2000" gives (1000, 2000), ":3000" gives (0, 3000) and
    // "4000:" gives (4000, 65535).
    for (const QString& range : getList(rule, "port_range", where)) {
        const QStringList parts = range.split(QLatin1Char(':'));
        // Both flags start out false when the text does not split in two. For "80" the second part
        // is empty, so toInt never runs for it, ok2 stays false and the range is refused.
        bool ok1 = parts.size() == 2, ok2 = ok1;
        const int low = parts.value(0).isEmpty() ? 0 : parts.value(0).toInt(&ok1);
        const int high = parts.value(1).isEmpty() ? 65535 : parts.value(1).toInt(&ok2);
        if (!ok1 || !ok2)
            fail(where, QStringLiteral("invalid port_range \"%1\"").arg(range));
        out.ports << qMakePair(low, high);
    }
    for (const QString& name : getList(rule, "rule_set", where)) {
        auto it = ruleSets.find(name);
        if (it == ruleSets.end())
            fail(where, QStringLiteral("rule-set not found: %1").arg(name));
        // The rule shares ownership of the set. Rules that name the same set use one copy, and it
        // outlives the map, which is a local of parseCoreConfig.
        out.ruleSets.push_back(it->second);
    }
    // Presence alone decides: "source_ip_is_private": false marks the rule too, while a null value
    // does not.
    for (const auto& name : kUnobservable)
        if (field(rule, name.c_str()))
            out.unsupported = true;
    out.invert = getBool(rule, "invert", where);

    const QString target = dns ? QStringLiteral("server") : QStringLiteral("outbound");
    out.action = getString(rule, "action", where, QStringLiteral("route"));
    static const QStringList routeActions = {"route",      "route-options", "reject",
                                             "hijack-dns", "sniff",         "resolve"};
    static const QStringList dnsActions = {"route", "route-options", "reject", "predefined"};
    // The two lists differ in what they allow: "hijack-dns", "sniff" and "resolve" are for route
    // rules, "predefined" is for DNS rules.
    if (!(dns ? dnsActions : routeActions).contains(out.action))
        fail(where, QStringLiteral("unknown rule action: %1").arg(out.action));
    out.outbound = getString(rule, dns ? "server" : "outbound", where);
    // Only "route" needs a target. With another action, such as "reject", `outbound` may stay
    // empty, so test the action before using it.
    if (out.action == QLatin1String("route") && out.outbound.isEmpty())
        fail(where, QStringLiteral("missing %1").arg(target));

    // Builds a readable summary from the fields present, in the order of this key list and not
    // that of the document. A rule with domain_suffix ["example.com"] and outbound "proxy" reads
    // `domain_suffix=["example.com"] => proxy`; one with port 443 and action "reject" reads
    // `port=443 => reject`. Conditions outside the list are left out of the text but still apply.
    QStringList parts;
    for (const char* key : {"inbound", "domain", "domain_suffix", "ip_cidr", "ip_is_private", "rule_set",
                            "process_name", "network", "port"})
        if (field(rule, key))
            parts << QString::fromLatin1(key) + QLatin1Char('=') + str(rule.at(key).dump());
    out.text = parts.join(QLatin1Char(' ')) + QStringLiteral(" => ") +
               (out.action == QLatin1String("route") ? out.outbound : out.action);
    return out;
}

// Loads one rule set completely, reading and decoding its file when it is a local one. Mistakes in
// the entry are reported under its place in the configuration, while trouble with the file is
// reported as rule-set[tag], which points at the set and not at the list position.
std::shared_ptr<RuleSetData> loadRuleSet(const json& entry, const QString& where) {
    if (!entry.is_object())
        fail(where, QStringLiteral("expected an object"));
    checkFields(entry, where,
                {"type", "tag", "format", "path", "url", "download_detour", "update_interval", "rules"});
    auto set = std::make_shared<RuleSetData>();
    set->tag = getString(entry, "tag", where);
    // Rules refer to a set by its tag and the caller keys its map by it, so a set without one
    // could not be used.
    if (set->tag.isEmpty())
        fail(where, QStringLiteral("missing tag"));
    const QString type = getString(entry, "type", where);
    if (type == QLatin1String("inline")) {
        // Inline rules use the same shape as the source format.
    } else if (type != QLatin1String("local")) {
        // A remote set ends here. Its own fields, such as "url" and "update_interval", are known
        // names, so the message is about the type and not about an unknown field.
        fail(where, QStringLiteral("rule-set type \"%1\" is not supported by this core").arg(type));
    }

    // Shared by inline rules and the source format. `at` names the rule's position and prefixes
    // any error from its fields. The finished rule goes straight into `set`, so rules keep their
    // order.
    auto addHeadless = [&](const json& rule, const QString& at) {
        if (!rule.is_object())
            fail(at, QStringLiteral("expected an object"));
        RuleSetData::Rule out;
        out.items = makeMatcher(getList(rule, "domain", at), getList(rule, "domain_suffix", at),
                                getList(rule, "domain_keyword", at), getList(rule, "domain_regex", at),
                                getList(rule, "ip_cidr", at), at);
        out.invert = getBool(rule, "invert", at);
        set->rules.push_back(std::move(out));
    };

    if (type == QLatin1String("inline")) {
        // An absent or null list gives a set with no rules. Its tag is still registered, so rules
        // that name it resolve.
        const json* rules = field(entry, "rules");
        if (rules && rules->is_array())
            for (size_t i = 0; i < rules->size(); ++i)
                addHeadless(rules->at(i), where + QStringLiteral(".rules[%1]").arg(i));
        return set;
    }

    const QString path = getString(entry, "path", where);
    // The format is never guessed from the file name: a .json file without "format": "source" is
    // treated as binary.
    const QString format = getString(entry, "format", where, QStringLiteral("binary"));
    if (path.isEmpty())
        fail(where, QStringLiteral("missing path"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("rule-set[%1]").arg(set->tag),
             QStringLiteral("open %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (format == QLatin1String("source")) {
        // The last two arguments turn exceptions off and let comments through. Broken JSON then
        // comes back as a discarded value, and the check below can report it together with the tag
        // and the path.
        json source = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false, true);
        if (source.is_discarded() || !source.is_object() || !source.contains("rules") ||
            !source["rules"].is_array())
            fail(QStringLiteral("rule-set[%1]").arg(set->tag),
                 QStringLiteral("decode %1: invalid source rule set").arg(path));
        // Errors inside the file name the set and the rule, as in "rule-set[ads].rules[0]".
        for (size_t i = 0; i < source["rules"].size(); ++i)
            addHeadless(source["rules"][i], QStringLiteral("rule-set[%1].rules[%2]").arg(set->tag).arg(i));
        return set;
    }
    if (format != QLatin1String("binary"))
        fail(where, QStringLiteral("unknown rule-set format: %1").arg(format));
#if DEVCORE_HAVE_SRS
    QString error;
    // An empty optional means the bytes could not be decoded, and `error` then supplies the reason
    // for the message. Decoded rules pass through makeMatcher like the textual ones, so a bad
    // pattern or address in a binary file also stops the load.
    const std::optional<RuleSet> decoded = decodeRuleSet(bytes, &error);
    if (!decoded)
        fail(QStringLiteral("rule-set[%1]").arg(set->tag), QStringLiteral("decode %1: %2").arg(path, error));
    for (const RuleSetRule& rule : decoded->rules) {
        RuleSetData::Rule out;
        out.items = makeMatcher(rule.domain, rule.domainSuffix, rule.domainKeyword, rule.domainRegex,
                                rule.ipCidr, QStringLiteral("rule-set[%1]").arg(set->tag));
        out.invert = rule.invert;
        set->rules.push_back(std::move(out));
    }
    return set;
#else
    // Needs no return after it, since fail() does not come back. Inline and source sets have
    // already returned above and work in this build as well.
    fail(QStringLiteral("rule-set[%1]").arg(set->tag),
         QStringLiteral("decode %1: this build has no binary rule-set decoder").arg(path));
#endif
}

// Runs only when the document has a non-null "log". Without one, CoreConfig keeps its initial
// values and the "info" fallback used here plays no part.
void parseLog(const json& log, CoreConfig& config) {
    if (!log.is_object())
        fail(QStringLiteral("log"), QStringLiteral("expected an object"));
    checkFields(log, QStringLiteral("log"), {"disabled", "level", "output", "timestamp"});
    const QString level = getString(log, "level", QStringLiteral("log"), QStringLiteral("info"));
    // parseLevel both validates the name and writes the result into the configuration.
    if (!CoreLog::parseLevel(level, &config.logLevel))
        fail(QStringLiteral("log.level"), QStringLiteral("unknown level: %1").arg(level));
    config.logTimestamp = getBool(log, "timestamp", QStringLiteral("log"));
    config.logDisabled = getBool(log, "disabled", QStringLiteral("log"));
    config.logOutput = getString(log, "output", QStringLiteral("log"));
}

void parseInbounds(const json& list, CoreConfig& config) {
    if (!list.is_array())
        fail(QStringLiteral("inbounds"), QStringLiteral("expected a list"));
    // Tags have to be unique among inbounds only; an outbound may use the same name.
    QSet<QString> tags;
    for (size_t i = 0; i < list.size(); ++i) {
        const json& entry = list[i];
        const QString where = QStringLiteral("inbounds[%1]").arg(i);
        if (!entry.is_object())
            fail(where, QStringLiteral("expected an object"));
        checkInboundFields(entry, where);
        InboundConfig inbound;
        inbound.type = getString(entry, "type", where);
        inbound.tag = getString(entry, "tag", where);
        static const QStringList proxyTypes = {"mixed", "socks", "http"};
        if (inbound.type == QLatin1String("tun")) {
            // The tunnel device is the system's business; this core never creates one.
        } else if (proxyTypes.contains(inbound.type)) {
            inbound.listen = getString(entry, "listen", where, QStringLiteral("127.0.0.1"));
            // Port 0 is within range here and is also the value when the field is missing. That
            // differs from an outbound's server_port, where 0 is refused.
            inbound.listenPort = getInt(entry, "listen_port", where);
            if (inbound.listenPort < 0 || inbound.listenPort > 65535)
                fail(where + QStringLiteral(".listen_port"), QStringLiteral("out of range"));
            if (const json* users = field(entry, "users")) {
                if (!users->is_array())
                    fail(where + QStringLiteral(".users"), QStringLiteral("expected a list"));
                for (const json& user : *users) {
                    if (!user.is_object())
                        fail(where + QStringLiteral(".users"), QStringLiteral("expected objects"));
                    // A user without a name or password is kept, with an empty string in place of
                    // the missing part.
                    inbound.users << qMakePair(getString(user, "username", where + QStringLiteral(".users")),
                                               getString(user, "password", where + QStringLiteral(".users")));
                }
            }
        } else {
            fail(where, QStringLiteral("unknown inbound type: %1").arg(inbound.type));
        }
        // Untagged inbounds skip the duplicate test, so there may be several of them.
        if (!inbound.tag.isEmpty()) {
            if (tags.contains(inbound.tag))
                fail(where, QStringLiteral("duplicate inbound tag: %1").arg(inbound.tag));
            tags.insert(inbound.tag);
        }
        // A tun entry is added too, carrying its type and tag but none of the listening details.
        config.inbounds.push_back(inbound);
    }
}

// Parses one entry without looking at the others. Members and detours may name outbounds that come
// later in the list, so their existence is checked by checkDependencies once the list is complete.
// Groups return early; the detour and server details below are for the remaining types.
OutboundConfig parseOutbound(const json& entry, const QString& where) {
    if (!entry.is_object())
        fail(where, QStringLiteral("expected an object"));
    checkOutboundFields(entry, where);
    OutboundConfig out;
    out.type = getString(entry, "type", where);
    out.tag = getString(entry, "tag", where);
    // Groups, rules and detours all refer to an outbound by tag, so one without a tag is refused.
    if (out.tag.isEmpty())
        fail(where, QStringLiteral("missing tag"));
    if (!kRealOutboundTypes.contains(out.type) && !kSimulatedTypes.contains(out.type))
        fail(where, QStringLiteral("unknown outbound type: %1").arg(out.type));
    if (out.isGroup()) {
        const bool urltest = out.type == QLatin1String("urltest");
        // The two group types have different options, so each gets its own list: "default" is
        // refused in a urltest, "interval" and "url" in a selector.
        if (urltest)
            checkFields(entry, where,
                        {"type", "tag", "outbounds", "url", "interval", "tolerance", "idle_timeout",
                         "interrupt_exist_connections"});
        else
            checkFields(entry, where, {"type", "tag", "outbounds", "default", "interrupt_exist_connections"});
        out.members = getList(entry, "outbounds", where); // none: refused at start, "missing tags"
        out.interruptExisting = getBool(entry, "interrupt_exist_connections", where);
        if (urltest) {
            out.url =
                QUrl(getString(entry, "url", where, QStringLiteral("https://www.gstatic.com/generate_204")));
            const QString interval = getString(entry, "interval", where, QStringLiteral("3m"));
            const auto parsed = parseDuration(interval);
            // Zero is refused along with malformed text. parseDuration drops fractions of a
            // millisecond, so "500us" becomes 0 and is refused here as well.
            if (!parsed || parsed->count() <= 0)
                fail(where + QStringLiteral(".interval"),
                     QStringLiteral("invalid duration: %1").arg(interval));
            out.interval = *parsed;
            const QString idle = getString(entry, "idle_timeout", where, QStringLiteral("30m"));
            // Only the syntax is checked; the value is not stored, and "0" is accepted.
            if (!parseDuration(idle))
                fail(where + QStringLiteral(".idle_timeout"),
                     QStringLiteral("invalid duration: %1").arg(idle));
            out.tolerance = getInt(entry, "tolerance", where, 50);
        } else {
            out.defaultMember = getString(entry, "default", where);
            // The default has to be one of the group's own members; another outbound that merely
            // exists will not do. Without a default, `defaultMember` stays empty.
            if (!out.defaultMember.isEmpty() && !out.members.contains(out.defaultMember))
                fail(where, QStringLiteral("default outbound not found: %1").arg(out.defaultMember));
        }
        return out;
    }
    out.detour = getString(entry, "detour", where);
    // Only these two types have their server address and login copied into the result. A simulated
    // type gets its type, tag and detour.
    if (out.type == QLatin1String("socks") || out.type == QLatin1String("http")) {
        out.server = getString(entry, "server", where);
        out.serverPort = getInt(entry, "server_port", where);
        if (out.server.isEmpty() || out.serverPort <= 0 || out.serverPort > 65535)
            fail(where, QStringLiteral("missing server or server_port"));
        out.username = getString(entry, "username", where);
        out.password = getString(entry, "password", where);
        if (out.type == QLatin1String("socks")) {
            const QString version = getString(entry, "version", where, QStringLiteral("5"));
            if (version != QLatin1String("5"))
                fail(where, QStringLiteral("socks version %1 is not supported by this core").arg(version));
        } else if (field(entry, "tls") &&
                   getBool(entry.at("tls"), "enabled", where + QStringLiteral(".tls"))) {
            fail(where, QStringLiteral("http outbound over TLS is not supported by this core"));
        }
    }
    return out;
}

// adapter/outbound/manager.go, startOutbounds: an outbound starts after its dependencies (a group's
// members, anything's detour); one that names a missing outbound or leads back to itself stops the start.
void checkDependencies(const CoreConfig& config) {
    // Gives the outgoing edges of one outbound: the members of a group, otherwise its detour, or
    // nothing when there is none.
    auto dependencies = [](const OutboundConfig& outbound) {
        return outbound.isGroup()
                   ? outbound.members
                   : (outbound.detour.isEmpty() ? QStringList() : QStringList{outbound.detour});
    };
    // Reading an unseen tag through operator[] inserts it with 0, so no setup pass is needed.
    std::map<QString, int> state; // 0 unseen, 1 on the path, 2 done
    // A depth-first walk; std::function is what allows the lambda to call itself. `path` is passed
    // by value, so sibling branches do not see each other's steps. It serves the error message,
    // while `state` is what detects the cycle.
    std::function<void(const OutboundConfig&, QStringList)> visit = [&](const OutboundConfig& outbound,
                                                                        QStringList path) {
        state[outbound.tag] = 1;
        path << outbound.tag;
        for (const QString& dependency : dependencies(outbound)) {
            const OutboundConfig* target = config.outbound(dependency);
            if (!target)
                throw StartError(QStringLiteral("start service: dependency[%1] not found for outbound[%2]")
                                     .arg(dependency, outbound.tag));
            // A dependency still on the path closes a loop. If a has detour b and b has detour a,
            // the walk marks a, then b, then meets a with state 1 and reports "a -> b -> a". An
            // outbound naming itself is caught in the same way.
            if (state[dependency] == 1)
                throw StartError(QStringLiteral("start service: circular outbound dependency: %1 -> %2")
                                     .arg(path.join(QStringLiteral(" -> ")), dependency));
            if (state[dependency] == 0)
                visit(*target, path);
        }
        // Set only after all dependencies are finished. An outbound shared by two groups is then
        // walked once and is not mistaken for a cycle when the second group reaches it.
        state[outbound.tag] = 2;
    };
    // Starts from each outbound not yet visited, because separate chains need not be connected to
    // one another.
    for (const OutboundConfig& outbound : config.outbounds)
        if (state[outbound.tag] == 0)
            visit(outbound, {});
}

// What creating each outbound refuses (box.New, "initialize outbound[i]"), for the types the
// program writes: each check names the real core's function it copies.
void initializeOutbound(const json& entry, size_t index) {
    // Every refusal made through this is a StartError carrying the list position, for example
    // "create service: initialize outbound[2]: TLS required".
    auto refuse = [&](const QString& what) {
        throw StartError(QStringLiteral("create service: initialize outbound[%1]: %2").arg(index).arg(what));
    };
    // Relies on parseOutbound having accepted the entry: it is then an object whose type is a
    // known string, so value() cannot throw over a type mismatch here.
    const std::string type = entry.value("type", std::string());
    if (type == "wireguard") {
        // protocol/wireguard/outbound.go NewOutbound reports a deprecation that 1.12 makes fatal
        // (experimental/deprecated/stderr.go) unless the switch is set; 1.13 removed the type.
        bool enabled = false;
        // "1", "t" and "true" switch it on, in upper or lower case. An unset variable reads as
        // empty and leaves it off. The error below is thrown directly, so it has no outbound index
        // in front.
        const QString value = qEnvironmentVariable("ENABLE_DEPRECATED_WIREGUARD_OUTBOUND").toLower();
        enabled =
            value == QLatin1String("1") || value == QLatin1String("t") || value == QLatin1String("true");
        if (!enabled)
            throw StartError(QStringLiteral("to continuing using this feature, set environment variable "
                                            "ENABLE_DEPRECATED_WIREGUARD_OUTBOUND=true"));
        return;
    }
    if (type == "selector" || type == "urltest") {
        // protocol/group/selector.go NewSelector, urltest.go NewURLTest.
        const auto members = entry.find("outbounds");
        // Missing, null and [] are all refused. A single member given as a bare string is not
        // empty and passes, in line with getList.
        if (members == entry.end() || members->is_null() || members->empty())
            refuse(QStringLiteral("missing tags"));
        return;
    }
    // A missing or non-object "tls" is replaced by {}, so the lookups below find their defaults
    // instead of throwing.
    const json tls = entry.contains("tls") && entry["tls"].is_object() ? entry["tls"] : json::object();
    const bool tlsEnabled = tls.value("enabled", false);
    // protocol/{hysteria,hysteria2,tuic,shadowtls,anytls}/outbound.go NewOutbound: C.ErrTLSRequired.
    static const std::set<std::string> needTls = {"hysteria", "hysteria2", "tuic", "shadowtls", "anytls"};
    // These five types need "enabled": true; a "tls" object without it is refused just like none
    // at all.
    if (needTls.count(type) && !tlsEnabled)
        refuse(QStringLiteral("TLS required"));
    if (type == "tuic") {
        // protocol/tuic/outbound.go NewOutbound: uuid.FromString.
        const QString uuid = QString::fromStdString(entry.value("uuid", std::string()));
        if (!isGoUuid(uuid))
            refuse(QStringLiteral("invalid uuid: uuid: incorrect UUID length %1 in string \"%2\"")
                       .arg(uuid.size())
                       .arg(uuid));
    }
    const json reality =
        tls.contains("reality") && tls["reality"].is_object() ? tls["reality"] : json::object();
    // Reality settings are examined only while TLS itself is enabled; otherwise they are ignored.
    if (tlsEnabled && reality.value("enabled", false)) {
        // common/tls/reality_client.go NewRealityClient.
        const json utls = tls.contains("utls") && tls["utls"].is_object() ? tls["utls"] : json::object();
        if (!utls.value("enabled", false))
            refuse(QStringLiteral("uTLS is required by reality client"));
        // Two separate failures follow: text that does not decode, and text that decodes to the
        // wrong length. The key must be exactly 32 bytes, which takes 43 base64 characters without
        // padding.
        const std::optional<QByteArray> key =
            decodeRawUrlBase64(QString::fromStdString(reality.value("public_key", std::string())));
        if (!key)
            refuse(QStringLiteral("decode public_key: illegal base64 data"));
        if (key->size() != 32)
            refuse(QStringLiteral("invalid public_key"));
        const QString shortId = QString::fromStdString(reality.value("short_id", std::string()));
        // Whole pairs of hex digits, with zero pairs allowed, so leaving out short_id is fine.
        // "01ab" passes and "01a" fails for its odd digit. The length test below allows at most 16
        // digits, or 8 bytes: 18 valid digits pass this pattern and fail there.
        static const QRegularExpression hex(QStringLiteral("^([0-9a-fA-F]{2})*$"));
        if (!hex.match(shortId).hasMatch())
            refuse(QStringLiteral("decode short_id: encoding/hex: invalid byte"));
        if (shortId.size() > 16)
            refuse(QStringLiteral("invalid short_id"));
    }
}

// Checks the DNS section and returns the set of server tags, which the caller needs for
// route.default_domain_resolver. `config.outbounds` must be filled already, because server detours
// are looked up in it.
QSet<QString> parseDns(const json& dns, const CoreConfig& config,
                       const std::map<QString, std::shared_ptr<const RuleSetData>>& ruleSets) {
    if (!dns.is_object())
        fail(QStringLiteral("dns"), QStringLiteral("expected an object"));
    checkFields(dns, QStringLiteral("dns"),
                {"servers", "rules", "final", "strategy", "disable_cache", "disable_expire",
                 "independent_cache", "cache_capacity", "reverse_mapping", "client_subnet", "fakeip"});
    QSet<QString> servers;
    if (const json* list = field(dns, "servers")) {
        if (!list->is_array())
            fail(QStringLiteral("dns.servers"), QStringLiteral("expected a list"));
        for (size_t i = 0; i < list->size(); ++i) {
            const QString where = QStringLiteral("dns.servers[%1]").arg(i);
            const json& server = list->at(i);
            if (!server.is_object())
                fail(where, QStringLiteral("expected an object"));
            checkDnsServerFields(server, where);
            const QString tag = getString(server, "tag", where);
            if (tag.isEmpty())
                fail(where, QStringLiteral("missing tag"));
            if (servers.contains(tag))
                fail(where, QStringLiteral("duplicate dns server tag: %1").arg(tag));
            servers.insert(tag);
            const QString detour = getString(server, "detour", where);
            if (!detour.isEmpty() && !config.outbound(detour))
                fail(where, QStringLiteral("detour outbound not found: %1").arg(detour));
        }
    }
    if (const json* list = field(dns, "rules")) {
        if (!list->is_array())
            fail(QStringLiteral("dns.rules"), QStringLiteral("expected a list"));
        for (size_t i = 0; i < list->size(); ++i) {
            const QString where = QStringLiteral("dns.rules[%1]").arg(i);
            // The parsed rule serves only for checking and is dropped at the end of the iteration;
            // nothing is added to `config`. The server lookup applies to "route" alone, as other
            // actions need no server.
            const RouteRule rule = parseRule(list->at(i), where, true, ruleSets);
            if (rule.action == QLatin1String("route") && !servers.contains(rule.outbound))
                fail(where, QStringLiteral("dns server not found: %1").arg(rule.outbound));
        }
    }
    const QString final = getString(dns, "final", QStringLiteral("dns"));
    // An empty or missing "final" is allowed. Any other value must be a declared server, so with
    // no servers every name is refused.
    if (!final.isEmpty() && !servers.contains(final))
        fail(QStringLiteral("dns.final"), QStringLiteral("dns server not found: %1").arg(final));
    return servers;
}

// Stores the control API address and secret and the cache file options. "v2ray_api" is accepted as
// a name, but its content is not read.
void parseExperimental(const json& experimental, CoreConfig& config) {
    if (!experimental.is_object())
        fail(QStringLiteral("experimental"), QStringLiteral("expected an object"));
    checkFields(experimental, QStringLiteral("experimental"), {"cache_file", "clash_api", "v2ray_api"});
    if (const json* api = field(experimental, "clash_api")) {
        const QString where = QStringLiteral("experimental.clash_api");
        if (!api->is_object())
            fail(where, QStringLiteral("expected an object"));
        checkFields(*api, where,
                    {"external_controller", "external_ui", "external_ui_download_url",
                     "external_ui_download_detour", "secret", "default_mode", "access_control_allow_origin",
                     "access_control_allow_private_network"});
        const QString controller = getString(*api, "external_controller", where);
        config.secret = getString(*api, "secret", where);
        // Without an address the controller is not enabled, though the secret has been stored by
        // then.
        if (!controller.isEmpty()) {
            // The last colon separates the port, because an IPv6 host contains colons itself.
            // "[::1]:9090" splits at index 5 into "[::1]" and "9090", and removing the brackets
            // leaves "::1". The colon must come after at least one character, so ":9090" is
            // refused, as is text with no colon.
            const qsizetype colon = controller.lastIndexOf(QLatin1Char(':'));
            bool ok = colon > 0;
            config.controllerHost = controller.left(colon);
            if (config.controllerHost.startsWith(QLatin1Char('[')))
                config.controllerHost = config.controllerHost.mid(1, config.controllerHost.size() - 2);
            // toInt reuses `ok`, so the single test below covers both a missing host and a port
            // that is not a number. Port 0 is accepted.
            config.controllerPort = ok ? controller.mid(colon + 1).toInt(&ok) : 0;
            if (!ok || config.controllerPort < 0 || config.controllerPort > 65535)
                fail(where + QStringLiteral(".external_controller"),
                     QStringLiteral("invalid address: %1").arg(controller));
            config.controllerEnabled = true;
        }
    }
    if (const json* cache = field(experimental, "cache_file")) {
        // The field check comes first, so a wrong field is reported before any option is taken
        // over.
        checkCacheFileFields(*cache, QStringLiteral("experimental.cache_file"));
        config.cacheFile = parseCacheFileOptions(*cache);
    }
}

} // namespace

bool OutboundConfig::isSimulated() const {
    return kSimulatedTypes.contains(type);
}

// Returns the first outbound with this tag, or nullptr. parseCoreConfig refuses duplicates, so in
// a finished configuration there is no second one. The pointer refers into `outbounds` and must
// not be kept while entries are still being added.
const OutboundConfig* CoreConfig::outbound(const QString& tag) const {
    for (const OutboundConfig& outbound : outbounds)
        if (outbound.tag == tag)
            return &outbound;
    return nullptr;
}

// Adds up number and unit pairs: "1h30m" gives 3600000 + 1800000 = 5400000 ms, and "1.5s" gives
// 1500 ms. Empty text, a sign, an unknown unit or a number without a unit yields nullopt; the one
// bare number allowed is "0".
std::optional<std::chrono::milliseconds> parseDuration(const QString& text) {
    // Alternatives are tried from left to right, so "ms" has to stand before "m". Otherwise "5ms"
    // would match as five minutes and leave an "s" that fails. A digit must come first, so ".5s"
    // does not parse.
    static const QRegularExpression part(QStringLiteral("^([0-9]+(?:\\.[0-9]*)?)(ns|us|µs|ms|s|m|h)"));
    if (text == QLatin1String("0"))
        return std::chrono::milliseconds(0);
    QString rest = text;
    double total = 0;
    if (rest.isEmpty())
        return std::nullopt;
    while (!rest.isEmpty()) {
        const auto match = part.match(rest);
        if (!match.hasMatch())
            return std::nullopt;
        const double value = match.captured(1).toDouble();
        const QString unit = match.captured(2);
        // The last branch covers both spellings of microseconds, "us" and "µs".
        const double factor = unit == QLatin1String("h")    ? 3600000.0
                              : unit == QLatin1String("m")  ? 60000.0
                              : unit == QLatin1String("s")  ? 1000.0
                              : unit == QLatin1String("ms") ? 1.0
                              : unit == QLatin1String("ns") ? 1e-6
                                                            : 1e-3;
        total += value * factor;
        // Each match takes at least a digit and a unit, so the remainder shrinks on every pass and
        // the loop ends.
        rest = rest.mid(match.capturedLength());
    }
    // The fraction is dropped only after summing: "999us" gives 0, while "600us600us" adds up to
    // 1.2 and gives 1.
    return std::chrono::milliseconds(static_cast<qint64>(total));
}

// An unlisted type is returned unchanged. The result is not always the type with different
// capitals: "block" is shown as "Reject".
QString outboundDisplayType(const QString& type) {
    static const std::map<QString, QString> names = {{"direct", "Direct"},
                                                     {"block", "Reject"},
                                                     {"socks", "Socks"},
                                                     {"http", "Http"},
                                                     {"selector", "Selector"},
                                                     {"urltest", "URLTest"},
                                                     {"vless", "VLESS"},
                                                     {"vmess", "VMess"},
                                                     {"trojan", "Trojan"},
                                                     {"hysteria2", "Hysteria2"},
                                                     {"hysteria", "Hysteria"},
                                                     {"tuic", "TUIC"},
                                                     {"shadowsocks", "Shadowsocks"},
                                                     {"shadowtls", "ShadowTLS"},
                                                     {"wireguard", "WireGuard"},
                                                     {"anytls", "AnyTLS"},
                                                     {"ssh", "SSH"}};
    auto it = names.find(type);
    return it == names.end() ? type : it->second;
}

// The order of the steps matters. Outbounds come before the rules and DNS servers that name them,
// rule sets before the rules that use them, and DNS before the default resolver. The start checks
// run last, so an error in the document is reported ahead of a refusal to start. The configuration
// is returned only if every step passes.
CoreConfig parseCoreConfig(const QByteArray& text) {
    json document;
    try {
        // Exceptions are on here, so the parser's own message reaches the user; the last argument
        // permits comments in the text.
        document = json::parse(text.constData(), text.constData() + text.size(), nullptr, true, true);
    } catch (const json::exception& error) {
        fail(QString(), QStringLiteral("decode config: %1").arg(QString::fromUtf8(error.what())));
    }
    if (!document.is_object())
        fail(QString(), QStringLiteral("decode config: expected a JSON object"));
    // "ntp" and "certificate" are let through by name and not looked at again.
    checkFields(
        document, QString(),
        {"log", "dns", "ntp", "certificate", "endpoints", "inbounds", "outbounds", "route", "experimental"});

    CoreConfig config;
    if (const json* log = field(document, "log"))
        parseLog(*log, config);
    // An empty "endpoints" list is harmless and passes; one entry is enough to be refused.
    if (const json* endpoints = field(document, "endpoints"); endpoints && !endpoints->empty())
        fail(QStringLiteral("endpoints"), QStringLiteral("endpoints are not supported by this core"));
    if (const json* inbounds = field(document, "inbounds"))
        parseInbounds(*inbounds, config);

    if (const json* outbounds = field(document, "outbounds")) {
        if (!outbounds->is_array())
            fail(QStringLiteral("outbounds"), QStringLiteral("expected a list"));
        for (size_t i = 0; i < outbounds->size(); ++i) {
            OutboundConfig outbound = parseOutbound(outbounds->at(i), QStringLiteral("outbounds[%1]").arg(i));
            // Looked up before the new entry is added, since it would otherwise find itself.
            if (config.outbound(outbound.tag))
                fail(QStringLiteral("outbounds[%1]").arg(i),
                     QStringLiteral("duplicate outbound tag: %1").arg(outbound.tag));
            config.outbounds.push_back(std::move(outbound));
        }
    }
    // With no outbounds given, a single "direct" one is supplied. The list is therefore never
    // empty from here on, which the front() call further down depends on.
    if (config.outbounds.empty()) {
        OutboundConfig direct;
        direct.type = direct.tag = QStringLiteral("direct");
        config.outbounds.push_back(direct);
    }

    std::map<QString, std::shared_ptr<const RuleSetData>> ruleSets;
    const json* route = field(document, "route");
    if (route) {
        if (!route->is_object())
            fail(QStringLiteral("route"), QStringLiteral("expected an object"));
        checkFields(*route, QStringLiteral("route"),
                    {"rules", "rule_set", "final", "auto_detect_interface", "override_android_vpn",
                     "default_interface", "default_mark", "default_domain_resolver",
                     "default_network_strategy", "default_network_type", "default_fallback_network_type",
                     "default_fallback_delay", "find_process"});
        if (const json* sets = field(*route, "rule_set")) {
            if (!sets->is_array())
                fail(QStringLiteral("route.rule_set"), QStringLiteral("expected a list"));
            for (size_t i = 0; i < sets->size(); ++i) {
                auto set = loadRuleSet(sets->at(i), QStringLiteral("route.rule_set[%1]").arg(i));
                if (ruleSets.count(set->tag))
                    fail(QStringLiteral("route.rule_set[%1]").arg(i),
                         QStringLiteral("duplicate rule-set tag: %1").arg(set->tag));
                // Stored as a pointer to const, so rules sharing the set cannot alter it.
                ruleSets[set->tag] = set;
            }
        }
        if (const json* rules = field(*route, "rules")) {
            if (!rules->is_array())
                fail(QStringLiteral("route.rules"), QStringLiteral("expected a list"));
            for (size_t i = 0; i < rules->size(); ++i) {
                const QString where = QStringLiteral("route.rules[%1]").arg(i);
                RouteRule rule = parseRule(rules->at(i), where, false, ruleSets);
                // Rules with actions such as "sniff" or "reject" need no outbound, so only "route"
                // is looked up.
                if (rule.action == QLatin1String("route") && !config.outbound(rule.outbound))
                    fail(where, QStringLiteral("outbound not found: %1").arg(rule.outbound));
                config.rules.push_back(std::move(rule));
            }
        }
        config.finalOutbound = getString(*route, "final", QStringLiteral("route"));
        if (!config.finalOutbound.isEmpty() && !config.outbound(config.finalOutbound))
            fail(QStringLiteral("route.final"),
                 QStringLiteral("outbound not found: %1").arg(config.finalOutbound));
    }
    // Covers both a missing route section and a missing "final": the first outbound takes the
    // role. After this, `finalOutbound` names an existing outbound.
    if (config.finalOutbound.isEmpty())
        config.finalOutbound = config.outbounds.front().tag;

    QSet<QString> dnsServers;
    if (const json* dns = field(document, "dns"))
        dnsServers = parseDns(*dns, config, ruleSets);
    // Has to wait for parseDns, which supplies the tags. Without a "dns" section the set is empty,
    // so any resolver named here is refused.
    if (route) {
        const QString resolver = getString(*route, "default_domain_resolver", QStringLiteral("route"));
        if (!resolver.isEmpty() && !dnsServers.contains(resolver))
            fail(QStringLiteral("route.default_domain_resolver"),
                 QStringLiteral("dns server not found: %1").arg(resolver));
    }
    if (const json* experimental = field(document, "experimental"))
        parseExperimental(*experimental, config);

    // Goes back to the raw JSON because the checks need fields, such as "tls" and "uuid", that
    // OutboundConfig is not given here. parseOutbound has already accepted these entries. The
    // supplied "direct" outbound is not in the document and is not visited.
    if (const json* outbounds = field(document, "outbounds"))
        for (size_t i = 0; i < outbounds->size(); ++i)
            initializeOutbound(outbounds->at(i), i);
    // Runs after the per-outbound checks, so a refused outbound is reported before a missing or
    // circular dependency.
    checkDependencies(config);
    return config;
}
