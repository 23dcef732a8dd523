/*
 * Encodes a rule set to a compact binary form, decodes it back, and tests domains and addresses
 * against one. Encoding turns the lists of each rule into sorted keys and merged ranges, writes
 * them as tagged items, and compresses the joined rules behind a short plain header. Decoding
 * walks the same layout with one bounds-checked reader and rebuilds text lists from it. The two
 * match functions work on those text lists, not on encoded bytes, and rebuild the trie or ranges
 * on each call. Bad input to encoding surfaces as an exception, while decoding turns failures into
 * an empty result and a message.
 */
#include "srs_codec.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>
#include <zlib.h>

namespace {

// Terminal labels of the domain trie: a suffix given with a leading dot matches subdomains only;
// one given without it matches the domain itself as well.
constexpr quint8 kDotSuffixLabel = 0x0D;
// Both labels are line-break characters, so a name containing one could be mistaken for a suffix
// key; domainKeys refuses such names for that reason.
constexpr quint8 kSuffixLabel = 0x0A;

// The first byte of a rule. The logical kind is known here only so that readRule can reject it
// with its own message.
constexpr quint8 kDefaultRule = 0x00;
constexpr quint8 kLogicalRule = 0x01;
// Tags that precede each item inside a rule. Writer and reader share them, so changing one makes
// existing files unreadable.
constexpr quint8 kItemDomain = 2;
constexpr quint8 kItemKeyword = 3;
constexpr quint8 kItemRegex = 4;
constexpr quint8 kItemIpCidr = 6;
// Ends the item list of a rule; the invert byte follows it directly.
constexpr quint8 kItemFinal = 0xFF;
constexpr quint8 kIpSetVersion = 1;

// The explicit length keeps the terminating zero out; the version byte comes straight after these
// three bytes.
const QByteArray kMagic("SRS", 3);

// Raised for malformed encoded data. It is caught in decodeRuleSet, while badInput reports
// unusable rule text with a different exception type that encodeRuleSet lets through to its
// caller.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void badInput(const QString& text) {
    throw std::invalid_argument(text.toStdString());
}

// ---- primitives

