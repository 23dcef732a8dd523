// Compiled rule sets (".srs"): decoding, matching, and encoding what was decoded.
#include "fuzz_support.h"
#include "srs_codec.h"

#include <QHostAddress>
#include <stdexcept>

// Decodes the input, then matches and re-encodes the set only if decoding accepted it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QString error;
    const std::optional<RuleSet> set = decodeRuleSet(fuzz::bytes(data, size), &error);
    if (!set)
        return 0;
    ruleSetMatchesDomain(*set, QStringLiteral("www.example.ru"));
    ruleSetMatchesAddress(*set, QHostAddress(QStringLiteral("192.168.1.1")));
    ruleSetMatchesAddress(*set, QHostAddress(QStringLiteral("2001:db8::1")));
    // A decoded set may still be refused here with invalid_argument; an exception of an unrelated
    // type escapes and ends the run.
    try {
        encodeRuleSet(*set);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
