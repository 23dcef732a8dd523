/*
 * Checks that the rule-set encoder, the decoder, the source reader and the two match functions
 * agree with each other. Rules go through the encoder, and the file is then either inflated and
 * compared with expected bytes, or decoded and compared or matched. Many damaged files are built
 * the other way round, by compressing a handmade payload behind a valid four-byte header so that
 * the decoder gets as far as the payload. The encoder and the source reader report bad input by
 * throwing std::invalid_argument, while the decoder returns an empty result and fills the error
 * text.
 */
#include "srs_codec.h"
#include "srs_source.h"

#include <QHostAddress>
#include <gtest/gtest.h>
#include <stdexcept>
#include <zlib.h>

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Skips the four header bytes and inflates the rest, so tests compare payload bytes and do not
// depend on how zlib chose to compress them.
QByteArray inflatePayload(const QByteArray& file) {
    z_stream stream{};
    EXPECT_EQ(inflateInit(&stream), Z_OK);
    QByteArray in = file.mid(4);
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = uInt(in.size());
    QByteArray out(1 << 20, '\0');
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    // Z_STREAM_END comes back from this single call only if the input is complete and its output
    // fits in the 1 MiB buffer, so a larger payload needs a larger buffer.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(qsizetype(stream.total_out));
    inflateEnd(&stream);
    return out;
}

QByteArray fileWithPayload(const QByteArray& payload) {
    // compressBound gives the worst-case size, so compress2 has room enough. length goes in as the
    // capacity and comes out as the size written.
    uLongf length = compressBound(uLong(payload.size()));
    QByteArray out(qsizetype(length), '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length,
              reinterpret_cast<const Bytef*>(payload.constData()), uLong(payload.size()), 9);
    // Without this cut, unused zero bytes would follow the stream, and the decoder refuses files
    // with bytes after the stream.
    out.resize(qsizetype(length));
    return QByteArray("SRS\x02", 4) + out;
}

RuleSet oneRule(RuleSetRule rule) {
    RuleSet set;
    set.rules.push_back(std::move(rule));
    return set;
}

RuleSetRule decodedRule(const RuleSet& set) {
    QString error;
    auto decoded = decodeRuleSet(encodeRuleSet(set), &error);
    EXPECT_TRUE(decoded) << error.toStdString();
    EXPECT_EQ(decoded->rules.size(), 1u);
    return decoded->rules.front();
}

TEST(SrsEncode, WorkedExamplesByteForByte) {
    struct Case {
        const char* name;
        RuleSetRule rule;
        const char* payload;
    };
    const Case cases[] = {
        {"suffix a",
         {.domainSuffix = {"a"}},
         "01 00 02 00 01 0000000000000004 01 000000000000001A 02 610A FF 00"},
        {"ip set",
         {.ipCidr = {"10.0.0.0/8", "10.1.0.0/16"}},
         "01 00 06 01 0000000000000001 04 0A000000 04 0AFFFFFF FF 00"},
        // Two sibling leaves under the root.
        {"domains a b",
         {.domain = {"b", "a"}},
         "01 00 02 00 01 0000000000000006 01 000000000000001C 02 6162 FF 00"},
        // The 0x0A key sorts before the longer domain that shares its first byte.
        {"domain ab + suffix b",
         {.domain = {"ab"}, .domainSuffix = {"b"}},
         "01 00 02 00 01 000000000000000C 01 0000000000000072 03 620A61 FF 00"},
        // A leaf inside the trie: the exact domain "a" and the subdomain suffix ".a".
        {"domain a + suffix .a",
         {.domain = {"a"}, .domainSuffix = {".a"}, .invert = true},
         "01 00 02 00 01 000000000000000A 01 000000000000006A 03 612E0D FF 01"},
    };
    for (const Case& c : cases) {
        const QByteArray file = encodeRuleSet(oneRule(c.rule));
        EXPECT_EQ(file.left(4), QByteArray("SRS\x02", 4)) << c.name;
        EXPECT_EQ(inflatePayload(file).toHex(' '), hex(c.payload).toHex(' ')) << c.name;
    }
}

