#pragma once

#include "platform.h"

// Windows: the system commands "reg", "route", "tasklist", "taskkill", "schtasks" and
// "explorer.exe". Built on every OS so its command lines are tested with stand-in commands.
class WindowsPlatform : public Platform {
public:
    // Kills filter on the account this process runs as (read on the first kill).
    WindowsPlatform() = default;
    // Tests: the account ("DOMAIN\user") that kills filter on.
    explicit WindowsPlatform(QString account) : m_account(std::move(account)) {}

    QCoro::Task<std::optional<QString>> machineGuid() override;
    QCoro::Task<std::optional<QString>> defaultGateway() override;
    QCoro::Task<std::optional<QStringList>> runningProcessNames() override;
    QCoro::Task<> killProcesses(const QString& imageName) override;
    QCoro::Task<> registerAutostart(const QString& executable) override;
    bool openUrl(const QUrl& url) override;
    QCoro::Task<std::optional<QString>> nativePhoneHost() override;

    QString hostName() const override;
    QString osVersion() const override;
    QString appDataDir() const override;
    QString localDataDir() const override;
    QString executableSuffix() const override;

private:
    std::optional<QString> m_account;
};
