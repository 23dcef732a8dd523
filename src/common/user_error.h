#pragma once

#include <QString>
#include <stdexcept>

// A failure whose message is the Russian text shown to the user.
class UserError : public std::runtime_error {
public:
    explicit UserError(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromUtf8(what()); }
};
