#pragma once

#include "bypass_rules.h"
#include "lan_credentials.h"
#include "vpn_types.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

struct BuildConfig;
class VpnController;

// The routing mode of the setting "route_mode". Only `smart` changes the configuration.
enum class RouteMode { Smart, Global };

// "smart" or "global"; none for any other text.
std::optional<RouteMode> routeModeFromName(const QString& name);

// Whether the core reads `text` as an "ip_cidr" entry: an IPv4 or IPv6 address, or one with a
// "/" prefix length, in the strict notation of Go's net/netip (no leading zeros, no zone).
bool isAddressOrPrefix(const QString& text);

// Everything one build of the main core's configuration depends on.
struct CoreConfigInput {
    nlohmann::ordered_json subscription; // object with the list "outbounds"
    QString routeMode = QStringLiteral("smart");
    int proxyPort = 2080;
    QString rulesFolder;
    QString coreFolder;
    QString secret;
    BypassRules bypassRules;
    bool cdnInUse = false;
    // The platform's executable suffix (".exe" on Windows): the auxiliary core's process name,
    // which its own connections are routed direct by, carries it.
    QString executableSuffix;
    LanCredentials lanCredentials;
    std::optional<PhoneHost> phoneHost; // present: the phone layout

    // From the build configuration.
    QString providerDomain;
    QString builtinProxyCidr;
    QString probeUrl;
    QString remoteDnsServer;

    void takeBuildConfig(const BuildConfig& config);
};

// Turns the subscription, the settings and the rule files into the main core's configuration,
// and the subscription into the protocol list the controller shows.
class CoreConfigBuilder {
public:
    // The outbounds of a type the core carries, in subscription order and unchanged. Throws
    // UserError when "outbounds" is not a list or one of its elements is not an object.
    static std::vector<nlohmann::ordered_json> filterOutbounds(const nlohmann::ordered_json& subscription);

    // The configuration document, indented by two spaces. Throws UserError "В подписке нет
    // серверов" when nothing is left to connect through, and on an undecodable subscription or
    // an unknown route mode. What the core would refuse to start with is left out, and one line
    // per left-out outbound tag or list entry goes to `dropped`.
    static QByteArray buildCoreConfig(const CoreConfigInput& input, QStringList* dropped = nullptr);

    // One entry per kept outbound; each keeps the delay of the previous entry with its tag.
    static QList<ProtocolEntry> buildProtocolList(const nlohmann::ordered_json& subscription,
                                                  const QList<ProtocolEntry>& previous);
};

// Replaces the controller's protocol list from `subscription` and notifies its observers.
void refreshProtocolList(VpnController& controller, const nlohmann::ordered_json& subscription);
