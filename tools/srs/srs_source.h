#pragma once

#include "srs_codec.h"

#include <QByteArray>

// The main core's rule-set source document:
//   {"version": 2, "rules": [{"domain_suffix": ["example.com"], "ip_cidr": ["10.0.0.0/8"]}]}
// Each item may be one string or a list of strings; "invert" is a bool. Throws
// std::invalid_argument for anything else, so a misspelt key never yields an empty rule.
RuleSet ruleSetFromSource(const QByteArray& json);

// The same form, indented by two spaces; empty items are left out.
QByteArray ruleSetToSource(const RuleSet& set);
