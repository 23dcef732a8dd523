#pragma once

#include "common/timings.h"

#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;
class SettingsStore;
class VpnController;

// The compiled rule sets the core configuration names, in this order.
inline const QStringList kRuleSetNames{QStringLiteral("geosite-category-ru"),
                                       QStringLiteral("geosite-category-gov-ru"), QStringLiteral("geoip-ru"),
                                       QStringLiteral("geosite-ru-available-only-inside")};

// Copies the shipped rule files into `workingDirectory` ("rules/*.srs", "rules/direct.json",
// "bypass-rules.json") where they are missing. Never overwrites; a failure leaves that file out.
void seedRuleFiles(const QString& workingDirectory);

// "bypass-rules.json" of `workingDirectory` as a JSON object; the shipped document when that file
// is missing, unreadable or not an object.
nlohmann::ordered_json loadBypassRules(const QString& workingDirectory);

// Refreshes the rule files from the subscription host, at most once per `rulesRefreshEvery`.
// Silent: any failure ends the run and leaves "rules_updated" as it was, so the next connection
// tries again. Files already written by a failed run stay.
QCoro::Task<> updateRuleFiles(QString workingDirectory, SettingsStore& settings, Clock& clock,
                              Timings timings = {});

// Sets `gameRunning` from the running processes and notifies when it changes; a failed look at
// the processes changes nothing.
QCoro::Task<> scanGames(VpnController& controller);
// Whether one of the listed games runs now; none when there is nothing to look for or the look
// at the processes failed. Touches no state.
QCoro::Task<std::optional<bool>> gameRunningNow(VpnController& controller);
// Stores the result of a look at the processes; notifies when it changes.
void applyGameRunning(VpnController& controller, bool running);
