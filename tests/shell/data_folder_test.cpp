// The real program when its data folder cannot be written: a read-only or a full file system,
// mounted in a private mount namespace (unshare) over the folder.
#include "program_fixture.h"

using namespace std::chrono_literals;

namespace {

bool canMountPrivately() {
    QProcess probe;
    probe.start("unshare", {"-rm", "sh", "-c", "mount -t tmpfs tmpfs /mnt"});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

// Starts the program with a fresh tmpfs mounted over `folder` by `mountScript` ($1 = folder).
test::Program startOverMount(const test::ProgramHome& home, const QString& folder,
                             const QString& mountScript) {
    QDir().mkpath(folder);
    test::Program program;
    program.process->setProcessEnvironment(home.environment());
    program.process->start("unshare",
                           {"-rm", "sh", "-c", mountScript + " && exec \"$2\"", "sh", folder, TORVEX_BINARY});
    EXPECT_TRUE(program.process->waitForStarted());
    return program;
}

TEST(DataFolderTest, AReadOnlyDataFolderEndsStartUpWithAClearMessage) {
    if (!canMountPrivately())
        GTEST_SKIP() << "no private mount namespace (unshare -rm) on this machine";
    test::ProgramHome home;
    const QString share = home.path() + "/.local/share";
    test::Program program = startOverMount(home, share, "mount -t tmpfs -o ro tmpfs \"$1\"");
    EXPECT_EQ(program.waitForExit(), 1); // a clean exit with its code, not a crash
    const QString errors = QString::fromLocal8Bit(program.process->readAllStandardError());
    EXPECT_TRUE(
        errors.contains("TORVEX could not start: cannot create the settings directory " + share + "/TORVEX"))
        << errors.toStdString();
}

TEST(DataFolderTest, AFullDataFolderKeepsTheProgramRunningAndSaysWhy) {
    if (!canMountPrivately())
        GTEST_SKIP() << "no private mount namespace (unshare -rm) on this machine";
    test::ProgramHome home;
    const QString folder = home.appDataDir();
    // 64 KiB, filled up before the program starts.
    test::Program program = startOverMount(home, folder,
                                           "mount -t tmpfs -o size=64k tmpfs \"$1\" && (dd if=/dev/zero "
                                           "of=\"$1/fill\" bs=4k 2>/dev/null; true)");
    QString errors;
    const bool warned = test::runUntil(
        [&] {
            errors += QString::fromLocal8Bit(program.process->readAllStandardError());
            return errors.contains("settings.json") || program.process->state() == QProcess::NotRunning;
        },
        30s);
    ASSERT_TRUE(warned);
    EXPECT_TRUE(errors.contains("cannot write " + folder + "/settings.json")) << errors.toStdString();
    EXPECT_EQ(program.process->state(), QProcess::Running);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0);
}

} // namespace
