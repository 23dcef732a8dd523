/*
 * Turns the argument list into LaunchOptions in one pass. A launcher path is first resolved and
 * checked against the program's folder; arguments that match nothing are skipped without an error.
 */
#include "launch_options.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The file's full path in native form when it is an existing file inside `directory`.
std::optional<QString> launcherInside(const QString& path, const QString& directory) {
    const QFileInfo file(path);
    const QString canonicalFile = file.canonicalFilePath(); // empty when it does not exist
    const QString canonicalDirectory = QFileInfo(directory).canonicalFilePath();
    // An unresolvable directory has to be refused too: its empty path would become the prefix "/",
    // which matches files far outside it.
    if (path.isEmpty() || canonicalFile.isEmpty() || canonicalDirectory.isEmpty() || !file.isFile())
        return std::nullopt;
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity sensitivity = Qt::CaseSensitive;
#endif
    // The closing slash keeps sibling folders out: without it "/opt/app" would also admit
    // "/opt/app2/run". A root directory already ends in one.
    const QString prefix = canonicalDirectory.endsWith(QLatin1Char('/'))
                               ? canonicalDirectory
                               : canonicalDirectory + QLatin1Char('/');
    if (!canonicalFile.startsWith(prefix, sensitivity))
        return std::nullopt;
    return QDir::toNativeSeparators(canonicalFile);
}

} // namespace

LaunchOptions parseLaunchOptions(const QStringList& arguments, const QString& programDirectory) {
    static const QString launcherPrefix = QStringLiteral("--launcher=");
    LaunchOptions options;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--autostart"))
            options.autostartLaunch = true;
        if (argument.startsWith(launcherPrefix)) {
            // A rejected path leaves an earlier accepted one in place.
            if (std::optional<QString> launcher =
                    launcherInside(argument.mid(launcherPrefix.size()), programDirectory))
                options.launcherPath = std::move(launcher);
        }
        if (argument.startsWith(QLatin1String("torvex://")))
            options.links << argument;
    }
    return options;
}
