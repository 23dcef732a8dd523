#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

// Where a connection wants to go, as the inbound received it.
struct Destination {
    QString host;         // lower-case domain, or the address text
    QHostAddress address; // null when `host` is a domain
    quint16 port = 0;
    QString inbound; // tag of the inbound that accepted it
};

Destination makeDestination(const QString& host, quint16 port, const QString& inbound);

// The destination items of a rule: any one of them matching is enough.
struct AddressMatcher {
    QStringList domain, domainSuffix, domainKeyword;
    QList<QRegularExpression> domainRegex;
    QList<QPair<QHostAddress, int>> ipCidr;

    bool isEmpty() const;
    bool matches(const Destination& destination) const;
};

struct RuleSetData {
    struct Rule {
        AddressMatcher items;
        bool invert = false;
    };
    QString tag;
    std::vector<Rule> rules;

    bool matches(const Destination& destination) const;
};

struct RouteRule {
    AddressMatcher address;
    bool ipIsPrivate = false;
    std::vector<std::shared_ptr<const RuleSetData>> ruleSets;
    QStringList inbound, network;
    QList<QPair<int, int>> ports; // inclusive ranges
    // Conditions this core cannot see (process, protocol sniffing, source, ...): the rule never matches.
    bool unsupported = false;
    bool invert = false;
    QString action = QStringLiteral("route");
    QString outbound;
    QString text; // short description for the connection list

    bool matches(const Destination& destination) const;
};

bool isPrivateAddress(const QHostAddress& address);
bool domainMatchesSuffix(const QString& domain, const QString& suffix);

struct RouteDecision {
    QString outbound; // empty when rejected
    bool rejected = false;
    QString rule; // the matching rule, or "final"
};

// The first matching rule that decides (route or reject); sniff and other non-final actions pass on.
RouteDecision routeConnection(const std::vector<RouteRule>& rules, const QString& finalOutbound,
                              const Destination& destination);
