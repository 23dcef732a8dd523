/*
 * Parses the text printed by Windows console tools and builds the argument lists for others, with
 * a few small rules for paths, creation flags and exit codes. The functions work on their
 * arguments alone and start no program themselves. Text that does not fit is skipped, so unusable
 * output gives an empty result and not an error.
 */
#include "windows_parsers.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace windows {

// A line "MachineGuid    REG_SZ    ab-12" gives "ab-12"; the value ends at the first blank.
std::optional<QString> parseMachineGuid(const QString& regOutput) {
    static const QRegularExpression pattern(QStringLiteral(R"(MachineGuid\s+REG_SZ\s+(\S+))"));
    const QRegularExpressionMatch match = pattern.match(regOutput);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

std::optional<QString> parseDefaultGateway(const QString& routeOutput) {
    static const QRegularExpression blanks(QStringLiteral(R"(\s+)"));
    std::optional<QString> best;
    int bestMetric = 0;
    for (const QString& line : routeOutput.split(QLatin1Char('\n'))) {
        const QStringList fields = line.trimmed().split(blanks, Qt::SkipEmptyParts);
        // A route line has destination, mask, gateway, interface and metric.
        if (fields.size() < 5)
            continue;
        if (fields[0] != QLatin1String("0.0.0.0") || fields[1] != QLatin1String("0.0.0.0"))
            continue;
        const QString& gateway = fields[2];
        bool isNumber = false;
        int metric = fields.last().toInt(&isNumber);
        // A metric given as a word ranks as 9999, behind routes with a smaller number, but can
        // still win when it stands alone.
        if (!isNumber)
            metric = 9999;
        // Drops routes whose gateway column holds a word such as "On-link" and no address.
        if (QHostAddress(gateway).isNull())
            continue;
        // Strictly smaller, so the first of two equal metrics stays.
        if (!best || metric < bestMetric) {
            best = gateway;
            bestMetric = metric;
        }
    }
    return best;
}

QStringList parseTasklistImageNames(const QString& tasklistOutput) {
    QStringList names;
    for (const QString& line : tasklistOutput.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1Char('"')))
            continue;
        const qsizetype end = line.indexOf(QLatin1Char('"'), 1);
        // In "a.exe","12" the closing quote is at index 6, so mid(1, 5) gives a.exe. Without a
        // closing quote the rest of the line is taken.
        names << (end < 0 ? line.mid(1) : line.mid(1, end - 1));
    }
    return names;
}

QStringList taskkillArguments(const QString& imageName, const QString& account) {
    return {QStringLiteral("/F"), QStringLiteral("/IM"), imageName, QStringLiteral("/FI"),
            QStringLiteral("USERNAME eq ") + account};
}

// /F replaces an existing task, so registering again succeeds. The path has quotes of its own
// inside the /TR value, which keeps a path with spaces apart from --autostart.
QStringList schtasksCreateArguments(const QString& executable) {
    return {QStringLiteral("/Create"), QStringLiteral("/F"),
            QStringLiteral("/TN"),     QStringLiteral("TORVEX"),
            QStringLiteral("/SC"),     QStringLiteral("ONLOGON"),
            QStringLiteral("/RL"),     QStringLiteral("HIGHEST"),
            QStringLiteral("/DELAY"),  QStringLiteral("0000:10"),
            QStringLiteral("/TR"),     QLatin1Char('"') + executable + QLatin1String("\" --autostart")};
}

QString localDataDir(const std::optional<QString>& localAppData, const QString& tempDir) {
    const QString base = localAppData ? *localAppData : tempDir;
    return base + QLatin1String("\\TORVEX");
}

quint32 consoleChildCreationFlags(quint32 qtFlags) {
    // The flag is added to Qt's own, which must stay set for the child to start as Qt expects.
    return qtFlags | kCreateNewProcessGroup;
}

int reportedExitCode(int exitCode, bool crashExit, bool onWindows) {
    // On Windows a crash code such as -1073741819 is passed on; elsewhere a crash gives -1.
    if (onWindows || !crashExit)
        return exitCode;
    return -1;
}

} // namespace windows
