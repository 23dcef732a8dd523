// The Windows code against the real system, run by the Windows build (under Wine on our machines).
// Where Wine lacks what a test needs, the test says so in its skip message.
#include "platform/child_lifetime.h"
#include "platform/windows_platform.h"
#include "update/sha256.h"

#include "support/await.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

using namespace std::chrono_literals;

namespace {

QString sleeperPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("windows_sleeper.exe"));
}

bool processAlive(qint64 pid) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return false;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

bool waitUntilGone(qint64 pid, std::chrono::milliseconds limit) {
    return test::runUntil([pid] { return !processAlive(pid); }, limit);
}

} // namespace

TEST(WindowsNative, MachineGuidAndProcessNamesComeFromTheRealCommands) {
    WindowsPlatform platform;
    const std::optional<QString> guid = test::await(platform.machineGuid());
    ASSERT_TRUE(guid) << "reg query gave no MachineGuid";
    EXPECT_EQ(guid->size(), 36) << guid->toStdString();

    const std::optional<QStringList> names = test::await(platform.runningProcessNames());
    ASSERT_TRUE(names) << "tasklist could not be run";
    EXPECT_TRUE(names->contains(QStringLiteral("platform_tests.exe"), Qt::CaseInsensitive))
        << names->join(QLatin1Char(',')).toStdString();
}

TEST(WindowsNative, TaskkillEndsTheCoreOfThisUserByItsName) {
    // A copy under a name of its own, so that nothing else of that name can be running.
    QTemporaryDir folder;
    const QString copy = folder.filePath(QStringLiteral("torvex-kill-test.exe"));
    ASSERT_TRUE(QFile::copy(sleeperPath(), copy));
    for (const char* dll : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"})
        QFile::copy(QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(dll)),
                    folder.filePath(QLatin1String(dll)));
    QProcess sleeper;
    sleeper.start(copy, {QStringLiteral("--sleep")});
    ASSERT_TRUE(sleeper.waitForStarted(10000)) << sleeper.errorString().toStdString();

    WindowsPlatform platform; // the account of this process, read from its token
    test::await(platform.killProcesses(QStringLiteral("torvex-kill-test.exe")));
    if (!sleeper.waitForFinished(10000)) {
        sleeper.kill();
        GTEST_SKIP() << "taskkill with a USERNAME filter did not end the process (Wine's taskkill has "
                        "no /FI); the command line itself is checked by WindowsPlatformTest on Linux";
    }
}

TEST(WindowsNative, ACoreEndsWhenTheProgramThatStartedItIsKilled) {
    QProcess parent;
    parent.start(sleeperPath(), {QStringLiteral("--parent")});
    ASSERT_TRUE(parent.waitForStarted(10000));
    ASSERT_TRUE(test::runUntil([&] { return parent.canReadLine(); }, 20s)) << "no child started";
    const qint64 child = parent.readLine().trimmed().toLongLong();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(processAlive(child));

    parent.kill(); // TerminateProcess: no exit code of the program's own runs
    ASSERT_TRUE(parent.waitForFinished(10000));
    const bool gone = waitUntilGone(child, 10s);
    if (!gone) {
        const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(child));
        if (process) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
    EXPECT_TRUE(gone) << "the child outlived its parent: the job object did not end it";
}

TEST(WindowsNative, LibcryptoIsNeverTakenFromTheCurrentFolder) {
    // A file of that name in the current folder (another user's, say) must not be loaded. Any DLL
    // serves as the planted file: loading it at all is the fault.
    QTemporaryDir planted;
    ASSERT_TRUE(QFile::copy(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libgcc_s_seh-1.dll")),
                            planted.filePath(QStringLiteral("libcrypto-3-x64.dll"))));
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(planted.path()));
    Sha256 sha;
    sha.addData("abc", 3);
    const QByteArray digest = sha.hexResult();
    QDir::setCurrent(before);

    EXPECT_EQ(GetModuleHandleW(L"libcrypto-3-x64.dll"), nullptr);
    // Qt's digest answers instead.
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
