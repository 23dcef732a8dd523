// Field tables copied from sing-box 1.12's option structs (option/*.go: the `json` tags of each
// outbound's options, DialerOptions, ServerOptions, OutboundTLSOptions, V2RayTransportOptions, ...).
// The oldest supported core is the strictest: a field it does not know fails its start.
#include "strict_options.h"

#include "core_config.h"

#include <QRegularExpression>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

using nlohmann::json;

namespace {

// Each kind names the JSON shape that checkValue accepts for a field. A new kind needs its own
// case in that switch, which has no default: without one, a value of that kind would pass
// unchecked.
enum class Kind {
    String,
    Bool,
    Int,        // any Go integer type that takes negatives
    Uint16,     // ports, tolerance
    Uint,       // uint32 / uint64
    Listable,   // badoption.Listable[string]: a string or a list of strings
    StringList, // []string: a list only
    Duration,   // badoption.Duration: a Go duration string
    Object,
    Any, // custom decoders this stand-in takes as given (headers, FwMark, domain_resolver, ...)
};

// Field and Schema refer to each other: a schema is a vector of fields, and a field may point to
// the schema of a nested object. The declaration lets the alias be named before Field is complete.
struct Field;
using Schema = std::vector<Field>;

// `object` is needed when the kind is Object, because checkValue dereferences it without a test.
// It does not own the schema, so it must point to one that lives as long as the table, such as the
// namespace-level constants below.
struct Field {
    const char* name;
    Kind kind;
    const Schema* object = nullptr;
};

// Joins schemas so that the tables can be put together from shared parts. The left side is taken
// by value and extended, which leaves the constants unchanged. Duplicate names are not removed;
// checkObject would use the leftmost one.
Schema operator+(Schema a, const Schema& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every refusal in these checks goes through this throw, so the first problem found ends the whole
// check. Code after a failed test can therefore rely on the tested condition without returning by
// itself.
[[noreturn]] void fail(const QString& where, const QString& what) {
    throw ConfigError(where + QStringLiteral(": ") + what);
}

const char* jsonTypeName(const json& value) {
    switch (value.type()) {
    case json::value_t::string:
        return "string";
    case json::value_t::boolean:
        return "bool";
    case json::value_t::array:
        return "array";
    case json::value_t::object:
        return "object";
    // nlohmann stores signed, unsigned and floating-point numbers as separate types; the default
    // case folds them into one word.
    default:
        return "number";
    }
}

// Declared early because the two checks call each other: checkValue descends into nested objects,
// and checkObject hands each member back to checkValue.
void checkObject(const json& object, const Schema& schema, const QString& where);

// Checks one member against its declared kind and throws ConfigError on the first mismatch. Null
// is accepted for every kind, including Object, so the cases below only see real values.
void checkValue(const json& value, const Field& field, const QString& where) {
    if (value.is_null())
        return; // Go leaves the field at its zero value
    // The path grows by one name per level: from "x", the field "tls" gives "x.tls", and "utls"
    // inside it gives "x.tls.utls".
    const QString here = where + QLatin1Char('.') + QLatin1String(field.name);
    auto mismatch = [&](const char* goType) {
        fail(here, QStringLiteral("json: cannot unmarshal %1 into Go value of type %2")
                       .arg(QLatin1String(jsonTypeName(value)), QLatin1String(goType)));
    };
    switch (field.kind) {
    case Kind::String:
        if (!value.is_string())
            mismatch("string");
        break;
    case Kind::Bool:
        if (!value.is_boolean())
            mismatch("bool");
        break;
    case Kind::Int:
        // The test looks at how the number was parsed, so 1.0 is refused although its value is
        // whole. Negative integers pass.
        if (!value.is_number_integer())
            mismatch("int");
        break;
    case Kind::Uint16:
        // The type test must come first, because get would throw its own exception on a string.
        // The bounds are inclusive: 0 and 65535 pass, -1 and 65536 fail.
        if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 65535)
            mismatch("uint16");
        break;
    case Kind::Uint:
        if (!value.is_number_integer() || value.get<long long>() < 0)
            mismatch("uint32");
        break;
    case Kind::Listable:
        // Both "h2" and ["h2", "http/1.1"] pass, and so does an empty list. One item that is not a
        // string refuses the list, and the message then gives the type of the whole value,
        // "array".
        if (value.is_array()) {
            for (const json& item : value)
                if (!item.is_string())
                    mismatch("[]string");
        } else if (!value.is_string()) {
            mismatch("string");
        }
        break;
    case Kind::StringList:
        // Unlike Listable, a bare string is refused here: "outbounds": "a" fails where "alpn":
        // "h2" passes.
        if (!value.is_array())
            mismatch("[]string");
        for (const json& item : value)
            if (!item.is_string())
                mismatch("[]string");
        break;
    case Kind::Duration:
        // Two separate failures: a plain number such as 5 is a type mismatch, while a string that
        // parseDuration cannot read is reported with its text quoted.
        if (!value.is_string())
            mismatch("badoption.Duration");
        if (!parseDuration(QString::fromStdString(value.get<std::string>())))
            fail(here, QStringLiteral("time: invalid duration \"%1\"")
                           .arg(QString::fromStdString(value.get<std::string>())));
        break;
    case Kind::Object:
        if (!value.is_object())
            mismatch("struct");
        // Descends with the nested schema and the longer path, so unknown fields are refused at
        // any depth that has a schema.
        checkObject(value, *field.object, here);
        break;
    case Kind::Any:
        break;
    }
}

// Walks the members that are present and looks each one up in the schema by exact, case-sensitive
// name. A schema field missing from the object is not reported, so required fields have to be
// enforced elsewhere. nlohmann keeps object members sorted by key, so with unknown fields "zz" and
// "aa" the error names "aa".
void checkObject(const json& object, const Schema& schema, const QString& where) {
    if (!object.is_object())
        fail(where, QStringLiteral("json: cannot unmarshal %1 into Go value of type struct")
                        .arg(QLatin1String(jsonTypeName(object))));
    for (auto it = object.begin(); it != object.end(); ++it) {
        const Field* found = nullptr;
        for (const Field& field : schema)
            if (it.key() == field.name) {
                found = &field;
                break;
            }
        if (!found)
            fail(where, QStringLiteral("json: unknown field \"%1\"").arg(QString::fromStdString(it.key())));
        checkValue(it.value(), *found, where);
    }
}

using K = Kind;

// "type" must stay first, because schemaOf uses kHeader[0] to report a type of the wrong kind. The
// sums below copy their parts during static initialization, which runs in order of definition, so
// each part must be defined above the tables that add it.
const Schema kHeader = {{"type", K::String}, {"tag", K::String}};
// Shared by the outbounds and DNS servers that open connections themselves. "block", "selector"
// and "urltest" leave it out, so a field such as "bind_interface" is refused there as unknown.
const Schema kDialer = {{"detour", K::String},
                        {"bind_interface", K::String},
                        {"inet4_bind_address", K::String},
                        {"inet6_bind_address", K::String},
                        {"protect_path", K::String},
                        {"routing_mark", K::Any},
                        {"reuse_addr", K::Bool},
                        {"netns", K::String},
                        {"connect_timeout", K::Duration},
                        {"tcp_fast_open", K::Bool},
                        {"tcp_multi_path", K::Bool},
                        {"udp_fragment", K::Bool},
                        {"domain_resolver", K::Any},
                        {"network_strategy", K::Any},
                        {"network_type", K::Listable},
                        {"fallback_network_type", K::Listable},
                        {"fallback_delay", K::Duration},
                        {"domain_strategy", K::String}};
const Schema kServer = {{"server", K::String}, {"server_port", K::Uint16}};

const Schema kUtls = {{"enabled", K::Bool}, {"fingerprint", K::String}};
const Schema kReality = {{"enabled", K::Bool}, {"public_key", K::String}, {"short_id", K::String}};
const Schema kEch = {{"enabled", K::Bool},
                     {"config", K::Listable},
                     {"config_path", K::String},
                     {"pq_signature_schemes_enabled", K::Bool},
                     {"dynamic_record_sizing_disabled", K::Bool}};
// The three nested objects are linked by address, not copied, so a change to kEch, kUtls or
// kReality reaches every outbound and DNS server type that includes kTlsField.
const Schema kTls = {{"enabled", K::Bool},         {"disable_sni", K::Bool},
                     {"server_name", K::String},   {"insecure", K::Bool},
                     {"alpn", K::Listable},        {"min_version", K::String},
                     {"max_version", K::String},   {"cipher_suites", K::Listable},
                     {"certificate", K::Listable}, {"certificate_path", K::String},
                     {"fragment", K::Bool},        {"fragment_fallback_delay", K::Duration},
                     {"record_fragment", K::Bool}, {"ech", K::Object, &kEch},
                     {"utls", K::Object, &kUtls},  {"reality", K::Object, &kReality}};
const Schema kBrutal = {{"enabled", K::Bool}, {"up_mbps", K::Int}, {"down_mbps", K::Int}};
const Schema kMultiplex = {
    {"enabled", K::Bool},    {"protocol", K::String}, {"max_connections", K::Int},    {"min_streams", K::Int},
    {"max_streams", K::Int}, {"padding", K::Bool},    {"brutal", K::Object, &kBrutal}};
const Schema kObfs = {{"type", K::String}, {"password", K::String}};

// V2RayTransportOptions: "type" picks the struct of the other fields (option/v2ray_transport.go).
const std::map<std::string, Schema> kTransports = {
    {"http",
     {{"host", K::Listable},
      {"path", K::String},
      {"method", K::String},
      {"headers", K::Any},
      {"idle_timeout", K::Duration},
      {"ping_timeout", K::Duration}}},
    {"ws",
     {{"path", K::String},
      {"headers", K::Any},
      {"max_early_data", K::Uint},
      {"early_data_header_name", K::String}}},
    {"quic", {}},
    {"grpc",
     {{"service_name", K::String},
      {"idle_timeout", K::Duration},
      {"ping_timeout", K::Duration},
      {"permit_without_stream", K::Bool}}},
    {"httpupgrade", {{"host", K::String}, {"path", K::String}, {"headers", K::Any}}},
};

// One-field schemas let a table entry opt in to a nested object with "+". A type that does not add
// the part, such as "socks" or "ssh" for TLS, refuses the field as unknown.
const Schema kTlsField = {{"tls", K::Object, &kTls}};
const Schema kMultiplexField = {{"multiplex", K::Object, &kMultiplex}};
// The permitted fields depend on the "type" inside the object, which a single schema pointer
// cannot express. Kind::Any lets the value through checkObject, and checkOutboundFields then
// passes it on.
const Schema kTransportField = {{"transport", K::Any}}; // checked by checkTransport

// Keyed by the outbound's "type" value; a type without an entry is refused by schemaOf.
// "wireguard" has no entry because checkOutboundFields returns before the lookup.
const std::map<std::string, Schema> kOutbounds = {
    {"direct",
     kHeader + kDialer +
         Schema{{"override_address", K::String}, {"override_port", K::Uint16}, {"proxy_protocol", K::Int}}},
    {"block", kHeader},
    {"socks", kHeader + kDialer + kServer +
                  Schema{{"version", K::String},
                         {"username", K::String},
                         {"password", K::String},
                         {"network", K::Listable},
                         {"udp_over_tcp", K::Any}}},
    {"http",
     kHeader + kDialer + kServer + kTlsField +
         Schema{{"username", K::String}, {"password", K::String}, {"path", K::String}, {"headers", K::Any}}},
    {"vless", kHeader + kDialer + kServer + kTlsField + kMultiplexField + kTransportField +
                  Schema{{"uuid", K::String},
                         {"flow", K::String},
                         {"network", K::Listable},
                         {"packet_encoding", K::String}}},
    {"vmess", kHeader + kDialer + kServer + kTlsField + kMultiplexField + kTransportField +
                  Schema{{"uuid", K::String},
                         {"security", K::String},
                         {"alter_id", K::Int},
                         {"global_padding", K::Bool},
                         {"authenticated_length", K::Bool},
                         {"network", K::Listable},
                         {"packet_encoding", K::String}}},
    {"trojan", kHeader + kDialer + kServer + kTlsField + kMultiplexField + kTransportField +
                   Schema{{"password", K::String}, {"network", K::Listable}}},
    {"hysteria2", kHeader + kDialer + kServer + kTlsField +
                      Schema{{"server_ports", K::Listable},
                             {"hop_interval", K::Duration},
                             {"up_mbps", K::Int},
                             {"down_mbps", K::Int},
                             {"obfs", K::Object, &kObfs},
                             {"password", K::String},
                             {"network", K::Listable},
                             {"brutal_debug", K::Bool}}},
    {"hysteria", kHeader + kDialer + kServer + kTlsField +
                     Schema{{"server_ports", K::Listable},
                            {"hop_interval", K::Duration},
                            {"up", K::Any},
                            {"up_mbps", K::Int},
                            {"down", K::Any},
                            {"down_mbps", K::Int},
                            {"obfs", K::String},
                            {"auth", K::Any},
                            {"auth_str", K::String},
                            {"recv_window_conn", K::Uint},
                            {"recv_window", K::Uint},
                            {"disable_mtu_discovery", K::Bool},
                            {"network", K::Listable}}},
    {"tuic", kHeader + kDialer + kServer + kTlsField +
                 Schema{{"uuid", K::String},
                        {"password", K::String},
                        {"congestion_control", K::String},
                        {"udp_relay_mode", K::String},
                        {"udp_over_stream", K::Bool},
                        {"zero_rtt_handshake", K::Bool},
                        {"heartbeat", K::Duration},
                        {"network", K::Listable}}},
    {"shadowsocks", kHeader + kDialer + kServer + kMultiplexField +
                        Schema{{"method", K::String},
                               {"password", K::String},
                               {"plugin", K::String},
                               {"plugin_opts", K::String},
                               {"network", K::Listable},
                               {"udp_over_tcp", K::Any}}},
    {"shadowtls",
     kHeader + kDialer + kServer + kTlsField + Schema{{"version", K::Int}, {"password", K::String}}},
    {"anytls", kHeader + kDialer + kServer + kTlsField +
                   Schema{{"password", K::String},
                          {"idle_session_check_interval", K::Duration},
                          {"idle_session_timeout", K::Duration},
                          {"min_idle_session", K::Int}}},
    {"ssh", kHeader + kDialer + kServer +
                Schema{{"user", K::String},
                       {"password", K::String},
                       {"private_key", K::Listable},
                       {"private_key_path", K::String},
                       {"private_key_passphrase", K::String},
                       {"host_key", K::Listable},
                       {"host_key_algorithms", K::Listable},
                       {"client_version", K::String}}},
    {"selector", kHeader + Schema{{"outbounds", K::StringList},
                                  {"default", K::String},
                                  {"interrupt_exist_connections", K::Bool}}},
    {"urltest", kHeader + Schema{{"outbounds", K::StringList},
                                 {"url", K::String},
                                 {"interval", K::Duration},
                                 {"tolerance", K::Uint16},
                                 {"idle_timeout", K::Duration},
                                 {"interrupt_exist_connections", K::Bool}}},
};

// Second stage for the transport object, run after the outbound's own fields have passed. Null
// counts as absent, as it does in checkValue.
void checkTransport(const json& transport, const QString& where) {
    if (transport.is_null())
        return;
    if (!transport.is_object())
        fail(where, QStringLiteral("json: cannot unmarshal %1 into Go value of type struct")
                        .arg(QLatin1String(jsonTypeName(transport))));
    const auto type = transport.find("type");
    // A missing type, or one that is not a string, becomes an empty name. kTransports has no such
    // key, so both end in the unknown-type error.
    const std::string name = type != transport.end() && type->is_string() ? type->get<std::string>() : "";
    const auto schema = kTransports.find(name);
    if (schema == kTransports.end())
        fail(where, QStringLiteral("unknown transport type: %1").arg(QString::fromStdString(name)));
    // The table entries leave out "type", so it is added here; otherwise each transport would be
    // refused for its own selector. "quic" has an empty entry and accepts "type" alone, and
    // "service_name" is refused for "ws" because only "grpc" lists it.
    checkObject(transport, Schema{{"type", K::String}} + schema->second, where);
}

// Common to the inbounds that listen on a port. "tun" does not include it and repeats the few
// names it shares, such as "sniff", so a change here does not reach "tun" and "listen_port" is
// refused there.
const Schema kListen = {{"listen", K::String},
                        {"listen_port", K::Uint16},
                        {"bind_interface", K::String},
                        {"routing_mark", K::Any},
                        {"reuse_addr", K::Bool},
                        {"netns", K::String},
                        {"tcp_keep_alive", K::Duration},
                        {"tcp_keep_alive_interval", K::Duration},
                        {"tcp_fast_open", K::Bool},
                        {"tcp_multi_path", K::Bool},
                        {"udp_fragment", K::Bool},
                        {"udp_timeout", K::Any},
                        {"proxy_protocol", K::Bool},
                        {"proxy_protocol_accept_no_header", K::Bool},
                        {"sniff", K::Bool},
                        {"sniff_override_destination", K::Bool},
                        {"sniff_timeout", K::Duration},
                        {"domain_strategy", K::String},
                        {"udp_disable_domain_unmapping", K::Bool},
                        {"detour", K::String}};
const Schema kUser = {{"username", K::String}, {"password", K::String}};
const Schema kProxyInbound =
    kHeader + kListen + Schema{{"users", K::Any}, {"domain_resolver", K::Any}}; // users: checked below

// "mixed" and "http" add two fields that "socks" refuses. Their "tls" is Kind::Any, unlike the
// outbound field of the same name, so its contents are not looked into.
const std::map<std::string, Schema> kInbounds = {
    {"tun", kHeader + Schema{{"interface_name", K::String},
                             {"mtu", K::Uint},
                             {"address", K::Listable},
                             {"auto_route", K::Bool},
                             {"iproute2_table_index", K::Int},
                             {"iproute2_rule_index", K::Int},
                             {"auto_redirect", K::Bool},
                             {"auto_redirect_input_mark", K::Any},
                             {"auto_redirect_output_mark", K::Any},
                             {"loopback_address", K::Listable},
                             {"strict_route", K::Bool},
                             {"route_address", K::Listable},
                             {"route_address_set", K::Listable},
                             {"route_exclude_address", K::Listable},
                             {"route_exclude_address_set", K::Listable},
                             {"include_interface", K::Listable},
                             {"exclude_interface", K::Listable},
                             {"include_uid", K::Any},
                             {"include_uid_range", K::Listable},
                             {"exclude_uid", K::Any},
                             {"exclude_uid_range", K::Listable},
                             {"include_android_user", K::Any},
                             {"include_package", K::Listable},
                             {"exclude_package", K::Listable},
                             {"udp_timeout", K::Any},
                             {"stack", K::String},
                             {"platform", K::Any},
                             {"sniff", K::Bool},
                             {"sniff_override_destination", K::Bool},
                             {"sniff_timeout", K::Duration},
                             {"domain_strategy", K::String},
                             {"udp_disable_domain_unmapping", K::Bool},
                             {"detour", K::String},
                             {"gso", K::Bool},
                             {"inet4_address", K::Listable},
                             {"inet6_address", K::Listable},
                             {"inet4_route_address", K::Listable},
                             {"inet6_route_address", K::Listable},
                             {"inet4_route_exclude_address", K::Listable},
                             {"inet6_route_exclude_address", K::Listable},
                             {"endpoint_independent_nat", K::Bool}}},
    {"mixed", kProxyInbound + Schema{{"set_system_proxy", K::Bool}, {"tls", K::Any}}},
    {"http", kProxyInbound + Schema{{"set_system_proxy", K::Bool}, {"tls", K::Any}}},
    {"socks", kProxyInbound},
};

// DNS servers of the typed form (dns/transport/*, option/dns*.go); the legacy untyped form is not used here.
const Schema kRemoteDns = kHeader + kDialer + kServer;
// The entries differ by what the transport carries: "udp" and "tcp" refuse "tls", while "https"
// and "h3" take the HTTP fields on top of it. "hosts" and "fakeip" dial no server and accept
// neither dialer nor server fields.
const std::map<std::string, Schema> kDnsServers = {
    {"local", kHeader + kDialer + Schema{{"prefer_go", K::Bool}}},
    {"udp", kRemoteDns},
    {"tcp", kRemoteDns},
    {"tls", kRemoteDns + kTlsField},
    {"quic", kRemoteDns + kTlsField},
    {"https",
     kRemoteDns + kTlsField + Schema{{"path", K::String}, {"method", K::String}, {"headers", K::Any}}},
    {"h3", kRemoteDns + kTlsField + Schema{{"path", K::String}, {"method", K::String}, {"headers", K::Any}}},
    {"hosts", kHeader + Schema{{"path", K::Listable}, {"predefined", K::Any}}},
    {"fakeip", kHeader + Schema{{"inet4_range", K::String}, {"inet6_range", K::String}}},
};

// This object has no "type" to select by, so checkCacheFileFields uses the schema directly and a
// "type" member would be unknown.
const Schema kCacheFile = {{"enabled", K::Bool},      {"path", K::String},     {"cache_id", K::String},
                           {"store_fakeip", K::Bool}, {"store_rdrc", K::Bool}, {"rdrc_timeout", K::Duration}};

// Picks the field list by the object's "type". A value that is not an object, or has no type, is
// looked up under an empty name and so fails as unknown. The result refers into `table`, which
// must outlive its use; `what` only fills in the error text.
const Schema& schemaOf(const std::map<std::string, Schema>& table, const json& object, const QString& where,
                       const char* what) {
    const auto type = object.is_object() ? object.find("type") : object.end();
    // A type such as 5 is reported as a mismatch on "type", through the first header field,
    // instead of as an unknown type.
    if (type != object.end() && !type->is_string())
        checkValue(*type, kHeader[0], where);
    const std::string name = type != object.end() ? type->get<std::string>() : "";
    const auto schema = table.find(name);
    if (schema == table.end())
        fail(where,
             QStringLiteral("unknown %1 type: %2").arg(QLatin1String(what), QString::fromStdString(name)));
    return schema->second;
}

// Compares with ASCII ranges, so digits of other scripts do not count as hexadecimal.
bool isHex(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// True for empty text as well, so the caller has to check the length, as hashLike does.
bool allHex(QStringView text) {
    for (QChar c : text)
        if (!isHex(c))
            return false;
    return true;
}

// Accepts one to three digits without a leading zero: "0" and "255" pass for a maximum of 255,
// "01" and "256" do not. The length limit keeps the value at 999 or below, so the sum cannot
// overflow.
bool decimal(QStringView text, int max) {
    if (text.isEmpty() || text.size() > 3 || (text.size() > 1 && text[0] == QLatin1Char('0')))
        return false;
    int value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
    }
    return value <= max;
}

bool ipv4(QStringView text) {
    // The split keeps empty parts, so "1.2.3." still gives four fields and fails because decimal
    // refuses the empty last one.
    const auto fields = text.split(QLatin1Char('.'));
    if (fields.size() != 4)
        return false;
    for (QStringView field : fields)
        if (!decimal(field, 255))
            return false;
    return true;
}

// net/netip parseIPv6: hex groups of one to four digits, one "::", an IPv4 tail as the last two groups.
bool ipv6(QStringView text) {
    int groups = 0;
    bool ellipsis = false;
    qsizetype i = 0;
    // A leading "::" is consumed before the loop, which otherwise expects each round to start with
    // a group. "::" by itself is already a complete address.
    if (text.startsWith(QLatin1String("::"))) {
        ellipsis = true;
        i = 2;
        if (i == text.size())
            return true;
    }
    while (i < text.size()) {
        qsizetype end = i;
        // Scans up to five digits, one more than a group may have, so that "12345" is seen as too
        // long and not cut to four.
        while (end < text.size() && end - i < 5 && isHex(text[end]))
            ++end;
        if (end < text.size() && text[end] == QLatin1Char('.')) {
            if (groups > 6 || !ipv4(text.mid(i)))
                return false;
            groups += 2;
            break;
        }
        if (end == i || end - i > 4)
            return false;
        ++groups;
        i = end;
        if (i == text.size())
            break;
        // A group must be followed by a colon and something more, which refuses "1:2:". "1::" gets
        // through, since its second colon is then taken as the ellipsis.
        if (text[i] != QLatin1Char(':') || i + 1 == text.size())
            return false;
        ++i;
        if (text[i] == QLatin1Char(':')) {
            if (ellipsis)
                return false;
            ellipsis = true;
            if (++i == text.size())
                break;
        }
        if (groups > 8)
            return false;
    }
    // The ellipsis must stand for at least one group, so "1:2:3:4:5:6:7::" with seven passes and
    // eight written groups around a "::" fail. Without it, exactly eight are needed.
    return ellipsis ? groups < 8 : groups == 8;
}

} // namespace

