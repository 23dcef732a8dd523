#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the command line asks for; set once at start.
struct LaunchOptions {
    bool autostartLaunch = false;        // an argument equal to "--autostart"
    std::optional<QString> launcherPath; // text after the last "--launcher="
    QStringList links;                   // every "torvex://" argument, in order
};

// `arguments` without the program name.
LaunchOptions parseLaunchOptions(const QStringList& arguments);
