#include "shell/launch_options.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(LaunchOptions, AutostartNeedsTheExactArgument) {
    struct Case {
        QStringList args;
        bool expected;
    };
    const Case cases[] = {
        {{"--autostart"}, true},    {{"x", "--autostart", "y"}, true}, {{"--Autostart"}, false},
        {{"--autostart=1"}, false}, {{"--autostart "}, false},         {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseLaunchOptions(c.args, QString()).autostartLaunch, c.expected)
            << c.args.join(' ').toStdString();
}

// A program folder with a launcher and a subfolder, and a folder beside it.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir(root.path()).mkpath("TORVEX/bin"));
        ASSERT_TRUE(QDir(root.path()).mkpath("Other"));
        for (const char* file :
             {"TORVEX/TORVEX.exe", "TORVEX/bin/start.exe", "Other/evil.exe", "TORVEX-evil.exe"}) {
            QFile f(root.filePath(file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    }
    QString path(const QString& relative) const { return QDir::cleanPath(root.filePath(relative)); }
    // How an accepted launcher is kept: the file's full path with links resolved, in native form.
    QString kept(const QString& relative) const {
        return QDir::toNativeSeparators(QFileInfo(path(relative)).canonicalFilePath());
    }
    std::optional<QString> launcher(const QStringList& args) const {
        return parseLaunchOptions(args, program).launcherPath;
    }

    QTemporaryDir root;
    QString program = root.filePath("TORVEX");
};

TEST_F(LauncherTest, LastAcceptedLauncherWinsAndLinksKeepTheirOrder) {
    const LaunchOptions o = parseLaunchOptions(
        {"--launcher=" + path("TORVEX/TORVEX.exe"), "torvex://link/1", "TORVEX://upper",
         "--launcher=" + path("TORVEX/bin/start.exe"), "torvex://invite/2", "xtorvex://no"},
        program);
    EXPECT_EQ(o.launcherPath, kept("TORVEX/bin/start.exe"));
    EXPECT_EQ(o.links, (QStringList{"torvex://link/1", "torvex://invite/2"}));
    EXPECT_FALSE(o.autostartLaunch);
    EXPECT_EQ(launcher({"torvex"}), std::nullopt);
}

// The launcher runs with the highest rights at every logon and is what an update replaces: only an
// existing file inside the program's own folder is taken, any other "--launcher=" is ignored.
TEST_F(LauncherTest, OnlyAnExistingFileInsideTheProgramFolderIsAccepted) {
    QFile::link(path("Other/evil.exe"), path("TORVEX/link.exe"));
    struct Case {
        QString argument;
        bool accepted;
    };
    const Case cases[] = {
        {path("TORVEX/TORVEX.exe"), true},
        {path("TORVEX/bin/../TORVEX.exe"), true},
        {path("TORVEX/bin/start.exe"), true},
        {path("Other/evil.exe"), false},
        {root.path() + "/TORVEX/../Other/evil.exe", false},
        {path("TORVEX-evil.exe"), false}, // shares the folder's name as a prefix
        {path("TORVEX/link.exe"), false}, // a link inside that leads out
        {path("TORVEX/missing.exe"), false},
        {path("TORVEX/bin"), false}, // a folder
        {path("TORVEX"), false},
        {"", false},
        {"C:\\Windows\\System32\\cmd.exe", false},
    };
    for (const Case& c : cases) {
        const std::optional<QString> got = launcher({"--launcher=" + c.argument});
        EXPECT_EQ(got.has_value(), c.accepted) << c.argument.toStdString();
        if (got) {
            EXPECT_TRUE(QFileInfo(*got).isAbsolute());
        }
    }
    // A refused one does not undo an earlier accepted one.
    EXPECT_EQ(launcher({"--launcher=" + path("TORVEX/TORVEX.exe"), "--launcher=" + path("Other/evil.exe")}),
              kept("TORVEX/TORVEX.exe"));
}

} // namespace
