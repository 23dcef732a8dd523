#include "core_config_builder.h"

#include "common/build_config.h"
#include "common/user_error.h"
#include "vpn_controller.h"

#include <QHash>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

using Json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 13> kSupportedTypes = {
    "vless",     "vmess",     "trojan", "hysteria2", "hysteria", "tuic",  "shadowsocks",
    "shadowtls", "wireguard", "anytls", "ssh",       "http",     "socks",
};

// The built-in suffixes that stand in for a missing direct list.
constexpr std::array<std::string_view, 5> kRussianSuffixes = {"ru", "su", "xn--p1ai", "moscow", "tatar"};
constexpr std::array<std::string_view, 4> kRuleSets = {"geosite-category-ru", "geosite-category-gov-ru",
                                                       "geoip-ru", "geosite-ru-available-only-inside"};

const QString kNoServers = QStringLiteral("В подписке нет серверов");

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

bool isUdpType(const Json& outbound) {
    const auto type = outbound.find("type");
    if (type == outbound.end() || !type->is_string())
        return false;
    const auto& name = type->get_ref<const std::string&>();
    return name == "hysteria2" || name == "tuic";
}

// The tag of a kept outbound, which every group refers to by name.
const std::string& tagOf(const Json& outbound) {
    const auto tag = outbound.find("tag");
    if (tag == outbound.end() || !tag->is_string())
        throw UserError(QStringLiteral("Подписка повреждена: у сервера поле \"tag\" не является строкой"));
    return tag->get_ref<const std::string&>();
}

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
    group["interrupt_exist_connections"] = false;
    return group;
}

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
    nlohmann::detail::serializer<Json> serializer(std::make_shared<ByteArrayOutput>(out), ' ');
    serializer.dump(document, true, false, 2);
    return out;
}

} // namespace

std::optional<RouteMode> routeModeFromName(const QString& name) {
    if (name == QLatin1String("smart"))
        return RouteMode::Smart;
    if (name == QLatin1String("global"))
        return RouteMode::Global;
    return std::nullopt;
}

void CoreConfigInput::takeBuildConfig(const BuildConfig& config) {
    providerDomain = config.providerDomain;
    builtinProxyCidr = config.builtinProxyCidr;
    probeUrl = config.probeUrl;
    remoteDnsServer = config.remoteDnsServer;
}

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