void checkOutboundFields(const json& outbound, const QString& where) {
    // json::value throws on anything but an object, so is_object has to come first. A type that is
    // not a string simply compares unequal and is reported by schemaOf.
    if (outbound.is_object() && outbound.value("type", json()) == "wireguard")
        return; // refused as a whole at start (core_config.cpp)
    // schemaOf runs first, as an argument, so a wrong type is reported before any unknown field.
    checkObject(outbound, schemaOf(kOutbounds, outbound, where, "outbound"), where);
    if (const auto transport = outbound.find("transport"); transport != outbound.end())
        checkTransport(*transport, where + QStringLiteral(".transport"));
}

void checkInboundFields(const json& inbound, const QString& where) {
    checkObject(inbound, schemaOf(kInbounds, inbound, where, "inbound"), where);
    // The schema lets "users" through as Kind::Any, so its shape is settled here. Null counts as
    // no users, and an inbound type without the field has already been refused by checkObject.
    // Errors in any entry share the path ".users", without an index.
    if (const auto users = inbound.find("users"); users != inbound.end() && !users->is_null()) {
        if (!users->is_array())
            fail(where + QStringLiteral(".users"),
                 QStringLiteral("json: cannot unmarshal %1 into Go value of type []auth.User")
                     .arg(QLatin1String(jsonTypeName(*users))));
        for (const json& user : *users)
            checkObject(user, kUser, where + QStringLiteral(".users"));
    }
}