void writeUvarint(QByteArray& out, quint64 value) {
    // Seven bits go out per byte, lowest first, with the high bit set while more follow. 300
    // becomes 0xAC 0x02: the low bits 0x2C plus 0x80, then 300 >> 7 = 2.
    while (value >= 0x80) {
        out.append(char((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// Fixed eight bytes, most significant first; Reader::u64 rebuilds the value in the same order.
void writeU64(QByteArray& out, quint64 value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xFF));
}

void writeBytes(QByteArray& out, const QByteArray& bytes) {
    writeUvarint(out, quint64(bytes.size()));
    out.append(bytes);
}

// Forward-only cursor over encoded bytes. It keeps a reference, so the array must outlive it. All
// reads pass through need(), which keeps m_pos from ever exceeding the size.
class Reader {
public:
    explicit Reader(const QByteArray& data) : m_data(data) {}

    bool atEnd() const { return m_pos >= m_data.size(); }

    quint8 byte() {
        need(1);
        return quint8(m_data[m_pos++]);
    }

    quint64 uvarint() {
        quint64 value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const quint8 b = byte();
            // Nine bytes have supplied 63 bits by now, so the tenth may add just one. A larger
            // value would overflow, and a continuation bit here would mean an eleventh byte.
            if (shift == 63 && b > 1)
                throw DecodeError("number too large");
            value |= quint64(b & 0x7F) << shift;
            if (!(b & 0x80))
                return value;
        }
        throw DecodeError("number too large");
    }

    quint64 u64() {
        quint64 value = 0;
        for (int i = 0; i < 8; ++i)
            value = (value << 8) | byte();
        return value;
    }

    // The length is checked before the cast to a signed type, so a huge count read from the data
    // throws instead of turning negative.
    QByteArray bytes(quint64 count) {
        need(count);
        QByteArray out = m_data.mid(m_pos, qsizetype(count));
        m_pos += qsizetype(count);
        return out;
    }

private:
    void need(quint64 count) const {
        // Comparing with the remaining length, rather than adding count to m_pos, avoids overflow
        // for counts near the 64-bit limit.
        if (count > quint64(m_data.size() - m_pos))
            throw DecodeError("unexpected end of data");
    }

    const QByteArray& m_data;
    qsizetype m_pos = 0;
};

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Assigning to a QString forces the conversion, so it must come before hasError() is asked.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString readString(Reader& in) {
    const QByteArray raw = in.bytes(in.uvarint());
    auto text = strictUtf8(raw);
    if (!text)
        throw DecodeError("string is not valid UTF-8");
    return *text;
}

QStringList readStringList(Reader& in) {
    QStringList list;
    // Nothing is reserved from the count. Each string takes at least its length byte, so an
    // exaggerated count ends in a DecodeError once the data runs out.
    for (quint64 n = in.uvarint(); n > 0; --n)
        list << readString(in);
    return list;
}

// Checks an input string and gives its UTF-8 bytes.
QByteArray checkedUtf8(const QString& text, const char* field) {
    if (text.isEmpty())
        badInput(QStringLiteral("%1: empty string").arg(QLatin1String(field)));
    if (!QStringView(text).isValidUtf16())
        badInput(QStringLiteral("%1: %2 is not valid UTF-8").arg(QLatin1String(field), text));
    return text.toUtf8();
}

// Reverses code points, not bytes or UTF-16 units, so multi-byte characters and surrogate pairs
// stay whole. Reversal turns suffix matching into prefix matching: "a.com" becomes "moc.a".
QByteArray reversedUtf8(const QString& text) {
    QList<uint> points = text.toUcs4();
    std::reverse(points.begin(), points.end());
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size()).toUtf8();
}

// Inverse of reversedUtf8 for keys read from a file. Those bytes may be anything, so they are
// validated before the code points are taken.
QString reversedText(const QByteArray& utf8) {
    auto text = strictUtf8(utf8);
    if (!text)
        throw DecodeError("domain is not valid UTF-8");
    QList<uint> points = text->toUcs4();
    std::reverse(points.begin(), points.end());
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
}

// ---- domain trie (LOUDS, breadth first)

class BitVector {
public:
    // Bits fill each word from the lowest upward, and a new word starts at every multiple of 64.
    // bitAt reads in the same order.
    void append(bool bit) {
        if (m_size % 64 == 0)
            m_words.push_back(0);
        if (bit)
            m_words.back() |= quint64(1) << (m_size % 64);
        ++m_size;
    }
    // Sets a bit at any position and fills the gap with zeros, which suits leaf marks because the
    // nodes without a key are simply skipped.
    void set(size_t index) {
        if (m_words.size() <= index / 64)
            m_words.resize(index / 64 + 1, 0);
        m_words[index / 64] |= quint64(1) << (index % 64);
        m_size = std::max(m_size, index + 1);
    }
    const std::vector<quint64>& words() const { return m_words; }

private:
    std::vector<quint64> m_words;
    size_t m_size = 0;
};

bool bitAt(const std::vector<quint64>& words, size_t index) {
    // Positions past the last word read as zero, so a leaf bitmap may be shorter than the number
    // of nodes.
    return index / 64 < words.size() && (words[index / 64] >> (index % 64)) & 1;
}

// Sorted unique matcher keys for the domain and suffix lists of one rule.
std::vector<QByteArray> domainKeys(const QStringList& domains, const QStringList& suffixes) {
    std::vector<QByteArray> keys;
    // Shared by both loops, with suffixes first: a domain spelled the same as a suffix is dropped.
    // For "example.com" that loses nothing, since the suffix matches the domain itself too.
    QSet<QString> seen;
    for (const QString& suffix : suffixes) {
        checkedUtf8(suffix, "domain_suffix");
        if (suffix.contains(u'\n') || suffix.contains(u'\r'))
            badInput(QStringLiteral("domain_suffix: line breaks are not allowed"));
        if (seen.contains(suffix))
            continue;
        seen.insert(suffix);
        // The label goes after the reversed text, so it sits where the suffix ends. "example.com"
        // gives "moc.elpmaxe" plus 0x0A; ".example.com" gives "moc.elpmaxe." plus 0x0D, with the
        // dot kept.
        keys.push_back(reversedUtf8(suffix) + char(suffix.startsWith(u'.') ? kDotSuffixLabel : kSuffixLabel));
    }
    for (const QString& domain : domains) {
        checkedUtf8(domain, "domain");
        if (domain.contains(u'\n') || domain.contains(u'\r'))
            badInput(QStringLiteral("domain: line breaks are not allowed"));
        if (seen.contains(domain))
            continue;
        seen.insert(domain);
        keys.push_back(reversedUtf8(domain));
    }
    // QByteArray's operator< compares as unsigned bytes, like memcmp.
    std::sort(keys.begin(), keys.end());
    // buildLouds depends on this order and uniqueness: equal prefixes must be neighbours, and a
    // key must come before its extensions.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Flat form of the trie as stored. Nodes are numbered breadth first from 0; each contributes a 0
// bit per child and then a 1 bit, and labels holds one byte per 0 bit in the same order.
struct Louds {
    std::vector<quint64> leaves;
    std::vector<quint64> labelBitmap;
    QByteArray labels;
};

// Needs at least one key, sorted and without duplicates, because the root span reads keys[0] at
// once. For the single key "ab" the labels are "ab", the bitmap is 0 1 0 1 1, and node 2 is the
// leaf.
Louds buildLouds(const std::vector<QByteArray>& keys) {
    struct Span {
        size_t start, end, column;
    };
    // Each entry is a run of keys that share their first `column` bytes. Its index in the queue is
    // the node number, so entries are appended and never removed.
    std::vector<Span> queue{{0, keys.size(), 0}};
    BitVector leaves, bitmap;
    Louds out;
    for (size_t node = 0; node < queue.size(); ++node) {
        // Copied by value on purpose: push_back below may reallocate the queue, and a reference
        // into it would dangle.
        auto [start, end, column] = queue[node];
        // Just the first key of a run can end here, since the shorter key sorts first. Skipping it
        // keeps the loop below from indexing past its end; a duplicate would defeat that.
        if (column == size_t(keys[start].size())) {
            leaves.set(node);
            ++start;
        }
        for (size_t j = start; j < end;) {
            const size_t first = j;
            const char label = keys[j][qsizetype(column)];
            while (j < end && keys[j][qsizetype(column)] == label)
                ++j;
            queue.push_back({first, j, column + 1});
            out.labels.append(label);
            bitmap.append(false);
        }
        bitmap.append(true);
    }
    out.leaves = leaves.words();
    out.labelBitmap = bitmap.words();
    return out;
}

void writeWords(QByteArray& out, const std::vector<quint64>& words) {
    writeUvarint(out, words.size());
    for (quint64 word : words)
        writeU64(out, word);
}

QByteArray encodeDomainMatcher(const std::vector<QByteArray>& keys) {
    const Louds trie = buildLouds(keys);
    QByteArray out;
    // Version byte of the matcher; readDomainMatcher accepts no other value.
    out.append(char(0));
    // The leaf bitmap ends at the word holding the highest leaf.
    std::vector<quint64> leaves = trie.leaves;
    while (!leaves.empty() && leaves.back() == 0)
        leaves.pop_back();
    writeWords(out, leaves);
    writeWords(out, trie.labelBitmap);
    writeBytes(out, trie.labels);
    return out;
}

// The trie with explicit children, for matching and for reading keys back.
struct Trie {
    std::vector<bool> leaf;
    std::vector<int> parent;
    QByteArray label; // label of the edge into each node (unused for the root)
    std::vector<std::vector<std::pair<quint8, int>>> children;

    int child(int node, quint8 byte) const {
        for (const auto& [l, c] : children[size_t(node)])
            if (l == byte)
                return c;
        return -1;
    }
};

// Expands the stored bits while checking that they describe exactly one tree, so that malformed
// files fail here and not during a walk.
Trie trieFromLouds(const Louds& louds) {
    const size_t edges = size_t(louds.labels.size());
    const size_t nodes = edges + 1;
    // Every edge costs one 0 bit and every node one 1 bit. Two labels mean three nodes and 2 * 2 +
    // 1 = 5 bits, hence one 64-bit word.
    const size_t bits = 2 * edges + 1;
    if (louds.labelBitmap.size() != (bits + 63) / 64)
        throw DecodeError("domain matcher: label bitmap has the wrong length");
    Trie trie;
    trie.leaf.assign(nodes, false);
    trie.parent.assign(nodes, -1);
    trie.label = QByteArray(qsizetype(nodes), '\0');
    trie.children.resize(nodes);
    size_t node = 0, zeros = 0;
    for (size_t bit = 0; bit < bits; ++bit) {
        if (bitAt(louds.labelBitmap, bit)) {
            ++node;
            continue;
        }
        if (node >= nodes || zeros >= edges)
            throw DecodeError("domain matcher: malformed label bitmap");
        const size_t childId = zeros + 1;
        // A child must be numbered above its parent. This rules out cycles and self-links, and
        // trieKeys relies on it to find the parent's path already built.
        if (childId <= node)
            throw DecodeError("domain matcher: malformed label bitmap");
        trie.parent[childId] = int(node);
        trie.label[qsizetype(childId)] = louds.labels[qsizetype(zeros)];
        trie.children[node].push_back({quint8(louds.labels[qsizetype(zeros)]), int(childId)});
        ++zeros;
    }
    if (node != nodes || zeros != edges)
        throw DecodeError("domain matcher: label bitmap does not match the labels");
    // Padding after the last meaningful bit must be zero, so a bitmap with stray bits is refused
    // rather than ignored.
    for (size_t bit = 0; bit < louds.labelBitmap.size() * 64; ++bit)
        if (bit >= bits && bitAt(louds.labelBitmap, bit))
            throw DecodeError("domain matcher: malformed label bitmap");
    for (size_t i = 0; i < louds.leaves.size() * 64; ++i) {
        if (!bitAt(louds.leaves, i))
            continue;
        if (i >= nodes)
            throw DecodeError("domain matcher: leaf outside the trie");
        trie.leaf[i] = true;
    }
    return trie;
}

// Builds each node's path from its parent's in one ascending pass. Keys are collected breadth
// first, thus by length, and are sorted afterwards to give byte order.
std::vector<QByteArray> trieKeys(const Trie& trie) {
    std::vector<QByteArray> paths(trie.leaf.size());
    std::vector<QByteArray> keys;
    for (size_t node = 0; node < trie.leaf.size(); ++node) {
        if (node > 0)
            paths[node] = paths[size_t(trie.parent[node])] + trie.label[qsizetype(node)];
        if (trie.leaf[node])
            keys.push_back(paths[node]);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Walks the reversed query from the root and stops at the first rule that covers it. Exact domains
// can match only once the whole query is consumed.
bool trieMatches(const Trie& trie, const QByteArray& reversedQuery) {
    int node = 0;
    for (const char c : reversedQuery) {
        // Tested before the next byte is consumed: the path so far already includes the suffix's
        // own dot. With ".example.com", "a.example.com" matches here, while "example.com" ends one
        // step short.
        if (trie.child(node, kDotSuffixLabel) >= 0)
            return true;
        // A plain suffix counts only at a label boundary. With "example.com", "a.example.com" has
        // a dot next and matches; "notexample.com" has 't' next and falls off the trie.
        if (c == '.') {
            const int end = trie.child(node, kSuffixLabel);
            if (end >= 0 && trie.leaf[size_t(end)])
                return true;
        }
        node = trie.child(node, quint8(c));
        if (node < 0)
            return false;
    }
    // The query ended on this node: it is an exact domain, or the text of a suffix itself.
    return trie.leaf[size_t(node)] || trie.child(node, kDotSuffixLabel) >= 0 ||
           trie.child(node, kSuffixLabel) >= 0;
}

// ---- IP sets

struct IpRange {
    int size = 4; // 4 or 16 bytes
    // Inclusive bounds in network byte order, so comparing the arrays compares the addresses. IPv4
    // uses the first four bytes and leaves the rest zero, which keeps whole-array comparison
    // valid.
    std::array<quint8, 16> from{}, to{};

    bool operator<(const IpRange& other) const {
        // Size comes first, so all IPv4 ranges sort before IPv6 ones and mergedRanges never has to
        // join across the families.
        return std::tie(size, from, to) < std::tie(other.size, other.from, other.to);
    }
};

bool isV4Mapped(const Q_IPV6ADDR& a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0)
            return false;
    return a[10] == 0xFF && a[11] == 0xFF;
}

IpRange parseCidr(const QString& text) {
    checkedUtf8(text, "ip_cidr");
    // Always throws, so the code after each call can assume its check passed.
    const auto invalid = [&] {
        badInput(QStringLiteral("ip_cidr: %1 is not an address or CIDR").arg(text));
    };
    const qsizetype slash = text.indexOf(u'/');
    const QString addressText = slash < 0 ? text : text.left(slash);
    static const QRegularExpression ipv4(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    if (addressText.contains(u'%'))
        invalid();
    QHostAddress address;
    if (!address.setAddress(addressText))
        invalid();
    IpRange range;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        // The pattern insists on four decimal groups, whatever shorter spellings the address
        // parser would take.
        if (!ipv4.match(addressText).hasMatch())
            invalid();
        range.size = 4;
        const quint32 v = address.toIPv4Address();
        for (int i = 0; i < 4; ++i)
            range.from[size_t(i)] = quint8(v >> (24 - 8 * i));
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        if (isV4Mapped(v6))
            badInput(QStringLiteral("ip_cidr: %1: write IPv4-mapped addresses as IPv4").arg(text));
        range.size = 16;
        for (int i = 0; i < 16; ++i)
            range.from[size_t(i)] = v6[i];
    } else {
        invalid();
    }
    // An address without a slash stands for itself alone: /32 or /128.
    int prefix = range.size * 8;
    if (slash >= 0) {
        const QString prefixText = text.mid(slash + 1);
        static const QRegularExpression digits(QStringLiteral("^\\d{1,3}$"));
        bool ok = false;
        prefix = prefixText.toInt(&ok);
        // The digit pattern also turns away signs and spaces that a number parser may tolerate.
        if (!digits.match(prefixText).hasMatch() || !ok || prefix > range.size * 8)
            invalid();
    }
    for (int i = 0; i < range.size; ++i) {
        const int bitsHere = std::clamp(prefix - 8 * i, 0, 8);
        const quint8 mask = quint8(0xFF00 >> bitsHere);
        range.from[size_t(i)] &= mask;
        range.to[size_t(i)] = range.from[size_t(i)] | quint8(~mask);
    }
    return range;
}

// The address right after `a` within its size; false when `a` is the last one.
bool increment(std::array<quint8, 16>& a, int size) {
    for (int i = size - 1; i >= 0; --i) {
        // A byte that wraps to zero carries into the one before it. If all of them wrap, the array
        // is left at zero and the result is false.
        if (++a[size_t(i)] != 0)
            return true;
    }
    return false;
}

// Gives sorted ranges that neither overlap nor touch within a family. One pass is enough because
// each range starts at or after the previous one.
std::vector<IpRange> mergedRanges(const QStringList& cidrs) {
    std::vector<IpRange> ranges;
    for (const QString& cidr : cidrs)
        ranges.push_back(parseCidr(cidr));
    std::sort(ranges.begin(), ranges.end());
    std::vector<IpRange> merged;
    for (const IpRange& range : ranges) {
        if (!merged.empty() && merged.back().size == range.size) {
            IpRange& last = merged.back();
            auto next = last.to;
            const bool hasNext = increment(next, last.size);
            if (!hasNext || range.from <= next) {
                // The larger end is kept because the new range may lie wholly inside the last one.
                last.to = std::max(last.to, range.to);
                continue;
            }
        }
        merged.push_back(range);
    }
    return merged;
}

QByteArray encodeIpSet(const std::vector<IpRange>& ranges) {
    QByteArray out;
    out.append(char(kIpSetVersion));
    // The range count is a fixed eight-byte number, unlike the varint counts elsewhere, and
    // readIpSet expects that.
    writeU64(out, ranges.size());
    for (const IpRange& range : ranges) {
        writeBytes(out, QByteArray(reinterpret_cast<const char*>(range.from.data()), range.size));
        writeBytes(out, QByteArray(reinterpret_cast<const char*>(range.to.data()), range.size));
    }
    return out;
}

QString addressText(const std::array<quint8, 16>& a, int size) {
    if (size == 4)
        return QHostAddress(quint32(a[0]) << 24 | quint32(a[1]) << 16 | quint32(a[2]) << 8 | a[3]).toString();
    return QHostAddress(a.data()).toString();
}

// The fewest CIDR blocks that cover [from, to].
QStringList rangeToCidrs(IpRange range) {
    QStringList out;
    const int bits = range.size * 8;
    while (true) {
        // Widest block that starts at `from` and ends no later than `to`.
        int hostBits = 0;
        // Tries the largest block first. With h = 0 the block is the single address `from`, which
        // fits whenever from <= to, so the search finds one.
        for (int h = bits; h >= 0; --h) {
            std::array<quint8, 16> end = range.from;
            bool aligned = true;
            for (int i = 0; i < range.size; ++i) {
                // Host bits that fall in byte i, counted from the last byte. For IPv4 with h = 9
                // the last byte has 8 and the one before it has 1.
                const int low = std::clamp(h - 8 * (range.size - 1 - i), 0, 8);
                const quint8 mask = quint8((1u << low) - 1);
                if (range.from[size_t(i)] & mask)
                    aligned = false;
                end[size_t(i)] |= mask;
            }
            if (aligned && end <= range.to) {
                hostBits = h;
                range.from.swap(end); // from now holds the block's last address
                break;
            }
        }
        // `from` was moved to the block's end, so clearing the host bits recovers its first
        // address for the output.
        std::array<quint8, 16> start = range.from;
        for (int i = 0; i < range.size; ++i) {
            const int low = std::clamp(hostBits - 8 * (range.size - 1 - i), 0, 8);
            start[size_t(i)] &= quint8(~((1u << low) - 1));
        }
        out << QStringLiteral("%1/%2").arg(addressText(start, range.size)).arg(bits - hostBits);
        // The end test comes before the increment, so a range that reaches the highest address
        // stops without wrapping to zero.
        if (range.from == range.to || !increment(range.from, range.size))
            break;
    }
    return out;
}

std::vector<IpRange> readIpSet(Reader& in) {
    if (in.byte() != kIpSetVersion)
        throw DecodeError("IP set: unknown version");
    std::vector<IpRange> ranges;
    for (quint64 n = in.u64(); n > 0; --n) {
        IpRange range;
        const QByteArray from = in.bytes(in.uvarint());
        const QByteArray to = in.bytes(in.uvarint());
        // Both ends must have the same length, 4 or 16; this also keeps the copies below inside
        // the 16-byte arrays.
        if ((from.size() != 4 && from.size() != 16) || to.size() != from.size())
            throw DecodeError("IP set: bad address length");
        range.size = int(from.size());
        std::copy(from.begin(), from.end(), range.from.begin());
        std::copy(to.begin(), to.end(), range.to.begin());
        if (range.to < range.from)
            throw DecodeError("IP set: range ends before it starts");
        ranges.push_back(range);
    }
    return ranges;
}

// ---- zlib

QByteArray zlibCompress(const QByteArray& data) {
    // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
    // replaces length with the bytes really written.
    uLongf length = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                  reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()), 9) != Z_OK)
        throw std::runtime_error("compression failed");
    out.resize(qsizetype(length));
    return out;
}

