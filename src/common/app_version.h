#pragma once

#include <QString>

// The running build: the version shown to users and the build number compared with the manifest.
inline constexpr int kAppBuild = 30;
inline QString appVersion() {
    return QStringLiteral("1.0.29");
}
