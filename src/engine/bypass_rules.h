#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// The lists of the bypass rules document that the core configuration and game mode use.
struct BypassRules {
    QStringList windowsDirectProcesses; // "windows_direct_processes"
    QStringList windowsGameProcesses;   // "windows_game_processes"
    QStringList forceProxyDomains;      // "force_proxy_domains"
    QStringList forceProxyIps;          // "force_proxy_ips"

    // Reads the four lists from the document; a missing key is an empty list. Throws UserError
    // when the document is not an object, a list is not a list, or an entry is not a string.
    static BypassRules fromJson(const nlohmann::ordered_json& document);
};

// The Russian direct list ("direct.json" in the rules folder): exact domains and domain suffixes.
struct DirectList {
    QStringList domains;
    QStringList suffixes;

    // A shorter list is treated as damaged and the built-in suffixes are used instead.
    static constexpr int kMinimumDomains = 100;
};

// Reads "direct.json" from `rulesFolder`. None when the file is missing, unreadable, not valid
// JSON, lacks either list, holds a non-string entry, or has fewer than kMinimumDomains domains.
std::optional<DirectList> loadDirectList(const QString& rulesFolder);