QByteArray zlibDecompress(const QByteArray& data) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        throw DecodeError("cannot start decompression");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    QByteArray out;
    std::array<char, 65536> chunk;
    int result = Z_OK;
    // Inflates chunk by chunk, as the unpacked size is not stored. When input runs out before the
    // end marker, inflate can make no progress and returns Z_BUF_ERROR, which ends the loop.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = uInt(chunk.size());
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk.data(), qsizetype(chunk.size() - stream.avail_out));
    }
    // Read before the stream is released; the checks that throw come after inflateEnd so its
    // memory is freed on those paths too.
    const uInt leftOver = stream.avail_in;
    inflateEnd(&stream);
    if (result == Z_BUF_ERROR)
        throw DecodeError("compressed data is truncated");
    if (result != Z_STREAM_END)
        throw DecodeError("compressed data is corrupt");
    if (leftOver != 0)
        throw DecodeError("data after the compressed stream");
    return out;
}

// ---- rules

void checkRegexes(const QStringList& list) {
    for (const QString& pattern : list) {
        checkedUtf8(pattern, "domain_regex");
        if (!QRegularExpression(pattern).isValid())
            badInput(QStringLiteral("domain_regex: %1 is not a valid regular expression").arg(pattern));
    }
}

void writeStringList(QByteArray& out, const QStringList& list, const char* field) {
    writeUvarint(out, quint64(list.size()));
    for (const QString& text : list)
        writeBytes(out, checkedUtf8(text, field));
}

