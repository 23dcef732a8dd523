#pragma once

#include "common/timings.h"
#include "lan_credentials.h"
#include "vpn_types.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class Platform;
class SettingsStore;
struct BuildConfig;

// The phone's proxies: through its tunnel ("phone") and out of its own connection ("phone-direct").
constexpr quint16 kPhoneTunnelPort = 46880;
constexpr quint16 kPhoneDirectPort = 46881;

// The login for the phone's proxies: user "torvex", the password derived from "lan_seed" (or,
// while it is unset, the VPN backend's address). Never stored.
LanCredentials lanCredentials(const SettingsStore& settings, const BuildConfig& config);

// IPv4 gateway of the default route with the smallest metric; none when there is none or the
// routing table cannot be read.
QCoro::Task<std::optional<QString>> defaultGateway(Platform& platform);

// True when a SOCKS5 proxy at address:port offers user/password authentication and accepts
// these credentials. Never throws; the connection is closed in every case.
QCoro::Task<bool> probePhoneProxy(QString address, LanCredentials credentials,
                                  quint16 port = kPhoneTunnelPort, Timings timings = {});

// The default gateway when it is a phone that offers the service's proxies to this account.
QCoro::Task<std::optional<PhoneHost>> detectPhone(Platform& platform, LanCredentials credentials,
                                                  quint16 port = kPhoneTunnelPort, Timings timings = {});

// Finds a tethering phone that offers the service's proxies; none means the computer's own tunnel.
class PhoneRoute {
public:
    virtual ~PhoneRoute() = default;
    virtual QCoro::Task<std::optional<PhoneHost>> detectPhone(LanCredentials credentials) = 0;
};

// The real detection: the default gateway, proved by a probe of its tunnel proxy.
class GatewayPhoneRoute : public PhoneRoute {
public:
    GatewayPhoneRoute(Platform& platform, Timings timings, quint16 port = kPhoneTunnelPort)
        : m_platform(platform), m_timings(timings), m_port(port) {}
    QCoro::Task<std::optional<PhoneHost>> detectPhone(LanCredentials credentials) override;

private:
    Platform& m_platform;
    Timings m_timings;
    quint16 m_port;
};
