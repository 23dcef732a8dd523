#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class QHostAddress;

// One headless "default" rule of a compiled rule set. Domain and suffix entries share one matcher;
// suffixes with a leading "." match only subdomains, without it the domain itself as well.
struct RuleSetRule {
    QStringList domain, domainSuffix, domainKeyword, domainRegex, ipCidr;
    bool invert = false;
};

struct RuleSet {
    int version = 2;
    std::vector<RuleSetRule> rules;
};

// The ".srs" file: "SRS", the version byte, then the zlib-compressed rules. Throws
// std::invalid_argument for a version other than 2, a rule without items, empty or malformed
// strings, an invalid regular expression or CIDR.
QByteArray encodeRuleSet(const RuleSet& set);

// Reads a ".srs" file of version 1 to 3 with default rules of the item types above. On failure
// returns none and, when `error` is given, says why. Domain and suffix entries come back in the
// matcher's sorted order; CIDRs as the smallest list of blocks covering the merged ranges.
std::optional<RuleSet> decodeRuleSet(const QByteArray& bytes, QString* error);

// Whether a rule with domain items (domain, suffix, keyword, regex) matches, as the core would.
bool ruleSetMatchesDomain(const RuleSet& set, const QString& domain);
// Whether a rule with CIDR items contains the address.
bool ruleSetMatchesAddress(const RuleSet& set, const QHostAddress& address);
