#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

// Pure parsers and argument builders for the Windows commands. They live apart from the process
// code so every OS compiles and tests them on sample outputs.
namespace windows {

// Value of the first "MachineGuid  REG_SZ  <value>" line of `reg query` output.
std::optional<QString> parseMachineGuid(const QString& regOutput);

// Gateway of the default route with the smallest metric in `route print -4 0.0.0.0` output;
// the first line wins on equal metrics, gateways that are not addresses are skipped.
std::optional<QString> parseDefaultGateway(const QString& routeOutput);

// Image names from `tasklist /FO CSV /NH`: the text between the first two quotes of each line
// that begins with a quote. Other lines (blank, information messages) are skipped.
QStringList parseTasklistImageNames(const QString& tasklistOutput);

// The `taskkill` arguments that force-end the processes of `imageName` that belong to `account`
// ("DOMAIN\user"). Run with administrator rights, "/IM" alone ends that image in every user's
// session: two users of one computer would end each other's cores.
QStringList taskkillArguments(const QString& imageName, const QString& account);

// The twelve `schtasks` arguments that create the logon task starting `executable` hidden.
QStringList schtasksCreateArguments(const QString& executable);

// "LOCALAPPDATA\TORVEX", or the temporary directory + "\TORVEX" when the variable is unset.
QString localDataDir(const std::optional<QString>& localAppData, const QString& tempDir);

// CREATE_NEW_PROCESS_GROUP of CreateProcess.
inline constexpr quint32 kCreateNewProcessGroup = 0x00000200;
// Creation flags of a console core: those Qt chose plus a process group of its own, so that a
// CTRL_BREAK sent to that group reaches the core alone. (Console programs ignore the WM_CLOSE that
// a termination request posts.)
quint32 consoleChildCreationFlags(quint32 qtFlags);

// The exit code to report for a child that ended. Windows hands over the process's own code also
// for what Qt classes as a crash (0xC0000005 and the like); elsewhere a death by a signal has
// none, which is reported as -1.
int reportedExitCode(int exitCode, bool crashExit, bool onWindows);

} // namespace windows