QByteArray CoreConfigBuilder::buildCoreConfig(const CoreConfigInput& input) {
    const bool phone = input.phoneHost.has_value();

    std::vector<Json> out = filterOutbounds(input.subscription);
    if (input.cdnInUse && !phone) {
        Json cdn = Json::object();
        cdn["type"] = "socks";
        cdn["tag"] = "CDN";
        cdn["server"] = "127.0.0.1";
        cdn["server_port"] = 46807;
        cdn["version"] = "5";
        out.push_back(std::move(cdn));
    }
    if (out.empty())
        throw UserError(kNoServers);

    std::vector<std::string> tags, relay, cdns, autoTags, udp;
    std::unordered_set<std::string> udpTags;
    tags.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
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
    if (autoTags.empty())
        autoTags = relay;
    for (const std::string& tag : autoTags)
        if (udpTags.contains(tag))
            udp.push_back(tag);

    const std::optional<RouteMode> mode = routeModeFromName(input.routeMode);
    if (!mode)
        throw UserError(QStringLiteral("Неизвестный режим маршрутизации \"%1\"").arg(input.routeMode));
    const bool smart = *mode == RouteMode::Smart;
    const std::optional<DirectList> directList = smart ? loadDirectList(input.rulesFolder) : std::nullopt;
    const std::string direct = phone ? "phone-direct" : "direct";

    const std::string rules = forwardSlashes(input.rulesFolder);
    const std::string core = forwardSlashes(input.coreFolder);

    OrderedSet forcedDomains;
    forcedDomains.add(input.providerDomain);
    for (const QString& domain : input.bypassRules.forceProxyDomains)
        forcedDomains.add(domain);
    OrderedSet forcedCidrs;
    forcedCidrs.add(input.builtinProxyCidr);
    for (const QString& cidr : input.bypassRules.forceProxyIps)
        forcedCidrs.add(cidr);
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
        remote["detour"] = "proxy";
        servers.push_back(std::move(remote));
        Json local = Json::object();
        local["type"] = "local";
        local["tag"] = "dns-direct";
        servers.push_back(std::move(local));
        dns["servers"] = std::move(servers);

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
            Json proxy = Json::object();
            proxy["type"] = "selector";
            proxy["tag"] = "proxy";
            proxy["outbounds"] = Json::array({"phone"});
            proxy["default"] = "phone";
            outbounds.push_back(std::move(proxy));
            outbounds.push_back(phoneProxy("phone", input, 46880));
            outbounds.push_back(phoneProxy("phone-direct", input, 46881));
        } else {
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
            proxy["interrupt_exist_connections"] = true;
            outbounds.push_back(std::move(proxy));

            const std::string probeUrl = input.probeUrl.toStdString();
            outbounds.push_back(urltestGroup("auto", autoTags, probeUrl));
            if (!relay.empty())
                outbounds.push_back(urltestGroup("relay", relay, probeUrl));
            if (!cdns.empty())
                outbounds.push_back(urltestGroup("cdn", cdns, probeUrl));
            if (!udp.empty()) {
                outbounds.push_back(urltestGroup("udp-fast", udp, probeUrl));
                Json udpSelector = Json::object();
                udpSelector["type"] = "selector";
                udpSelector["tag"] = "udp";
                udpSelector["outbounds"] = Json::array({"udp-fast", "proxy"});
                udpSelector["default"] = "udp-fast";
                udpSelector["interrupt_exist_connections"] = true;
                outbounds.push_back(std::move(udpSelector));
            }
            for (Json& outbound : out)
                outbounds.push_back(std::move(outbound));
        }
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
        routeRules.push_back(Json::object({{"action", "sniff"}}));
        Json hijack = Json::object();
        hijack["protocol"] = "dns";
        hijack["action"] = "hijack-dns";
        routeRules.push_back(std::move(hijack));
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
            reject["domain_suffix"] = forcedDomains.toJson();
            reject["network"] = udpNetwork();
            reject["port"] = port443();
            reject["action"] = "reject";
            routeRules.push_back(std::move(reject));
            routeRules.push_back(rule("domain_suffix", forcedDomains.toJson(), "outbound", "proxy"));
        }
        if (!forcedCidrs.empty())
            routeRules.push_back(rule("ip_cidr", forcedCidrs.toJson(), "outbound", "proxy"));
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
        Json rejectQuic = Json::object();
        rejectQuic["network"] = udpNetwork();
        rejectQuic["port"] = port443();
        rejectQuic["action"] = "reject";
        routeRules.push_back(std::move(rejectQuic));
        if (!udp.empty() && !phone)
            routeRules.push_back(rule("network", udpNetwork(), "outbound", "udp"));
        route["rules"] = std::move(routeRules);

        Json ruleSets = Json::array();
        if (smart) {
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
        clashApi["external_controller"] = "127.0.0.1:19190";
        clashApi["secret"] = input.secret.toStdString();
        experimental["clash_api"] = std::move(clashApi);
        document["experimental"] = std::move(experimental);
    }

    return dumpIndented(document, tags.size());
}

QList<ProtocolEntry> CoreConfigBuilder::buildProtocolList(const Json& subscription,
                                                          const QList<ProtocolEntry>& previous) {
    QHash<QString, int> delays;
    for (const ProtocolEntry& entry : previous)
        if (!delays.contains(entry.tag))
            delays.insert(entry.tag, entry.delay);
    const std::vector<Json> kept = filterOutbounds(subscription);
    QList<ProtocolEntry> entries;
    entries.reserve(qsizetype(kept.size()));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const QString tag = QString::fromStdString(tagOf(kept[i]));
        const QString type = QString::fromStdString(kept[i].at("type").get<std::string>());
        entries.append(ProtocolEntry{tag, type, delays.value(tag, 0)});
    }
    return entries;
}

void refreshProtocolList(VpnController& controller, const Json& subscription) {
    QList<ProtocolEntry> entries =
        CoreConfigBuilder::buildProtocolList(subscription, controller.state().protocols);
    controller.mutableState().protocols = std::move(entries);
    controller.notify();
}
