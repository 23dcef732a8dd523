#include "phone_route.h"

#include "common/build_config.h"
#include "shell/settings_store.h"

#include <QCryptographicHash>

namespace {
// Shared with the phone application; both sides derive the same password from the seed.
constexpr char kPasswordPrefix[] = "torvex-lan:1";
static_assert(sizeof(kPasswordPrefix) - 1 == 12);
} // namespace

LanCredentials lanCredentials(const SettingsStore& settings, const BuildConfig& config) {
    const QString seed = settings.get(keys::lanSeed).value_or(config.vpnApiBase).trimmed();
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray(kPasswordPrefix) + seed.toUtf8(), QCryptographicHash::Sha256);
    return LanCredentials{QStringLiteral("torvex"), QString::fromLatin1(digest.toHex().left(24))};
}
