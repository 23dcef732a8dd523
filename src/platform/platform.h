#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QUrl;
class SystemEvents;

// The only place that knows the operating system. Commands run as child processes and are
// awaited without blocking the event loop. Tests inject a fake.
class Platform {
public:
    Platform();
    virtual ~Platform();

    // Stable machine identity (Windows MachineGuid, Linux machine id); none when unavailable.
    virtual QCoro::Task<std::optional<QString>> machineGuid() = 0;
    // IPv4 gateway of the default route with the smallest metric; none when there is none.
    virtual QCoro::Task<std::optional<QString>> defaultGateway() = 0;
    // Image names of the running processes, as the system reports them; none on failure.
    virtual QCoro::Task<std::optional<QStringList>> runningProcessNames() = 0;
    // Force-ends every process of this user with the given image name; the outcome is not reported.
    virtual QCoro::Task<> killProcesses(const QString& imageName) = 0;
    // Starts `executable` with "--autostart" at every logon; throws UserError on failure.
    virtual QCoro::Task<> registerAutostart(const QString& executable) = 0;
    // Opens the address in the user's browser; false when that could not be started.
    virtual bool openUrl(const QUrl& url) = 0;
    // Phone address known to the native host of the program; none when there is no such host.
    virtual QCoro::Task<std::optional<QString>> nativePhoneHost() = 0;

    virtual QString hostName() const = 0;
    virtual QString osVersion() const = 0;
    // Per-user application-support directory (settings, configs, logs); ends in "TORVEX".
    virtual QString appDataDir() const = 0;
    // Directory for hand-over files such as "pending-link.txt"; computed on every call, not created.
    virtual QString localDataDir() const = 0;
    // ".exe" on Windows, empty elsewhere.
    virtual QString executableSuffix() const = 0;

    // Wake-ups from sleep and changes of the default network; made on first use, listening only
    // once started.
    virtual SystemEvents& systemEvents();

private:
    std::unique_ptr<SystemEvents> m_systemEvents;
};

// The implementation for the operating system this program was built for.
std::unique_ptr<Platform> createPlatform();