void checkDnsServerFields(const json& server, const QString& where) {
    // The label makes an unlisted type read "unknown transport type: ..." and not "unknown server
    // type".
    checkObject(server, schemaOf(kDnsServers, server, where, "transport"), where);
}

void checkCacheFileFields(const json& cacheFile, const QString& where) {
    checkObject(cacheFile, kCacheFile, where);
}

bool isGoAddressOrPrefix(const QString& text) {
    QStringView address = text;
    const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        address = address.left(slash);
    bool v4;
    if (address.contains(QLatin1Char(':')))
        v4 = false;
    else if (address.contains(QLatin1Char('.')))
        v4 = true;
    else
        return false;
    if (!v4) {
        // A zone is allowed on a bare address, never in a prefix.
        const qsizetype percent = address.indexOf(QLatin1Char('%'));
        // "fe80::1%eth0" is tested as "fe80::1"; an empty zone, as in "fe80::1%", is refused. The
        // name of the zone itself is not checked.
        if (percent >= 0) {
            if (slash >= 0 || percent + 1 == address.size())
                return false;
            address = address.left(percent);
        }
    }
    if (!(v4 ? ipv4(address) : ipv6(address)))
        return false;
    // The length follows the rules of decimal, so "/33" on an IPv4 address, "/08" and a slash with
    // nothing after it all fail.
    return slash < 0 || decimal(QStringView(text).mid(slash + 1), v4 ? 32 : 128);
}

