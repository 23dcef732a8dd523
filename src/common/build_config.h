#pragma once

#include <QList>
#include <QString>

// One entry of the built-in relay list: a server inside Russia on the operators' white lists.
struct RelayEntry {
    QString server;
    int port = 443;
    QString publicKey;
    QString shortId;
    QString serverName;
};

// The fixed profile of the bootstrap run that reaches the backend while the tunnel is down.
struct RelayProfile {
    QString userId;
    QString directNameA;
    QString directNameB;
    QString directPublicKey;
    QString directShortId;
    QString serviceName;
    QList<RelayEntry> relays;
};

// Addresses and values fixed in the build. Compiled-in defaults come from CMake; the JSON file
// named by TORVEX_ENDPOINTS may override any of them (tests, the demo, staging deployments).
struct BuildConfig {
    QString accountApiBase;
    QString vpnApiBase;
    QString vpnWebBase;
    QString updateSiteBase;
    QString vpnServerAddress;
    QString relayServerAddress;
    QString geoLookupUrl;
    QString probeUrl;
    QString remoteDnsServer;
    QString providerDomain;
    QString builtinProxyCidr;
    RelayProfile relay;

    static BuildConfig defaults();

    // Applies an override document to `base`. Returns false and leaves `base` untouched when the
    // document is malformed; `problem` then says why. Unknown keys are reported and skipped.
    static bool applyOverrides(BuildConfig& base, const QByteArray& json, QString* problem);

    // Defaults plus the TORVEX_ENDPOINTS file when set; a bad file is reported on stderr and ignored.
    static BuildConfig load();
};