TEST(SrsEncode, ItemsInTypeOrderAndEmptyItemsLeftOut) {
    RuleSetRule rule{.domainKeyword = {"kw"}, .domainRegex = {"^x$"}, .ipCidr = {"1.2.3.4"}};
    RuleSet set = oneRule(rule);
    set.rules.push_back({.domainSuffix = {"a"}});
    EXPECT_EQ(inflatePayload(encodeRuleSet(set)).toHex(' '),
              hex("02"
                  " 00 03 01 02 6B77 04 01 03 5E7824 06 01 0000000000000001 04 01020304 04 01020304 FF 00"
                  " 00 02 00 01 0000000000000004 01 000000000000001A 02 610A FF 00")
                  .toHex(' '));
}

TEST(SrsMatch, DomainAndSuffixForms) {
    struct Case {
        RuleSetRule rule;
        const char* query;
        bool expected;
    };
    const RuleSetRule suffix{.domainSuffix = {"example.com"}};
    const RuleSetRule dotSuffix{.domainSuffix = {".example.com"}};
    const RuleSetRule exact{.domain = {"example.com"}};
    const Case cases[] = {
        {suffix, "example.com", true},
        {suffix, "a.example.com", true},
        {suffix, "b.a.example.com", true},
        {suffix, "fooexample.com", false},
        {suffix, "example.co", false},
        {suffix, "example.com.evil", false},
        {dotSuffix, "example.com", false},
        {dotSuffix, "a.example.com", true},
        {dotSuffix, "fooexample.com", false},
        {exact, "example.com", true},
        {exact, "a.example.com", false},
        {exact, "xample.com", false},
        {{.domainSuffix = {"ru"}}, "sberbank.ru", true},
        {{.domainSuffix = {"ru"}}, "guru", false},
        {{.domainSuffix = {"пример.рф"}}, "почта.пример.рф", true},
        {{.domainSuffix = {"пример.рф"}}, "непример.рф", false},
        {{.domainKeyword = {"bank"}}, "www.sberbank.ru", true},
        {{.domainRegex = {"^mail\\.[a-z]+\\.ru$"}}, "mail.yandex.ru", true},
        {{.domainRegex = {"^mail\\.[a-z]+\\.ru$"}}, "mail.yandex.com", false},
        {{.domainSuffix = {"example.com"}, .invert = true}, "other.org", true},
        {{.domainSuffix = {"example.com"}, .invert = true}, "a.example.com", false},
        {{.ipCidr = {"10.0.0.0/8"}}, "example.com", false},
    };
    for (const Case& c : cases) {
        // Match on what the file says, not on what went in.
        QString error;
        const auto decoded = decodeRuleSet(encodeRuleSet(oneRule(c.rule)), &error);
        // ASSERT ends the test here, before an empty result could be dereferenced below.
        ASSERT_TRUE(decoded) << error.toStdString();
        EXPECT_EQ(ruleSetMatchesDomain(*decoded, QString::fromUtf8(c.query)), c.expected) << c.query;
    }
}

