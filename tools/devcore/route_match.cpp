/*
 * Decides which outbound carries a connection, or that the connection is refused. A Destination
 * from makeDestination is tested against the rules in list order; a rule combines its own
 * conditions with AddressMatcher and shared RuleSetData lookups, and the first match whose action
 * decides ends the search. Names are not resolved here, so a domain is tested on its text and an
 * address on its subnet.
 */
#include "route_match.h"

Destination makeDestination(const QString& host, quint16 port, const QString& inbound) {
    Destination destination;
    // Brackets have to go before parsing, since QHostAddress does not read them: "[::1]" becomes
    // "::1".
    QString bare = host;
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    destination.address = QHostAddress(bare);
    // Matching below is case-sensitive, so "Example.COM" is stored as "example.com" and rule
    // entries must be lower-case too.
    destination.host = destination.address.isNull() ? bare.toLower() : bare;
    destination.port = port;
    destination.inbound = inbound;
    return destination;
}

bool domainMatchesSuffix(const QString& domain, const QString& suffix) {
    // A leading dot limits the suffix to subdomains; without it the domain itself matches too.
    if (suffix.startsWith(QLatin1Char('.')))
        return domain.endsWith(suffix);
    // The character before the suffix must be a dot, so "notexample.com" fails "example.com". For
    // "a.example.com" the index is 13 - 11 - 1 = 1, the dot; the size test keeps it from going
    // negative.
    return domain == suffix || (domain.size() > suffix.size() && domain.endsWith(suffix) &&
                                domain.at(domain.size() - suffix.size() - 1) == QLatin1Char('.'));
}

bool AddressMatcher::isEmpty() const {
    return domain.isEmpty() && domainSuffix.isEmpty() && domainKeyword.isEmpty() && domainRegex.isEmpty() &&
           ipCidr.isEmpty();
}

bool AddressMatcher::matches(const Destination& destination) const {
    // A domain is not compared with ipCidr, nor an address with the domain lists.
    if (destination.address.isNull()) {
        const QString& host = destination.host;
        if (domain.contains(host))
            return true;
        for (const QString& suffix : domainSuffix)
            if (domainMatchesSuffix(host, suffix))
                return true;
        for (const QString& keyword : domainKeyword)
            if (host.contains(keyword))
                return true;
        for (const QRegularExpression& regex : domainRegex)
            if (regex.match(host).hasMatch())
                return true;
        return false;
    }
    for (const auto& subnet : ipCidr)
        if (destination.address.isInSubnet(subnet))
            return true;
    return false;
}

bool RuleSetData::matches(const Destination& destination) const {
    // An inverted rule counts when its items do not match. A set without rules matches nothing.
    for (const Rule& rule : rules)
        if (rule.items.matches(destination) != rule.invert)
            return true;
    return false;
}

bool isPrivateAddress(const QHostAddress& address) {
    if (address.isNull())
        return false;
    if (address.isLoopback() || address.isLinkLocal() || address.isMulticast() ||
        address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return true;
    static const char* const ranges[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                                         "fc00::/7"};
    for (const char* range : ranges)
        if (address.isInSubnet(QHostAddress::parseSubnet(QString::fromLatin1(range))))
            return true;
    return false;
}

bool RouteRule::matches(const Destination& destination) const {
    // Returning before `invert` is applied keeps an inverted unsupported rule from matching
    // everything.
    if (unsupported)
        return false;
    bool match = true;
    if (!inbound.isEmpty() && !inbound.contains(destination.inbound))
        match = false;
    if (!network.isEmpty() && !network.contains(QStringLiteral("tcp")))
        match = false;
    if (!ports.isEmpty()) {
        bool inRange = false;
        for (const auto& range : ports)
            inRange = inRange || (destination.port >= range.first && destination.port <= range.second);
        match = match && inRange;
    }
    // Address items, the private test and rule sets are alternatives to one another; their joint
    // result must hold together with inbound, network and ports.
    if (!address.isEmpty() || ipIsPrivate || !ruleSets.empty()) {
        bool any = address.matches(destination) || (ipIsPrivate && isPrivateAddress(destination.address));
        for (const auto& set : ruleSets)
            any = any || set->matches(destination);
        match = match && any;
    }
    // A rule without conditions matches everything, or nothing when inverted.
    return match != invert;
}

RouteDecision routeConnection(const std::vector<RouteRule>& rules, const QString& finalOutbound,
                              const Destination& destination) {
    RouteDecision decision;
    for (const RouteRule& rule : rules) {
        if (!rule.matches(destination))
            continue;
        if (rule.action == QLatin1String("route")) {
            decision.outbound = rule.outbound;
            decision.rule = rule.text;
            return decision;
        }
        // Both actions end as a rejection, with `outbound` left empty.
        if (rule.action == QLatin1String("reject") || rule.action == QLatin1String("hijack-dns")) {
            decision.rejected = true;
            decision.rule = rule.text;
            return decision;
        }
    }
    decision.outbound = finalOutbound;
    decision.rule = QStringLiteral("final");
    return decision;
}
