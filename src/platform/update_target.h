#pragma once

#include <QDir>
#include <QString>

// Where an update puts the new build when no launcher was named on the command line: on Windows
// "TORVEX.exe" in the per-user program folder; elsewhere the running executable itself.
inline QString defaultUpdateTarget(const QString& programDirectory, const QString& runningExecutable) {
#ifdef Q_OS_WIN
    (void)runningExecutable;
    return QDir(programDirectory).filePath(QStringLiteral("TORVEX.exe"));
#else
    (void)programDirectory;
    return runningExecutable;
#endif
}

// Whether the program downloads and starts its own installer. Only the Windows build has one; on
// Linux the system's package manager installs and updates the program.
inline bool installsOwnUpdates() {
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}
