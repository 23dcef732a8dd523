#pragma once

#include <QString>
#include <exception>

// The text shown to the user for a failure.
QString describeError(const QString& failureText);
QString describeError(const std::exception& failure);
