#pragma once

#include "platform.h"

// Linux: /etc/machine-id, /proc, an XDG autostart entry and the desktop's URL handler.
class LinuxPlatform : public Platform {
public:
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

    // Where the autostart entry is written: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
    static QString autostartEntryPath();
};