// Writes a list only when it has entries. The domain matcher depends on this, because a trie
// cannot be built from no keys.
QByteArray encodeRule(const RuleSetRule& rule) {
    if (rule.domain.isEmpty() && rule.domainSuffix.isEmpty() && rule.domainKeyword.isEmpty() &&
        rule.domainRegex.isEmpty() && rule.ipCidr.isEmpty())
        badInput(QStringLiteral("a rule needs at least one item"));
    QByteArray out;
    out.append(char(kDefaultRule));
    if (!rule.domain.isEmpty() || !rule.domainSuffix.isEmpty()) {
        out.append(char(kItemDomain));
        out.append(encodeDomainMatcher(domainKeys(rule.domain, rule.domainSuffix)));
    }
    if (!rule.domainKeyword.isEmpty()) {
        out.append(char(kItemKeyword));
        writeStringList(out, rule.domainKeyword, "domain_keyword");
    }
    // Patterns are compiled here once so that an invalid one stops the encoding instead of being
    // written.
    if (!rule.domainRegex.isEmpty()) {
        checkRegexes(rule.domainRegex);
        out.append(char(kItemRegex));
        writeStringList(out, rule.domainRegex, "domain_regex");
    }
    if (!rule.ipCidr.isEmpty()) {
        out.append(char(kItemIpCidr));
        out.append(encodeIpSet(mergedRanges(rule.ipCidr)));
    }
    out.append(char(kItemFinal));
    out.append(char(rule.invert ? 1 : 0));
    return out;
}