// Recognizes the wrapping by total length, strips it, then tests what is left. The bare forms have
// 36 characters with dashes or 32 without; braces add 2, giving 38 and 34, and the "urn:uuid:"
// prefix adds 9, giving 45 and 41.
bool isGoUuid(const QString& text) {
    auto canonical = [](QStringView s) {
        if (s.size() != 36)
            return false;
        for (qsizetype i = 0; i < s.size(); ++i) {
            // Dashes at these places split the 32 digits into groups of 8, 4, 4, 4 and 12; each
            // other position must hold a hexadecimal digit.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? s[i] != QLatin1Char('-') : !isHex(s[i]))
                return false;
        }
        return true;
    };
    auto hashLike = [](QStringView s) {
        return s.size() == 32 && allHex(s);
    };
    QStringView s = text;
    if (s.size() == 34 || s.size() == 38) {
        if (!s.startsWith(QLatin1Char('{')) || !s.endsWith(QLatin1Char('}')))
            return false;
        s = s.mid(1, s.size() - 2);
    } else if (s.size() == 41 || s.size() == 45) {
        if (!s.startsWith(QLatin1String("urn:uuid:")))
            return false;
        s = s.mid(9);
    }
    return canonical(s) || hashLike(s);
}

std::optional<QByteArray> decodeRawUrlBase64(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]*$"));
    // Strict checks come first because fromBase64 skips invalid characters by default and would
    // return bytes for malformed text. Padding with "=" is refused too. Four characters carry
    // three bytes, so a remainder of one holds only 6 bits and cannot form a byte; 43 characters
    // leave a remainder of 3 and decode to 32 bytes. Empty text gives an empty array, not a
    // failure.
    if (!form.match(text).hasMatch() || text.size() % 4 == 1)
        return std::nullopt;
    return QByteArray::fromBase64(text.toLatin1(),
                                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}
