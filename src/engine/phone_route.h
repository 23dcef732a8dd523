#pragma once

#include "lan_credentials.h"
#include "vpn_types.h"

#include <optional>
#include <qcoro/qcorotask.h>

class SettingsStore;
struct BuildConfig;

// The login for the phone's proxies: user "torvex", the password derived from "lan_seed" (or,
// while it is unset, the VPN backend's address). Never stored.
LanCredentials lanCredentials(const SettingsStore& settings, const BuildConfig& config);

// Finds a tethering phone that offers the service's proxies; none means the computer's own tunnel.
class PhoneRoute {
public:
    virtual ~PhoneRoute() = default;
    virtual QCoro::Task<std::optional<PhoneHost>> detectPhone(LanCredentials credentials) = 0;
};