void readDomainMatcher(Reader& in, RuleSetRule& rule) {
    if (in.byte() != 0)
        throw DecodeError("domain matcher: unknown version");
    Louds louds;
    for (quint64 n = in.uvarint(); n > 0; --n)
        louds.leaves.push_back(in.u64());
    for (quint64 n = in.uvarint(); n > 0; --n)
        louds.labelBitmap.push_back(in.u64());
    louds.labels = in.bytes(in.uvarint());
    // The last byte of a key tells the lists apart, and removing it before reversing restores the
    // original text, leading dot included. Entries come back in key order, not in the order first
    // given.
    for (const QByteArray& key : trieKeys(trieFromLouds(louds))) {
        const quint8 last = key.isEmpty() ? 0 : quint8(key.back());
        if (last == kDotSuffixLabel || last == kSuffixLabel)
            rule.domainSuffix << reversedText(key.chopped(1));
        else
            rule.domain << reversedText(key);
    }
}

// Accepts items in any order, and a repeated item adds to its list. An unknown tag has to be an
// error: items carry no overall length, so there is no way to skip one.
RuleSetRule readRule(Reader& in) {
    const quint8 kind = in.byte();
    if (kind == kLogicalRule)
        throw DecodeError("logical rules are not supported");
    if (kind != kDefaultRule)
        throw DecodeError(QStringLiteral("unknown rule type %1").arg(int(kind)).toStdString());
    RuleSetRule rule;
    for (quint8 item = in.byte(); item != kItemFinal; item = in.byte()) {
        switch (item) {
        case kItemDomain:
            readDomainMatcher(in, rule);
            break;
        case kItemKeyword:
            rule.domainKeyword << readStringList(in);
            break;
        case kItemRegex:
            rule.domainRegex << readStringList(in);
            break;
        case kItemIpCidr:
            for (const IpRange& range : readIpSet(in))
                rule.ipCidr << rangeToCidrs(range);
            break;
        default:
            throw DecodeError(QStringLiteral("unsupported rule item %1").arg(int(item)).toStdString());
        }
    }
    const quint8 invert = in.byte();
    if (invert > 1)
        throw DecodeError("bad invert flag");
    rule.invert = invert == 1;
    return rule;
}

