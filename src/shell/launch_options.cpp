#include "launch_options.h"

LaunchOptions parseLaunchOptions(const QStringList& arguments) {
    static const QString launcherPrefix = QStringLiteral("--launcher=");
    LaunchOptions options;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--autostart"))
            options.autostartLaunch = true;
        if (argument.startsWith(launcherPrefix))
            options.launcherPath = argument.mid(launcherPrefix.size());
        if (argument.startsWith(QLatin1String("torvex://")))
            options.links << argument;
    }
    return options;
}
