/*
 * Converts between rule-set source JSON and RuleSet in both directions. Reading passes each rule
 * to ruleFrom and each of its item lists to stringList, and the first fault throws through bad(),
 * so a partly filled set is never returned. Entries are checked only for being strings; whether a
 * domain, regular expression or CIDR is valid is not looked at here. Writing takes the same fields
 * back through toJson.
 */
#include "srs_source.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

using nlohmann::ordered_json;

namespace {

// The checks that call this have no return of their own, so the code after them relies on it never
// returning.
[[noreturn]] void bad(const std::string& text) {
    throw std::invalid_argument(text);
}

// A lone "a.com" and the list ["a.com"] give the same result; an empty list is accepted and stays
// empty.
QStringList stringList(const ordered_json& value, const std::string& where) {
    QStringList out;
    if (value.is_string()) {
        out << QString::fromStdString(value.get<std::string>());
        return out;
    }
    if (!value.is_array())
        bad(where + ": expected a string or a list of strings");
    for (const auto& entry : value) {
        if (!entry.is_string())
            bad(where + ": expected a string or a list of strings");
        out << QString::fromStdString(entry.get<std::string>());
    }
    return out;
}

// Messages count rules from 1: a number under "ip_cidr" at index 1 is reported as rule 2
// "ip_cidr".
RuleSetRule ruleFrom(const ordered_json& value, size_t index) {
    const std::string where = "rule " + std::to_string(index + 1);
    if (!value.is_object())
        bad(where + ": expected an object");
    RuleSetRule rule;
    for (const auto& [key, item] : value.items()) {
        const std::string at = where + " \"" + key + "\"";
        if (key == "type") {
            if (item != "default")
                bad(at + ": only default rules are supported");
        } else if (key == "domain") {
            rule.domain = stringList(item, at);
        } else if (key == "domain_suffix") {
            rule.domainSuffix = stringList(item, at);
        } else if (key == "domain_keyword") {
            rule.domainKeyword = stringList(item, at);
        } else if (key == "domain_regex") {
            rule.domainRegex = stringList(item, at);
        } else if (key == "ip_cidr") {
            rule.ipCidr = stringList(item, at);
        } else if (key == "invert") {
            if (!item.is_boolean())
                bad(at + ": expected true or false");
            rule.invert = item.get<bool>();
        } else {
            bad(at + ": unsupported key");
        }
    }
    return rule;
}

ordered_json toJson(const QStringList& list) {
    ordered_json out = ordered_json::array();
    for (const QString& text : list)
        out.push_back(text.toStdString());
    return out;
}

} // namespace

RuleSet ruleSetFromSource(const QByteArray& json) {
    ordered_json doc;
    // The JSON library throws its own exception type, which is turned into std::invalid_argument
    // here so callers meet the one type the header promises.
    try {
        doc = ordered_json::parse(json.begin(), json.end());
    } catch (const ordered_json::exception& failure) {
        bad(std::string("not valid JSON: ") + failure.what());
    }
    if (!doc.is_object())
        bad("expected a JSON object");
    RuleSet set;
    for (const auto& [key, value] : doc.items()) {
        if (key == "version") {
            if (!value.is_number_integer() || value.get<int>() != 2)
                bad("\"version\": only version 2 is supported");
        } else if (key == "rules") {
            if (!value.is_array())
                bad("\"rules\": expected a list");
            for (size_t i = 0; i < value.size(); ++i)
                set.rules.push_back(ruleFrom(value[i], i));
        } else {
            bad("unsupported key \"" + key + "\"");
        }
    }
    // Checked after the loop because the keys may come in any order.
    if (!doc.contains("version"))
        bad("\"version\" is missing");
    return set;
}

QByteArray ruleSetToSource(const RuleSet& set) {
    ordered_json rules = ordered_json::array();
    for (const RuleSetRule& rule : set.rules) {
        ordered_json out = ordered_json::object();
        // These names must match the keys ruleFrom accepts, or the output could not be read back;
        // their order is the key order in each printed rule.
        const std::pair<const char*, const QStringList*> items[] = {
            {"domain", &rule.domain},
            {"domain_suffix", &rule.domainSuffix},
            {"domain_keyword", &rule.domainKeyword},
            {"domain_regex", &rule.domainRegex},
            {"ip_cidr", &rule.ipCidr},
        };
        for (const auto& [name, list] : items)
            if (!list->isEmpty())
                out[name] = toJson(*list);
        // Left out when false, which is what ruleFrom assumes for a missing key.
        if (rule.invert)
            out["invert"] = true;
        rules.push_back(std::move(out));
    }
    ordered_json doc = ordered_json::object();
    doc["version"] = set.version;
    doc["rules"] = std::move(rules);
    return QByteArray::fromStdString(doc.dump(2) + "\n");
}
