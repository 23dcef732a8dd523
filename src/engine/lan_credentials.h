#pragma once

#include <QString>

// The login for the phone's SOCKS5 proxies. Derived afresh wherever it is needed, never stored.
struct LanCredentials {
    QString user;
    QString password;
    bool operator==(const LanCredentials&) const = default;
};
