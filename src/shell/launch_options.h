#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the command line asks for; set once at start.
struct LaunchOptions {
    bool autostartLaunch = false;        // an argument equal to "--autostart"
    std::optional<QString> launcherPath; // the last accepted "--launcher=" file, absolute (see below)
    QStringList links;                   // every "torvex://" argument, in order
};

// `arguments` without the program name; `programDirectory` is the folder of the running executable.
// The launcher becomes the program of the logon task that runs with the highest rights and the
// target an update replaces, so a "--launcher=" is accepted only when it names an existing file
// inside `programDirectory` (after links and ".." are resolved); any other is ignored.
LaunchOptions parseLaunchOptions(const QStringList& arguments, const QString& programDirectory);
