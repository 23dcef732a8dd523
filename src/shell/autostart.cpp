/*
 * Reads the stored settings to decide whether the logon start is due, attempts the registration
 * once and writes the outcome back to them.
 */
#include "autostart.h"

#include "platform/platform.h"
#include "settings/settings_store.h"

bool shouldRegisterAutostart(const SettingsStore& settings, const std::optional<QString>& launcherPath) {
    return !settings.autostartConfigured() || (settings.launchAtStartup() && launcherPath.has_value());
}

QCoro::Task<> registerAutostartIfDue(SettingsStore& settings, Platform& platform,
                                     std::optional<QString> launcherPath, QString ownExecutable) {
    if (!shouldRegisterAutostart(settings, launcherPath))
        co_return;
    bool registered = false;
    try {
        co_await platform.registerAutostart(launcherPath ? *launcherPath : ownExecutable);
        registered = true;
    } catch (...) {
    }
    // A failure leaves launchAtStartup as it was, so with it already true the next start through a
    // launcher tries again.
    if (registered)
        settings.set(keys::launchAtStartup, true);
    settings.set(keys::autostartConfigured, true);
}
