/*
 * Builds the configuration in two layers: compiled-in defaults, then, in builds with
 * TORVEX_ENDPOINTS_OVERRIDE, a JSON document laid over them. Overrides are applied to a copy that
 * replaces the caller's config only after the whole document has been accepted. The relay list is
 * derived data: both layers collect the shared key, short id and names first and generate the
 * entries last, because each entry also copies the relay server address.
 */
#include "build_config.h"

#include "build_config_defaults.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>
#include <cstdio>
#include <map>

namespace {

// Replaces the whole list, so calling it again does not add duplicates. It reads
// `config.relayServerAddress`, which must have its final value before the call. Three names give
// three entries that differ only in `serverName`, all on port 443.
void rebuildRelays(BuildConfig& config, const QString& publicKey, const QString& shortId,
                   const QStringList& names) {
    config.relay.relays.clear();
    for (const QString& name : names)
        config.relay.relays.append(RelayEntry{config.relayServerAddress, 443, publicKey, shortId, name});
}

} // namespace

BuildConfig BuildConfig::defaults() {
    BuildConfig c;
    // QStringLiteral accepts only string literals, so each of these macros must expand to one.
    c.accountApiBase = QStringLiteral(TORVEX_DEFAULT_ACCOUNT_API_BASE);
    c.vpnApiBase = QStringLiteral(TORVEX_DEFAULT_VPN_API_BASE);
    c.vpnWebBase = QStringLiteral(TORVEX_DEFAULT_VPN_WEB_BASE);
    c.updateSiteBase = QStringLiteral(TORVEX_DEFAULT_UPDATE_SITE_BASE);
    c.vpnServerAddress = QStringLiteral(TORVEX_DEFAULT_VPN_SERVER_ADDRESS);
    c.relayServerAddress = QStringLiteral(TORVEX_DEFAULT_RELAY_SERVER_ADDRESS);
    c.geoLookupUrl = QStringLiteral(TORVEX_DEFAULT_GEO_LOOKUP_URL);
    c.probeUrl = QStringLiteral(TORVEX_DEFAULT_PROBE_URL);
    c.remoteDnsServer = QStringLiteral(TORVEX_DEFAULT_REMOTE_DNS_SERVER);
    c.providerDomain = QStringLiteral(TORVEX_DEFAULT_PROVIDER_DOMAIN);
    c.builtinProxyCidr = QStringLiteral(TORVEX_DEFAULT_BUILTIN_PROXY_CIDR);
    c.relay.userId = QStringLiteral(TORVEX_DEFAULT_RELAY_USER_ID);
    c.relay.directNameA = QStringLiteral(TORVEX_DEFAULT_RELAY_DIRECT_NAME_A);
    c.relay.directNameB = QStringLiteral(TORVEX_DEFAULT_RELAY_DIRECT_NAME_B);
    c.relay.directPublicKey = QStringLiteral(TORVEX_DEFAULT_RELAY_DIRECT_PUBLIC_KEY);
    c.relay.directShortId = QStringLiteral(TORVEX_DEFAULT_RELAY_DIRECT_SHORT_ID);
    c.relay.serviceName = QStringLiteral(TORVEX_DEFAULT_RELAY_SERVICE_NAME);
    // Has to come after `relayServerAddress` is set above, or the entries would carry an empty
    // server.
    rebuildRelays(c, QStringLiteral(TORVEX_DEFAULT_RELAY_PUBLIC_KEY),
                  QStringLiteral(TORVEX_DEFAULT_RELAY_SHORT_ID),
                  {QStringLiteral(TORVEX_DEFAULT_RELAY_NAME_1), QStringLiteral(TORVEX_DEFAULT_RELAY_NAME_2),
                   QStringLiteral(TORVEX_DEFAULT_RELAY_NAME_3)});
    return c;
}

