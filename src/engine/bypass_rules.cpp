/*
 * Reads two JSON rule documents with opposite attitudes to bad input. The bypass rules are parsed
 * strictly: a wrong type raises a UserError naming the list, while an absent list counts as empty.
 * The direct list is all or nothing: any defect yields no value, so the caller never receives a
 * partial list.
 */
#include "bypass_rules.h"

#include "common/user_error.h"

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

// A missing key and an explicit null both give an empty list; any other value that is not an array
// throws.
QStringList stringList(const Json& document, const char* key) {
    const auto found = document.find(key);
    if (found == document.end() || found->is_null())
        return {};
    if (!found->is_array())
        throw UserError(QStringLiteral("Правила обхода повреждены: \"%1\" не является списком")
                            .arg(QString::fromLatin1(key)));
    QStringList result;
    result.reserve(qsizetype(found->size()));
    // Counts by index because the message names the position, starting from zero: ["a", 5] reports
    // element 1.
    for (std::size_t i = 0; i < found->size(); ++i) {
        const Json& entry = (*found)[i];
        if (!entry.is_string())
            throw UserError(
                QStringLiteral("Правила обхода повреждены: элемент %1 списка \"%2\" не является строкой")
                    .arg(i)
                    .arg(QString::fromLatin1(key)));
        result << QString::fromStdString(entry.get_ref<const std::string&>());
    }
    return result;
}

// Like stringList, but any problem gives none instead of a failure.
std::optional<QStringList> stringsOrNone(const Json& document, const char* key) {
    // Unlike in `stringList`, a missing key is a failure here, while an empty array is still a
    // valid, empty result.
    const auto found = document.find(key);
    if (found == document.end() || !found->is_array())
        return std::nullopt;
    QStringList result;
    result.reserve(qsizetype(found->size()));
    for (const Json& entry : *found) {
        if (!entry.is_string())
            return std::nullopt;
        result << QString::fromStdString(entry.get_ref<const std::string&>());
    }
    return result;
}

} // namespace

BypassRules BypassRules::fromJson(const Json& document) {
    if (!document.is_object())
        throw UserError(QStringLiteral("Правила обхода повреждены: документ не является объектом"));
    BypassRules rules;
    rules.windowsDirectProcesses = stringList(document, "windows_direct_processes");
    rules.windowsGameProcesses = stringList(document, "windows_game_processes");
    rules.forceProxyDomains = stringList(document, "force_proxy_domains");
    rules.forceProxyIps = stringList(document, "force_proxy_ips");
    return rules;
}

std::optional<DirectList> loadDirectList(const QString& rulesFolder) {
    QFile file(QDir(rulesFolder).filePath(QStringLiteral("direct.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so the next
    // check covers both cases.
    const Json document = Json::parse(text.cbegin(), text.cend(), nullptr, /*allow_exceptions=*/false);
    if (!document.is_object())
        return std::nullopt;
    auto domains = stringsOrNone(document, "domains");
    auto suffixes = stringsOrNone(document, "suffixes");
    // The size test comes last because it dereferences `domains`. 99 domains are refused and 100
    // accepted; `suffixes` must be present but may be empty.
    if (!domains || !suffixes || domains->size() < DirectList::kMinimumDomains)
        return std::nullopt;
    return DirectList{std::move(*domains), std::move(*suffixes)};
}
