#include "shell/launch_options.h"

#include <gtest/gtest.h>

namespace {

TEST(LaunchOptions, AutostartNeedsTheExactArgument) {
    struct Case {
        QStringList args;
        bool expected;
    };
    const Case cases[] = {
        {{"--autostart"}, true},       {{"x", "--autostart", "y"}, true}, {{"--Autostart"}, false},
        {{"--autostart=1"}, false},    {{"--autostart "}, false},         {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseLaunchOptions(c.args).autostartLaunch, c.expected) << c.args.join(' ').toStdString();
}

TEST(LaunchOptions, LastLauncherWinsAndLinksKeepTheirOrder) {
    const LaunchOptions o = parseLaunchOptions({"--launcher=C:\\a\\first.exe", "torvex://link/1", "TORVEX://upper",
                                                "--launcher=C:\\Program Files\\b\\second.exe", "torvex://invite/2",
                                                "xtorvex://no"});
    EXPECT_EQ(o.launcherPath, "C:\\Program Files\\b\\second.exe");
    EXPECT_EQ(o.links, (QStringList{"torvex://link/1", "torvex://invite/2"}));
    EXPECT_FALSE(o.autostartLaunch);

    EXPECT_EQ(parseLaunchOptions({"--launcher="}).launcherPath, QString(""));
    EXPECT_EQ(parseLaunchOptions({"torvex"}).launcherPath, std::nullopt);
}

} // namespace
