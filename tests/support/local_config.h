#pragma once

#include "common/build_config.h"

namespace test {

// The build's values with every public service moved to a closed local port, so no test can
// reach outside this machine even when a lookup or probe runs that it did not ask for.
inline BuildConfig localConfig() {
    BuildConfig config = BuildConfig::defaults();
    config.probeUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
    config.geoLookupUrl = QStringLiteral("http://127.0.0.1:9");
    config.accountApiBase = QStringLiteral("http://127.0.0.1:9");
    config.vpnApiBase = QStringLiteral("http://127.0.0.1:9");
    config.vpnWebBase = QStringLiteral("http://127.0.0.1:9");
    config.updateSiteBase = QStringLiteral("http://127.0.0.1:9");
    config.vpnServerAddress = QStringLiteral("127.0.0.1");
    config.relayServerAddress = QStringLiteral("127.0.0.1");
    for (RelayEntry& relay : config.relay.relays)
        relay.server = config.relayServerAddress;
    return config;
}

} // namespace test
