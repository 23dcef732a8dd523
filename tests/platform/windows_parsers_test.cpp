/*
 * Feeds literal command output and plain values to the functions in the windows namespace and
 * compares the results exactly. No command is started and no system state is read, so the outcome
 * depends on the inputs alone. Text without a usable answer gives nullopt, or an empty list for
 * process names, and not an exception.
 */
#include "platform/windows_parsers.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsParsers, MachineGuidFromRegQuery) {
    const QString output = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                           "    MachineGuid    REG_SZ    4c4c4544-0042-3510-8051-b4c04f4b4e31\r\n\r\n";
    EXPECT_EQ(windows::parseMachineGuid(output), "4c4c4544-0042-3510-8051-b4c04f4b4e31");

    EXPECT_EQ(windows::parseMachineGuid(
                  "ERROR: The system was unable to find the specified registry key or value.\r\n"),
              std::nullopt);
    EXPECT_EQ(windows::parseMachineGuid(""), std::nullopt);
    // Case-sensitive, and the first match wins.
    EXPECT_EQ(windows::parseMachineGuid("    machineguid    REG_SZ    abcdefgh\r\n"), std::nullopt);
    // The two values differ in length, seven characters and then eight, to show that the order
    // decides and that a short value is not passed over for a longer one.
    EXPECT_EQ(windows::parseMachineGuid("MachineGuid REG_SZ 1234567\r\nMachineGuid REG_SZ 12345678\r\n"),
              "1234567");
}

const char* kRoutePrint = "===========================================================================\r\n"
                          "Interface List\r\n"
                          " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\r\n"
                          "  1...........................Software Loopback Interface 1\r\n"
                          "===========================================================================\r\n"
                          "\r\n"
                          "IPv4 Route Table\r\n"
                          "===========================================================================\r\n"
                          "Active Routes:\r\n"
                          "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
                          "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.50     35\r\n"
                          "          0.0.0.0          0.0.0.0          On-link        10.8.0.2      5\r\n"
                          "          0.0.0.0          0.0.0.0   192.168.42.129  192.168.42.100     25\r\n"
                          "          0.0.0.0        128.0.0.0      10.8.0.1        10.8.0.2      1\r\n"
                          "===========================================================================\r\n"
                          "Persistent Routes:\r\n"
                          "  Network Address          Netmask  Gateway Address  Metric\r\n"
                          "          0.0.0.0          0.0.0.0      192.168.1.1  Default\r\n"
                          "===========================================================================\r\n";

TEST(WindowsParsers, DefaultGatewayTakesTheSmallestMetricAndSkipsMarkers) {
    EXPECT_EQ(windows::parseDefaultGateway(kRoutePrint), "192.168.42.129");
}

TEST(WindowsParsers, DefaultGatewayEdgeCases) {
    struct Case {
        const char* output;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"0.0.0.0 0.0.0.0 On-link 10.0.0.2 1\n", std::nullopt},
        {"0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 20\n0.0.0.0 0.0.0.0 10.0.0.9 10.0.0.2 20\n",
         "10.0.0.1"}, // tie: first
        {"0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 auto\n0.0.0.0 0.0.0.0 10.0.0.9 10.0.0.2 9998\n", "10.0.0.9"},
        {"0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 auto\n0.0.0.0 0.0.0.0 10.0.0.9 10.0.0.2 9999\n", "10.0.0.1"},
        {"0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2\n", std::nullopt}, // fewer than five fields
    };
    for (const Case& c : cases)
        EXPECT_EQ(windows::parseDefaultGateway(c.output), c.expected) << c.output;
}

TEST(WindowsParsers, TasklistImageNames) {
    // The memory column has commas inside its quotes, as in "2,104,332 K", but only the first
    // quoted field of a row matters. The blank line and the unquoted INFO line must add no names,
    // and the rows keep their order.
    const QString output = "\r\n"
                           "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
                           "\"cs2.exe\",\"4120\",\"Console\",\"1\",\"2,104,332 K\"\r\n"
                           "INFO: No tasks are running which match the specified criteria.\r\n"
                           "\"Steam.exe\",\"880\",\"Console\",\"1\",\"120,000 K\"\r\n";
    EXPECT_EQ(windows::parseTasklistImageNames(output),
              (QStringList{"System Idle Process", "cs2.exe", "Steam.exe"}));
    EXPECT_TRUE(windows::parseTasklistImageNames("").isEmpty());
}

TEST(WindowsParsers, SchtasksArgumentsQuoteThePath) {
    const QStringList args = windows::schtasksCreateArguments("C:\\Program Files\\TORVEX\\torvex.exe");
    // The inner quotes are part of the single /TR argument: the task stores a command line, which
    // would otherwise break at the space in "Program Files". /F replaces an existing task without
    // asking, so registering again works, and the delay 0000:10 is minutes and seconds, thus ten
    // seconds after logon.
    EXPECT_EQ(args,
              (QStringList{"/Create", "/F", "/TN", "TORVEX", "/SC", "ONLOGON", "/RL", "HIGHEST", "/DELAY",
                           "0000:10", "/TR", "\"C:\\Program Files\\TORVEX\\torvex.exe\" --autostart"}));
}

TEST(WindowsParsers, LocalDataDirectory) {
    // The first argument wins when it has a value; the second is used only when the first is
    // nullopt. Both get the same TORVEX subfolder.
    EXPECT_EQ(windows::localDataDir(QString("C:\\Users\\u\\AppData\\Local"), "C:\\Temp"),
              "C:\\Users\\u\\AppData\\Local\\TORVEX");
    EXPECT_EQ(windows::localDataDir(std::nullopt, "C:\\Users\\u\\AppData\\Local\\Temp"),
              "C:\\Users\\u\\AppData\\Local\\Temp\\TORVEX");
}

// A console core gets its own process group (so CTRL_BREAK reaches it alone) and keeps every flag
// Qt chose; its crash codes are reported as Windows gives them.
TEST(WindowsParsers, ConsoleCoreFlagsAndExitCodes) {
    const quint32 createNoWindow = 0x08000000;
    const quint32 unicodeEnvironment = 0x00000400;
    // The new process group bit, 0x200, is ORed into the flags: 0x08000400 becomes 0x08000600.
    // Assigning it instead would drop the no-window and Unicode environment bits.
    EXPECT_EQ(windows::consoleChildCreationFlags(createNoWindow | unicodeEnvironment),
              createNoWindow | unicodeEnvironment | 0x00000200u);
    EXPECT_EQ(windows::consoleChildCreationFlags(0), 0x00000200u);

    // The unsigned code 3221225477 does not fit a signed 32-bit int and wraps by 2^32 to
    // -1073741819, the value expected below.
    const int accessViolation = int(0xC0000005u);
    // The code passes through unchanged unless the second argument is true and the third false;
    // only that pair gives -1. So 3 stays 3 on either system.
    EXPECT_EQ(windows::reportedExitCode(accessViolation, true, true), -1073741819);
    EXPECT_EQ(windows::reportedExitCode(3, false, true), 3);
    EXPECT_EQ(windows::reportedExitCode(9, true, false), -1); // a signal on Linux: no exit code
    EXPECT_EQ(windows::reportedExitCode(3, false, false), 3);
}

} // namespace
