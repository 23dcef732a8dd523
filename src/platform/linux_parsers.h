#pragma once

#include <QString>
#include <optional>

namespace linuxsys {

// Gateway of the default route with the smallest metric in /proc/net/route; the first line wins
// on equal metrics. Routes that are down or have no gateway are skipped.
std::optional<QString> parseDefaultGateway(const QString& procNetRoute);

// One Exec line of a desktop entry that starts `executable` with "--autostart".
QString autostartExecLine(const QString& executable);

} // namespace linuxsys
