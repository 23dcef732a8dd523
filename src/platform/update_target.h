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
