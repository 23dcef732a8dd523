#pragma once

#include <QString>

enum class VpnStatus { Disconnected, Connecting, Connected, Reconnecting };

// One outbound of the subscription as the controller lists it; delay 0 means not measured.
struct ProtocolEntry {
    QString tag;
    QString type;
    int delay = 0;
    bool operator==(const ProtocolEntry&) const = default;
};

// Live traffic figures reported by the core's control API.
struct TrafficSample {
    qint64 up = 0;
    qint64 down = 0;
};

// A phone that shares its connection and offers the service's proxies; used as the route.
struct PhoneHost {
    QString address;
    bool operator==(const PhoneHost&) const = default;
};

// An offer of a newer build found in the update manifest; the digest is lower-case hexadecimal.
struct UpdateInfo {
    QString version;
    int build = 0;
    QString url;
    QString sha256;
    qint64 size = 0;
    bool forced = false; // the manifest's oldest working build is newer than this one
    bool operator==(const UpdateInfo&) const = default;
};