// True when any one domain item matches; invert is left to the caller. Comparison is
// case-sensitive for keys and keywords, and a pattern may match anywhere in the name unless it is
// anchored.
bool domainItemsMatch(const RuleSetRule& rule, const QString& domain) {
    if (!rule.domain.isEmpty() || !rule.domainSuffix.isEmpty()) {
        const std::vector<QByteArray> keys = domainKeys(rule.domain, rule.domainSuffix);
        const Louds louds = buildLouds(keys);
        if (trieMatches(trieFromLouds(louds), reversedUtf8(domain)))
            return true;
    }
    for (const QString& keyword : rule.domainKeyword)
        if (domain.contains(keyword))
            return true;
    for (const QString& pattern : rule.domainRegex)
        if (QRegularExpression(pattern).match(domain).hasMatch())
            return true;
    return false;
}

} // namespace

QByteArray encodeRuleSet(const RuleSet& set) {
    if (set.version != 2)
        throw std::invalid_argument("only rule-set version 2 is written");
    QByteArray payload;
    writeUvarint(payload, set.rules.size());
    for (const RuleSetRule& rule : set.rules)
        payload.append(encodeRule(rule));
    QByteArray out = kMagic;
    // Magic and version stay uncompressed, so decodeRuleSet can reject a foreign or unsupported
    // file before inflating anything.
    out.append(char(set.version));
    out.append(zlibCompress(payload));
    return out;
}

