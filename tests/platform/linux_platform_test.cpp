/*
 * Exercises the Linux code in two ways: the parsers get literal text, while LinuxPlatform runs
 * against the real machine, its processes and its files. Asynchronous calls go through
 * test::await, so their work is done before anything is checked. The XDG variables belong to the
 * whole process, so tests that change them save the old value first.
 */
#include "platform/linux_parsers.h"
#include "platform/linux_platform.h"

#include "support/await.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(LinuxParsers, DefaultGatewayFromProcNetRoute) {
    // Addresses are little-endian hex: 812AA8C0 read from its last byte is C0.A8.2A.81, or
    // 192.168.42.129. Its metric 100 beats eth0's 600. The tun0 and eth1 rows have still smaller
    // metrics, so they would win if the zero gateway and the missing up flag (0x1) did not rule
    // them out.
    const QString table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "usb0\t00000000\t812AA8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" // tie: the first stays
        "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"    // no gateway
        "eth1\t00000000\t0102A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"    // down
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n";
    EXPECT_EQ(linuxsys::parseDefaultGateway(table), "192.168.42.129");
    EXPECT_EQ(linuxsys::parseDefaultGateway("Iface\tDestination\n"), std::nullopt);
    EXPECT_EQ(linuxsys::parseDefaultGateway(""), std::nullopt);
}

TEST(LinuxParsers, AutostartExecLineQuotesThePath) {
    EXPECT_EQ(linuxsys::autostartExecLine("/opt/TORVEX/torvex"), "Exec=\"/opt/TORVEX/torvex\" --autostart");
    // Desktop entries treat % as the start of a field code, so it is doubled, while $ and the
    // quote get a backslash inside the quoted path.
    EXPECT_EQ(linuxsys::autostartExecLine("/home/a b/100%/$x\"y"),
              "Exec=\"/home/a b/100%%/\\$x\\\"y\" --autostart");
}

TEST(LinuxPlatformTest, AutostartEntryStartsTheProgramHidden) {
    QTemporaryDir config;
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    // Set before the platform is used, so the entry lands in the temporary folder and not in the
    // user's real autostart folder.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    LinuxPlatform platform;
    test::await(platform.registerAutostart("/opt/my apps/torvex"));
    QFile entry(config.filePath("autostart/torvex.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/my apps/torvex\" --autostart\n"));
    qputenv("XDG_CONFIG_HOME", old);
}

TEST(LinuxPlatformTest, KillsOnlyProcessesWithThatImageName) {
    QTemporaryDir dir;
    // This name has 20 characters, more than the 15 the kernel keeps in a process's comm, so a
    // lookup relying on comm alone would miss it.
    const QString name = "torvex-test-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
    const QString copy = dir.filePath(name);
    ASSERT_TRUE(QFile::copy("/bin/sleep", copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner);

    QProcess target, bystander;
    target.start(copy, {"30"});
    // The same program under its usual name: killing by content or arguments instead of by name
    // would end this one too.
    bystander.start("/bin/sleep", {"30"});
    ASSERT_TRUE(target.waitForStarted());
    ASSERT_TRUE(bystander.waitForStarted());

    LinuxPlatform platform;
    const auto names = test::await(platform.runningProcessNames());
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->contains(name));

    test::await(platform.killProcesses(name));
    // QProcess notices the exit only while waiting or running events, so state() would be stale
    // without this call.
    target.waitForFinished(3000);
    EXPECT_EQ(target.state(), QProcess::NotRunning);
    EXPECT_EQ(bystander.state(), QProcess::Running);
    bystander.kill();
    bystander.waitForFinished();
}

TEST(LinuxPlatformTest, DirectoriesArePerUser) {
    const QByteArray old = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/home/u/.state");
    LinuxPlatform platform;
    EXPECT_EQ(platform.localDataDir(), "/home/u/.state/TORVEX");
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(platform.localDataDir(), QDir::homePath() + "/.local/state/TORVEX");
    // A null value means the variable was unset, which differs from empty; in that case it stays
    // unset.
    if (!old.isNull())
        qputenv("XDG_STATE_HOME", old);
    EXPECT_EQ(platform.executableSuffix(), "");
}

TEST(LinuxPlatformTest, MachineIdComesFromTheSystem) {
    QFile id("/etc/machine-id");
    if (!id.open(QIODevice::ReadOnly) || id.readAll().trimmed().isEmpty())
        GTEST_SKIP() << "this machine has no /etc/machine-id";
    // The check above read to the end, so without rewinding the expected id would be empty.
    id.seek(0);
    LinuxPlatform platform;
    EXPECT_EQ(test::await(platform.machineGuid()), QString::fromUtf8(id.readAll()).trimmed());
}

} // namespace
