#pragma once

// The real core decodes its document with unknown fields disallowed and Go's typed JSON decoding;
// these checks refuse what it refuses, for the parts of the document this stand-in meets.

#include <QByteArray>
#include <QString>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// Fields and JSON types of one outbound of any type the core knows; throws ConfigError.
void checkOutboundFields(const nlohmann::json& outbound, const QString& where);
// The same for an inbound ("tun", "mixed", "socks", "http"), a DNS server and the cache file.
void checkInboundFields(const nlohmann::json& inbound, const QString& where);
void checkDnsServerFields(const nlohmann::json& server, const QString& where);
void checkCacheFileFields(const nlohmann::json& cacheFile, const QString& where);

// Whether Go's net/netip reads `text` as an address or a prefix (the core's "ip_cidr" items):
// dotted quads without leading zeros, IPv6 with at most one "::", a decimal prefix length.
bool isGoAddressOrPrefix(const QString& text);

// Go's uuid.FromString forms: canonical, 32 hex digits, braced, or with "urn:uuid:".
bool isGoUuid(const QString& text);

// base64.RawURLEncoding: URL-safe alphabet without padding; none when `text` is not that.
std::optional<QByteArray> decodeRawUrlBase64(const QString& text);
