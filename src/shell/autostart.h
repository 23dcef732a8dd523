#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class Platform;
class SettingsStore;

// Registration runs once per installation, and again at every start through a launcher while
// the task is registered, so the task keeps pointing at that launcher.
bool shouldRegisterAutostart(const SettingsStore& settings, const std::optional<QString>& launcherPath);

// Registers the logon start of the launcher (or `ownExecutable`) when it is due. Failures are
// silent: the attempt is recorded and not repeated.
QCoro::Task<> registerAutostartIfDue(SettingsStore& settings, Platform& platform,
                                     std::optional<QString> launcherPath, QString ownExecutable);