bool BuildConfig::applyOverrides(BuildConfig& base, const QByteArray& json, QString* problem) {
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // Text that does not parse gives a null document and the parser's message; valid JSON such as
    // `[1]` is not null but fails the object test.
    if (doc.isNull() || !doc.isObject()) {
        if (problem)
            *problem = doc.isNull() ? parseError.errorString() : QStringLiteral("not a JSON object");
        return false;
    }

    // Relay entries share key, short id and server; they are rebuilt once all keys are applied.
    BuildConfig next = base;
    // `value(0)` yields a default-constructed entry for an empty list, so the key and short id are
    // then empty instead of the access failing.
    QString relayPublicKey = next.relay.relays.value(0).publicKey;
    QString relayShortId = next.relay.relays.value(0).shortId;
    QStringList relayNames;
    for (const RelayEntry& entry : next.relay.relays)
        relayNames << entry.serverName;
    // The table below takes the addresses of elements 0 to 2, so they must exist: a base with one
    // relay gets two empty names added.
    while (relayNames.size() < 3)
        relayNames << QString();

    // Maps each accepted key, matched exactly, to the string it overwrites. The pointers lead into
    // `next` and the locals above, so `relayNames` must not be resized or copied while the table
    // is in use.
    const std::map<QString, QString*> fields = {
        {"ACCOUNT_API_BASE", &next.accountApiBase},
        {"VPN_API_BASE", &next.vpnApiBase},
        {"VPN_WEB_BASE", &next.vpnWebBase},
        {"UPDATE_SITE_BASE", &next.updateSiteBase},
        {"VPN_SERVER_ADDRESS", &next.vpnServerAddress},
        {"RELAY_SERVER_ADDRESS", &next.relayServerAddress},
        {"GEO_LOOKUP_URL", &next.geoLookupUrl},
        {"PROBE_URL", &next.probeUrl},
        {"REMOTE_DNS_SERVER", &next.remoteDnsServer},
        {"PROVIDER_DOMAIN", &next.providerDomain},
        {"BUILTIN_PROXY_CIDR", &next.builtinProxyCidr},
        {"RELAY_USER_ID", &next.relay.userId},
        {"RELAY_DIRECT_NAME_A", &next.relay.directNameA},
        {"RELAY_DIRECT_NAME_B", &next.relay.directNameB},
        {"RELAY_DIRECT_PUBLIC_KEY", &next.relay.directPublicKey},
        {"RELAY_DIRECT_SHORT_ID", &next.relay.directShortId},
        {"RELAY_SERVICE_NAME", &next.relay.serviceName},
        {"RELAY_PUBLIC_KEY", &relayPublicKey},
        {"RELAY_SHORT_ID", &relayShortId},
        {"RELAY_NAME_1", &relayNames[0]},
        {"RELAY_NAME_2", &relayNames[1]},
        {"RELAY_NAME_3", &relayNames[2]},
    };

    const QJsonObject object = doc.object();
    QStringList unknown;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto field = fields.find(it.key());
        if (field == fields.end()) {
            unknown << it.key();
            continue;
        }
        // Values written before this point exist only in `next`. With {"PROBE_URL": "x",
        // "RELAY_NAME_1": 5} the first is stored, the second returns false, and `base` keeps its
        // old probe URL.
        if (!it.value().isString()) {
            if (problem)
                *problem = QStringLiteral("\"%1\" is not a string").arg(it.key());
            return false;
        }
        *field->second = it.value().toString();
    }
    // Runs after the loop so that a new RELAY_SERVER_ADDRESS reaches every entry, wherever its key
    // stood in the document.
    rebuildRelays(next, relayPublicKey, relayShortId, relayNames);
    base = next;
    // `problem` is also written on success: empty when every key was known, otherwise a list of
    // the skipped ones. `load()` relies on this to tell a clean result from one with a warning.
    if (problem)
        *problem =
            unknown.isEmpty() ? QString() : QStringLiteral("unknown keys skipped: ") + unknown.join(", ");
    return true;
}

BuildConfig BuildConfig::load() {
    BuildConfig config = defaults();
#ifndef TORVEX_ENDPOINTS_OVERRIDE
    // A user build: whatever can set the environment must not redirect passwords and tokens.
    return config;
#else
    const QString path = qEnvironmentVariable("TORVEX_ENDPOINTS");
    if (path.isEmpty())
        return config;
    QFile file(path);
    QString problem;
    // A file that cannot be opened or is rejected falls through to the last message, with `config`
    // still holding the defaults. Unknown keys alone only cause a warning, and the overrides that
    // were recognised stay in force.
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else if (!applyOverrides(config, file.readAll(), &problem)) {
        // problem already says why
    } else if (problem.isEmpty()) {
        return config;
    } else {
        std::fprintf(stderr, "TORVEX_ENDPOINTS %s: %s\n", qPrintable(path), qPrintable(problem));
        return config;
    }
    std::fprintf(stderr, "TORVEX_ENDPOINTS %s ignored: %s\n", qPrintable(path), qPrintable(problem));
    return config;
#endif
}
