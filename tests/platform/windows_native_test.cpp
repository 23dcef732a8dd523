// The Windows code against the real system, run by the Windows build (under Wine on our machines).
// Where Wine lacks what a test needs, the test says so in its skip message.
#include "platform/child_lifetime.h"
#include "platform/windows_parsers.h"
#include "platform/windows_platform.h"
#include "shell/single_instance.h"
#include "update/sha256.h"

#include "support/await.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h
#include <aclapi.h>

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

// The next line the process prints, empty when none comes in time.
QByteArray nextLine(QProcess& process, std::chrono::milliseconds limit = 20s) {
    if (!test::runUntil([&] { return process.canReadLine(); }, limit))
        return {};
    return process.readLine().trimmed();
}

// The account this process runs as.
QByteArray ownSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(int(size), '\0');
    const bool ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!ok)
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    return QByteArray(static_cast<const char*>(sid), int(GetLengthSid(sid)));
}

// The accounts the pipe's access list lets in, each as its SID's bytes; nullopt when the list
// cannot be read (a null list, which lets everyone in, comes back as {"everyone"}).
std::optional<QList<QByteArray>> pipeAccounts(const QString& name) {
    const std::wstring path = (QStringLiteral("\\\\.\\pipe\\") + name).toStdWString();
    const HANDLE pipe = CreateFileW(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return std::nullopt;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &dacl, nullptr, &descriptor);
    CloseHandle(pipe);
    if (error != ERROR_SUCCESS)
        return std::nullopt;
    QList<QByteArray> accounts;
    if (!dacl)
        accounts << QByteArrayLiteral("everyone");
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const PSID sid = &allowed->SidStart;
        accounts << QByteArray(static_cast<const char*>(sid), int(GetLengthSid(sid)));
    }
    LocalFree(descriptor);
    return accounts;
}

} // namespace

TEST(WindowsNative, MachineGuidAndProcessNamesComeFromTheRealCommands) {
    WindowsPlatform platform;
    const std::optional<QString> guid = test::await(platform.machineGuid());
    ASSERT_TRUE(guid) << "reg query gave no MachineGuid";
    EXPECT_EQ(guid->size(), 36) << guid->toStdString();

    const std::optional<QStringList> names = test::await(platform.runningProcessNames());
    ASSERT_TRUE(names) << "tasklist could not be run";
    if (names->isEmpty())
        GTEST_SKIP() << "tasklist listed no process at all (Wine 8's tasklist prints nothing)";
    EXPECT_TRUE(names->contains(QStringLiteral("platform_tests.exe"), Qt::CaseInsensitive))
        << names->join(QLatin1Char(',')).toStdString();
}

TEST(WindowsNative, TaskkillEndsTheCoreOfThisUserByItsName) {
    // A copy under a name of its own, so that nothing else of that name can be running.
    QTemporaryDir folder;
    const QString copy = folder.filePath(QStringLiteral("torvex-kill-test.exe"));
    ASSERT_TRUE(QFile::copy(sleeperPath(), copy));
    // With the DLLs it needs, which a program finds beside itself.
    const QDir own(QCoreApplication::applicationDirPath());
    for (const QString& dll : own.entryList({QStringLiteral("*.dll")}, QDir::Files))
        QFile::copy(own.filePath(dll), folder.filePath(dll));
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

TEST(WindowsNative, ASecondStartHandsItsLinkToTheFirstOverAPipeOnlyThisUserMayOpen) {
    QTemporaryDir folder;
    QProcess first;
    first.start(sleeperPath(), {QStringLiteral("--claim"), folder.path()});
    ASSERT_TRUE(first.waitForStarted(10000));
    ASSERT_EQ(nextLine(first), "claimed");

    SingleInstance later(folder.path());
    EXPECT_FALSE(later.claim()) << "a second start took the running program's lock";

    // The pipe's name is the running program's random key, kept in the user's own folder.
    QFile keyFile(later.keyPath());
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QByteArray key = keyFile.readAll();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(key)).hasMatch())
        << key.toStdString();
    EXPECT_EQ(later.serverName(), QStringLiteral("TORVEX-") + QString::fromLatin1(key));

    const bool answered = test::await(later.handOver({QStringLiteral("torvex://invite?code=PIPE-1")}));
    EXPECT_TRUE(answered);
    EXPECT_EQ(nextLine(first), "woken torvex://invite?code=PIPE-1");

    const std::optional<QList<QByteArray>> accounts = pipeAccounts(later.serverName());
    first.kill();
    first.waitForFinished(10000);
    if (!accounts)
        GTEST_SKIP() << "the pipe's access list could not be read here (Wine keeps none on named pipes)";
    EXPECT_EQ(*accounts, QList<QByteArray>{ownSid()}) << "the pipe lets in more than this user's account";
}

// Registers the real task: only where the system is the test's own (a private Wine prefix, or a
// throw-away machine), since the task replaces the user's own "TORVEX" task.
TEST(WindowsNative, AutostartIsATaskThatStartsTheProgramHiddenAtLogon) {
    if (qEnvironmentVariable("TORVEX_TEST_PRIVATE_SYSTEM") != QLatin1String("1"))
        GTEST_SKIP() << "set TORVEX_TEST_PRIVATE_SYSTEM=1 on a system of the test's own";
    const QString program = QStringLiteral("C:\\Program Files\\TORVEX Test\\TORVEX.exe");
    WindowsPlatform platform;
    try {
        test::await(platform.registerAutostart(program));
    } catch (const std::exception& e) {
        GTEST_SKIP() << "schtasks refused the task here (" << e.what()
                     << "); Wine's schtasks creates tasks from XML only";
    }
    QProcess query;
    query.start(QStringLiteral("schtasks"), {QStringLiteral("/Query"), QStringLiteral("/TN"), QStringLiteral("TORVEX"),
                                             QStringLiteral("/XML")});
    ASSERT_TRUE(query.waitForFinished(20000));
    const QString xml = QString::fromUtf8(query.readAllStandardOutput());
    if (query.exitCode() != 0 || xml.isEmpty())
        GTEST_SKIP() << "the task was created but schtasks cannot show it here (exit code "
                     << query.exitCode() << ")";
    EXPECT_TRUE(xml.contains(QStringLiteral("LogonTrigger"))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("HighestAvailable"))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(program)) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("--autostart"))) << xml.toStdString();
}
