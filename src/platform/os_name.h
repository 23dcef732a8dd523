#pragma once

#include <QString>

// The operating system's name as the support report writes it.
inline QString osName() {
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}
