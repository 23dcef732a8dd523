// The Windows implementation run against stand-in commands on PATH, to check the command lines
// it sends and how it reads their answers.
#include "platform/windows_platform.h"

#include "common/user_error.h"
#include "support/await.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each test gets a new fixture, and so an empty command folder. A test first calls fake() to place
// a script there, then awaits a platform call that finds the script through PATH, and last reads
// with argsOf() what the script was given.
class WindowsPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_oldPath = qgetenv("PATH");
        // The folder goes in front, so a fake hides a real command of the same name, while the
        // rest of PATH stays reachable because the scripts need cat. The colon is the Unix
        // separator.
        qputenv("PATH", bin.path().toLocal8Bit() + ":" + m_oldPath);
    }
    void TearDown() override { qputenv("PATH", m_oldPath); }

    // A command that records its arguments one per line, prints `out`/`err` and exits with `code`.
    void fake(const QString& name, const QByteArray& out, int code = 0, const QByteArray& err = {}) {
        // The answers go into files that the script prints with cat, so quotes, percent signs and
        // CRLF arrive unchanged without shell escaping. Opening for writing truncates, so a second
        // fake() of the same name replaces the first.
        QFile o(bin.filePath(name + ".out"));
        o.open(QIODevice::WriteOnly);
        o.write(out);
        o.close();
        QFile e(bin.filePath(name + ".err"));
        e.open(QIODevice::WriteOnly);
        e.write(err);
        e.close();
        QFile script(bin.filePath(name));
        script.open(QIODevice::WriteOnly);
        // The argument file is rewritten on each run and so holds the last call only. It is
        // written before the output and the exit, so it exists even for a command that fails.
        script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.args'\n"
                                    "cat '%1.out'\ncat '%1.err' >&2\nexit %2\n")
                         .arg(bin.filePath(name))
                         .arg(code)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QStringList argsOf(const QString& name) {
        QFile f(bin.filePath(name + ".args"));
        // No file means the command has not run, which gives an empty list.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
        // Every argument ends with a newline, so the split leaves one empty string at the end. An
        // argument with spaces stays one entry, which lets the tests check where arguments begin
        // and end.
        lines.removeLast();
        return lines;
    }

    QTemporaryDir bin;
    // A fixed account makes the expected taskkill filter the same on every machine.
    WindowsPlatform platform{QStringLiteral("DESKTOP-7\\alice")};

private:
    QByteArray m_oldPath;
};

TEST_F(WindowsPlatformTest, MachineGuidQueriesTheRegistry) {
    fake("reg", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                "    MachineGuid    REG_SZ    0f6a7d2e-1c3b-4f5e-8a9d-0b1c2d3e4f50\r\n");
    EXPECT_EQ(test::await(platform.machineGuid()), "0f6a7d2e-1c3b-4f5e-8a9d-0b1c2d3e4f50");
    EXPECT_EQ(argsOf("reg"),
              (QStringList{"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}));
}

TEST_F(WindowsPlatformTest, DefaultGatewayAndProcessesAndKill) {
    fake("route", "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.5 35\r\n");
    EXPECT_EQ(test::await(platform.defaultGateway()), "192.168.1.1");
    EXPECT_EQ(argsOf("route"), (QStringList{"print", "-4", "0.0.0.0"}));

    fake("tasklist", "\"dota2.exe\",\"1\",\"Console\",\"1\",\"1 K\"\r\n");
    EXPECT_EQ(test::await(platform.runningProcessNames()), QStringList{"dota2.exe"});
    EXPECT_EQ(argsOf("tasklist"), (QStringList{"/FO", "CSV", "/NH"}));

    // Exit code 128 with an error text must not surface: await would rethrow a failure and end the
    // test here.
    fake("taskkill", "", 128, "ERROR: The process \"torvex-core.exe\" not found.");
    test::await(platform.killProcesses("torvex-core.exe")); // failure ignored
    // Only this user's: with administrator rights "/IM" alone ends every session's cores.
    EXPECT_EQ(argsOf("taskkill"),
              (QStringList{"/F", "/IM", "torvex-core.exe", "/FI", "USERNAME eq DESKTOP-7\\alice"}));
}

TEST_F(WindowsPlatformTest, WithoutAnAccountNothingIsKilled) {
    fake("taskkill", "");
    WindowsPlatform unknown{QString()};
    test::await(unknown.killProcesses("torvex-xray.exe"));
    // The fake writes this file whenever it runs, so its absence shows that taskkill was not
    // started at all, not merely started with a different filter.
    EXPECT_FALSE(QFile::exists(bin.filePath("taskkill.args")));
}

TEST_F(WindowsPlatformTest, AutostartCreatesTheLogonTask) {
    fake("schtasks", "SUCCESS: The scheduled task \"TORVEX\" has successfully been created.\r\n");
    test::await(platform.registerAutostart("C:\\Program Files\\TORVEX\\torvex.exe"));
    const QStringList args = argsOf("schtasks");
    // Checked with ASSERT because last() on an empty list is not allowed, and the list is empty if
    // the command did not run.
    ASSERT_EQ(args.size(), 12);
    EXPECT_EQ(args.last(), "\"C:\\Program Files\\TORVEX\\torvex.exe\" --autostart");

    fake("schtasks", "", 1, "ERROR: Access is denied.\r\n");
    try {
        test::await(platform.registerAutostart("C:\\torvex.exe"));
        FAIL() << "expected a failure";
    } catch (const UserError& e) {
        // The error output is appended as it came, including its CRLF.
        EXPECT_EQ(e.text(), "Не удалось включить автозапуск: ERROR: Access is denied.\r\n");
    }
}

TEST_F(WindowsPlatformTest, MissingCommandsGiveNothing) {
    // PATH is now the temporary folder alone, and no fake was made in it. TearDown puts the old
    // value back.
    qputenv("PATH", bin.path().toLocal8Bit()); // no commands at all
    EXPECT_EQ(test::await(platform.machineGuid()), std::nullopt);
    EXPECT_EQ(test::await(platform.defaultGateway()), std::nullopt);
    // Here nullopt means the list could not be obtained, which a caller can tell apart from an
    // empty list. Registering autostart throws instead, so the user learns of the failure.
    EXPECT_EQ(test::await(platform.runningProcessNames()), std::nullopt);
    EXPECT_THROW(test::await(platform.registerAutostart("C:\\torvex.exe")), UserError);
}

} // namespace