TEST(SrsMatch, Addresses) {
    const RuleSet set = oneRule({.ipCidr = {"10.0.0.0/8", "2a00:1450::/32", "192.0.2.7"}});
    struct Case {
        const char* address;
        bool expected;
    };
    const Case cases[] = {
        {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.0", false},
        {"9.255.255.255", false}, {"192.0.2.7", true},      {"192.0.2.8", false},
        {"2a00:1450::1", true},   {"2a00:1451::", false},   {"::ffff:10.1.2.3", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ruleSetMatchesAddress(set, QHostAddress(QString::fromLatin1(c.address))), c.expected)
            << c.address;
}

TEST(SrsEncode, CidrsAreMaskedSortedAndMerged) {
    struct Case {
        QStringList input;
        QStringList decoded;
    };
    const Case cases[] = {
        {{"10.1.0.0/16", "10.0.0.0/8"}, {"10.0.0.0/8"}},              // contained
        {{"10.128.0.0/9", "10.0.0.0/9"}, {"10.0.0.0/8"}},             // adjacent
        {{"10.1.2.3/8"}, {"10.0.0.0/8"}},                             // host bits dropped
        {{"1.0.0.0/24", "1.0.2.0/24"}, {"1.0.0.0/24", "1.0.2.0/24"}}, // a gap stays
        {{"1.0.0.0/24", "1.0.1.0/24", "1.0.2.0/24"}, {"1.0.0.0/23", "1.0.2.0/24"}},
        {{"192.0.2.1", "192.0.2.2"}, {"192.0.2.1/32", "192.0.2.2/32"}},       // adjacent, no block
        {{"2001:db8::/32", "10.0.0.0/8"}, {"10.0.0.0/8", "2001:db8::/32"}},   // IPv4 first
        {{"255.255.255.255", "255.255.255.254", "0.0.0.0/0"}, {"0.0.0.0/0"}}, // end of space
        {{"::/0", "ffff::1"}, {"::/0"}},
    };
    for (const Case& c : cases) {
        const RuleSetRule rule = decodedRule(oneRule({.ipCidr = c.input}));
        EXPECT_EQ(rule.ipCidr, c.decoded) << c.input.join(' ').toStdString();
    }
    // Merging shows in the bytes too: one range for two overlapping blocks.
    EXPECT_EQ(inflatePayload(encodeRuleSet(oneRule({.ipCidr = {"10.0.0.0/9", "10.64.0.0/10"}}))).mid(3, 9),
              hex("01 0000000000000001"));
}

TEST(SrsRoundTrip, DecodesWhatWasWritten) {
    RuleSetRule first;
    for (int i = 0; i < 300; ++i) // several words of leaf bits
        first.domain << QStringLiteral("host%1.example.org").arg(i);
    // Entries that merely overlap in meaning stay: .gov.ru comes back although ru covers it, and
    // the host names come back although example.org covers them.
    first.domainSuffix = {"ru", ".gov.ru", "xn--p1ai", "пример.рф", "example.org"};
    first.domain << "example.org"; // already listed as a suffix: kept once, as the suffix
    RuleSet set;
    set.rules.push_back(first);
    set.rules.push_back({.domainKeyword = {"sber", "gosuslugi"}, .domainRegex = {"^a+$"}, .invert = true});
    set.rules.push_back({.ipCidr = {"5.8.0.0/19", "2a02:6b8::/29"}});

    QString error;
    const auto decoded = decodeRuleSet(encodeRuleSet(set), &error);
    ASSERT_TRUE(decoded) << error.toStdString();
    ASSERT_EQ(decoded->rules.size(), 3u);
    // The decoder need not return domains and suffixes in the order they were given, so both sides
    // are sorted before comparing.
    QStringList domains = first.domain, suffixes = first.domainSuffix;
    domains.removeAll("example.org");
    domains.sort();
    suffixes.sort();
    QStringList gotDomains = decoded->rules[0].domain, gotSuffixes = decoded->rules[0].domainSuffix;
    gotDomains.sort();
    gotSuffixes.sort();
    EXPECT_EQ(gotDomains, domains);
    EXPECT_EQ(gotSuffixes, suffixes);
    // Keywords and regular expressions are compared unsorted, so their order has to survive the
    // round trip.
    EXPECT_EQ(decoded->rules[1].domainKeyword, set.rules[1].domainKeyword);
    EXPECT_EQ(decoded->rules[1].domainRegex, set.rules[1].domainRegex);
    EXPECT_TRUE(decoded->rules[1].invert);
    EXPECT_EQ(decoded->rules[2].ipCidr, set.rules[2].ipCidr);
    // The decoded form compiles to the same payload.
    EXPECT_EQ(inflatePayload(encodeRuleSet(*decoded)), inflatePayload(encodeRuleSet(set)));
    const RuleSet domainsOnly = oneRule(decoded->rules[0]);
    EXPECT_TRUE(ruleSetMatchesDomain(domainsOnly, "host299.example.org"));
    EXPECT_TRUE(ruleSetMatchesDomain(domainsOnly, "www.example.org"));
    EXPECT_FALSE(ruleSetMatchesDomain(domainsOnly, "host300.example.com"));
}

TEST(SrsEncode, RejectsBadInput) {
    const QString loneSurrogate(QChar(0xD800));
    struct Case {
        const char* name;
        RuleSetRule rule;
    };
    // One bad entry is enough to refuse the rule, as in the suffix list of a and an empty string.
    // Address text is not repaired: 10.0.0/8 is not padded to four parts. An IPv4-mapped entry is
    // refused here, although the matcher accepts such an address as a query.
    const Case cases[] = {
        {"empty rule", {}},
        {"empty domain", {.domain = {""}}},
        {"empty suffix", {.domainSuffix = {"a", ""}}},
        {"empty keyword", {.domainKeyword = {""}}},
        {"invalid UTF-16/8 domain", {.domain = {"a" + loneSurrogate}}},
        {"invalid UTF-16/8 keyword", {.domainKeyword = {loneSurrogate}}},
        {"line break in domain", {.domain = {"a\nb"}}},
        {"bad regex", {.domainRegex = {"(unclosed"}}},
        {"prefix too long", {.ipCidr = {"10.0.0.0/33"}}},
        {"short IPv4", {.ipCidr = {"10.0.0/8"}}},
        {"not an address", {.ipCidr = {"example.com"}}},
        {"netmask form", {.ipCidr = {"10.0.0.0/255.0.0.0"}}},
        {"IPv4-mapped", {.ipCidr = {"::ffff:10.0.0.1"}}},
        {"scoped", {.ipCidr = {"fe80::1%eth0"}}},
        {"empty cidr", {.ipCidr = {""}}},
    };
    for (const Case& c : cases)
        EXPECT_THROW(encodeRuleSet(oneRule(c.rule)), std::invalid_argument) << c.name;
    RuleSet version3 = oneRule({.domain = {"a"}});
    version3.version = 3;
    EXPECT_THROW(encodeRuleSet(version3), std::invalid_argument);
}

TEST(SrsDecode, RejectsDamagedFiles) {
    const QByteArray good =
        encodeRuleSet(oneRule({.domainSuffix = {"example.com"}, .ipCidr = {"10.0.0.0/8"}}));
    QString error;
    ASSERT_TRUE(decodeRuleSet(good, &error)) << error.toStdString();
    // Takes each shorter length from zero up, so cuts fall in the header, in the compressed data
    // and in the checksum that ends a zlib stream.
    for (qsizetype cut = 0; cut < good.size(); ++cut) {
        // Cleared so that a message left by the previous cut cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(decodeRuleSet(good.left(cut), &error)) << "cut at " << cut;
        EXPECT_FALSE(error.isEmpty());
    }

    struct Case {
        const char* name;
        QByteArray file;
    };
    // The explicit lengths keep the zero byte in the version 0 header, where a plain C string
    // would end. The bitmap case changes 1A, binary 11010 with three ones and two zeros, into 1B,
    // which has four ones and one zero. The next two rows break the same trie by dropping a label
    // and by marking a leaf at bit 8, beyond its nodes.
    const Case cases[] = {
        {"bad magic", QByteArray("SRT\x02", 4) + good.mid(4)},
        {"version 0", QByteArray("SRS\x00", 4) + good.mid(4)},
        {"version 4", QByteArray("SRS\x04", 4) + good.mid(4)},
        {"bytes after the stream", good + "x"},
        {"not zlib", QByteArray("SRS\x02garbage", 11)},
        {"invalid UTF-8 keyword", fileWithPayload(hex("01 00 03 01 02 C328 FF 00"))},
        {"logical rule", fileWithPayload(hex("01 01 00 00 00"))},
        {"unknown item", fileWithPayload(hex("01 00 05 00 FF 00"))},
        {"invert not a bool", fileWithPayload(hex("01 00 03 01 01 61 FF 02"))},
        {"data after the rules", fileWithPayload(hex("01 00 03 01 01 61 FF 00 00"))},
        {"rule count too high", fileWithPayload(hex("02 00 03 01 01 61 FF 00"))},
        {"bitmap ones != zeros + 1",
         fileWithPayload(hex("01 00 02 00 01 0000000000000004 01 000000000000001B 02 610A FF 00"))},
        {"labels too short",
         fileWithPayload(hex("01 00 02 00 01 0000000000000004 01 000000000000001A 01 61 FF 00"))},
        {"leaf outside the trie",
         fileWithPayload(hex("01 00 02 00 01 0000000000000100 01 000000000000001A 02 610A FF 00"))},
        {"IP range reversed",
         fileWithPayload(hex("01 00 06 01 0000000000000001 04 0A000001 04 0A000000 FF 00"))},
        {"IP length mismatch",
         fileWithPayload(hex("01 00 06 01 0000000000000001 04 0A000000 03 0AFFFF FF 00"))},
        {"huge string length", fileWithPayload(hex("01 00 03 01 FFFFFFFFFFFFFFFFFF01 FF 00"))},
    };
    for (const Case& c : cases) {
        error.clear();
        EXPECT_FALSE(decodeRuleSet(c.file, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

TEST(SrsSource, ReadsTheCoreSourceForm) {
    // A single string works in place of a list, as for domain here, and the type may be left out
    // or given as default.
    const RuleSet set = ruleSetFromSource(R"({"version": 2, "rules": [
        {"domain": "a.ru", "domain_suffix": ["b.ru", ".c.ru"], "invert": false},
        {"type": "default", "ip_cidr": ["10.0.0.0/8"], "invert": true}]})");
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[0].domain, QStringList{"a.ru"});
    EXPECT_EQ(set.rules[0].domainSuffix, (QStringList{"b.ru", ".c.ru"}));
    EXPECT_EQ(set.rules[1].ipCidr, QStringList{"10.0.0.0/8"});
    EXPECT_TRUE(set.rules[1].invert);

    // The dump form reads back to the same rules.
    const RuleSet again = ruleSetFromSource(ruleSetToSource(set));
    EXPECT_EQ(inflatePayload(encodeRuleSet(again)), inflatePayload(encodeRuleSet(set)));

    // Unknown keys such as domain_suffixes are refused instead of ignored, so a misspelt field
    // cannot drop out unnoticed. The text with \xC3 is an ordinary literal because raw strings do
    // not process escapes; that byte opens a two-byte UTF-8 sequence which the bracket after it
    // cannot continue.
    const char* bad[] = {
        R"({"rules": []})",
        R"({"version": 1, "rules": []})",
        R"({"version": 2, "rules": [{"domain_suffixes": ["a"]}]})",
        R"({"version": 2, "rules": [{"type": "logical", "mode": "and", "rules": []}]})",
        R"({"version": 2, "rules": [{"domain": [1]}]})",
        R"({"version": 2, "rules": [{"invert": "yes", "domain": "a"}]})",
        "{\"version\": 2, \"rules\": [{\"domain\": [\"a\xC3(\"]}]}",
        "[]",
        "{",
    };
    for (const char* text : bad)
        EXPECT_THROW(ruleSetFromSource(text), std::invalid_argument) << text;
}

} // namespace
