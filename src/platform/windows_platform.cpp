#include "windows_platform.h"

#include "command_runner.h"
#include "common/user_error.h"
#include "windows_parsers.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>

#ifdef Q_OS_WIN
#include <vector>
// Both MSVC's and MinGW-w64's windows.h define min and max as macros unless told not to.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

// Console commands write in the system code page.
QString decodeSystem(const QByteArray& bytes) {
    return QString::fromLocal8Bit(bytes);
}

// Standard output of a command; none when it could not be started.
QCoro::Task<std::optional<QString>> outputOf(QString program, QStringList arguments) {
    const CommandResult result = co_await runCommand(program, arguments);
    if (!result.started)
        co_return std::nullopt;
    co_return decodeSystem(result.standardOutput);
}

// "DOMAIN\user" of the account this process runs as (also when elevated: the token's user stays
// the person's account); empty when it cannot be read.
QString currentAccount() {
#ifdef Q_OS_WIN
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool haveUser = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!haveUser)
        return {};
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    // The explicit W functions and wchar_t buffers compile the same with MSVC's and MinGW-w64's
    // headers, whatever UNICODE says.
    DWORD nameLength = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use;
    LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use);
    if (nameLength == 0 || domainLength == 0)
        return {};
    std::vector<wchar_t> name(nameLength);
    std::vector<wchar_t> domain(domainLength);
    if (!LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use))
        return {};
    return QString::fromWCharArray(domain.data(), int(domainLength)) + QLatin1Char('\\') +
           QString::fromWCharArray(name.data(), int(nameLength));
#else
    return {}; // the Windows commands run here only in tests, which name the account
#endif
}

} // namespace

QCoro::Task<std::optional<QString>> WindowsPlatform::machineGuid() {
    // Argument lists are built before co_await: GCC 12 cannot keep braced lists across a suspension.
    const QStringList arguments{QStringLiteral("query"),
                                QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                                QStringLiteral("/v"), QStringLiteral("MachineGuid")};
    const std::optional<QString> output = co_await outputOf(QStringLiteral("reg"), arguments);
    co_return output ? windows::parseMachineGuid(*output) : std::nullopt;
}

QCoro::Task<std::optional<QString>> WindowsPlatform::defaultGateway() {
    const QStringList arguments{QStringLiteral("print"), QStringLiteral("-4"), QStringLiteral("0.0.0.0")};
    const std::optional<QString> output = co_await outputOf(QStringLiteral("route"), arguments);
    co_return output ? windows::parseDefaultGateway(*output) : std::nullopt;
}

QCoro::Task<std::optional<QStringList>> WindowsPlatform::runningProcessNames() {
    const QStringList arguments{QStringLiteral("/FO"), QStringLiteral("CSV"), QStringLiteral("/NH")};
    const std::optional<QString> output = co_await outputOf(QStringLiteral("tasklist"), arguments);
    if (!output)
        co_return std::nullopt;
    co_return windows::parseTasklistImageNames(*output);
}

QCoro::Task<> WindowsPlatform::killProcesses(const QString& imageName) {
    if (!m_account)
        m_account = currentAccount();
    // Without the account to filter on, a leftover core of ours may stay; every user's must not go.
    if (m_account->isEmpty())
        co_return;
    co_await runCommand(QStringLiteral("taskkill"), windows::taskkillArguments(imageName, *m_account));
}

QCoro::Task<> WindowsPlatform::registerAutostart(const QString& executable) {
    const CommandResult result =
        co_await runCommand(QStringLiteral("schtasks"), windows::schtasksCreateArguments(executable));
    if (!result.started)
        throw UserError(QStringLiteral("Не удалось включить автозапуск: ") + result.startError);
    if (result.exitCode != 0)
        throw UserError(QStringLiteral("Не удалось включить автозапуск: ") +
                        decodeSystem(result.standardError));
}

bool WindowsPlatform::openUrl(const QUrl& url) {
    return QProcess::startDetached(QStringLiteral("explorer.exe"), {url.toString(QUrl::FullyEncoded)});
}

QCoro::Task<std::optional<QString>> WindowsPlatform::nativePhoneHost() {
    co_return std::nullopt;
}

QString WindowsPlatform::hostName() const {
    return QSysInfo::machineHostName();
}

QString WindowsPlatform::osVersion() const {
    return QSysInfo::prettyProductName();
}

QString WindowsPlatform::appDataDir() const {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString WindowsPlatform::localDataDir() const {
    std::optional<QString> localAppData;
    if (qEnvironmentVariableIsSet("LOCALAPPDATA"))
        localAppData = qEnvironmentVariable("LOCALAPPDATA");
    return windows::localDataDir(localAppData, QDir::toNativeSeparators(QDir::tempPath()));
}

QString WindowsPlatform::executableSuffix() const {
    return QStringLiteral(".exe");
}
