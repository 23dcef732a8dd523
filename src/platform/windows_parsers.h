#pragma once

#include <QString>
#include <QStringList>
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

// The twelve `schtasks` arguments that create the logon task starting `executable` hidden.
QStringList schtasksCreateArguments(const QString& executable);

// "LOCALAPPDATA\TORVEX", or the temporary directory + "\TORVEX" when the variable is unset.
QString localDataDir(const std::optional<QString>& localAppData, const QString& tempDir);

} // namespace windows
