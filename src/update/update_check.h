#pragma once

#include "common/timings.h"
#include "engine/vpn_types.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// The manifest's address on the update site.
QString manifestUrl(const QString& updateSiteBase);

// Whether the manifest or an installer may be fetched from `address`: where the build's own update
// site is https, only https (a network attacker could otherwise supply both the installer and its
// digest), or plain http to a loopback address, where the local stand-ins run.
bool updateAddressAllowed(const QString& address, const QString& buildUpdateSite);

// Reads a manifest body: none when it offers nothing newer than `appBuild`; throws UserError when
// the body is not UTF-8, not a JSON object, or a typed field has another type.
std::optional<UpdateInfo> parseManifest(const QByteArray& body, int appBuild);

// Fetches and reads the manifest. An answer other than 200 offers nothing; a transport failure,
// a time-out or a malformed manifest throws.
QCoro::Task<std::optional<UpdateInfo>> checkForUpdate(QString url, int appBuild, Timings timings);