// Reads versions 1 to 3 with the same rule layout, though encoding writes just version 2. `error`
// may be null and is left untouched on success.
std::optional<RuleSet> decodeRuleSet(const QByteArray& bytes, QString* error) {
    try {
        if (!bytes.startsWith(kMagic))
            throw DecodeError("not a rule-set file (bad magic)");
        if (bytes.size() < 4)
            throw DecodeError("file ends before the version");
        RuleSet set;
        set.version = quint8(bytes[3]);
        if (set.version < 1 || set.version > 3)
            throw DecodeError(QStringLiteral("unsupported version %1").arg(set.version).toStdString());
        const QByteArray payload = zlibDecompress(bytes.mid(4));
        Reader in(payload);
        for (quint64 n = in.uvarint(); n > 0; --n)
            set.rules.push_back(readRule(in));
        if (!in.atEnd())
            throw DecodeError("data after the last rule");
        return set;
    } catch (const std::exception& failure) {
        if (error)
            *error = QString::fromUtf8(failure.what());
        return std::nullopt;
    }
}

bool ruleSetMatchesDomain(const RuleSet& set, const QString& domain) {
    for (const RuleSetRule& rule : set.rules) {
        const bool hasDomainItems = !rule.domain.isEmpty() || !rule.domainSuffix.isEmpty() ||
                                    !rule.domainKeyword.isEmpty() || !rule.domainRegex.isEmpty();
        // Rules without domain items are skipped, or an inverted rule holding only addresses would
        // match every domain. Address items of a mixed rule play no part here.
        if (hasDomainItems && domainItemsMatch(rule, domain) != rule.invert)
            return true;
    }
    return false;
}

bool ruleSetMatchesAddress(const RuleSet& set, const QHostAddress& address) {
    IpRange query;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        query.size = 4;
        for (int i = 0; i < 4; ++i)
            query.from[size_t(i)] = quint8(v4 >> (24 - 8 * i));
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        query.size = 16;
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        for (int i = 0; i < 16; ++i)
            query.from[size_t(i)] = v6[i];
    } else {
        return false;
    }
    for (const RuleSetRule& rule : set.rules) {
        // Skipped even when inverted: a rule without address items says nothing about an address.
        if (rule.ipCidr.isEmpty())
            continue;
        bool inside = false;
        for (const IpRange& range : mergedRanges(rule.ipCidr))
            inside =
                inside || (range.size == query.size && range.from <= query.from && query.from <= range.to);
        if (inside != rule.invert)
            return true;
    }
    return false;
}
