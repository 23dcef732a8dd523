#pragma once

#include "engine/controller_services.h"
#include "engine/vpn_types.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class VpnController;

// Self-update: checks the maker's manifest, installs a newer build (download, digest check,
// hand-over to the installer, exit) and reports at the next start whether it took effect.
class UpdateService : public UpdateJobs {
public:
    struct Options {
        // "--launcher=" of the command line: the executable that updates replace.
        std::optional<QString> launcherPath;
        // The running executable (the target on Linux when no launcher is given).
        QString runningExecutable;
        // Ends the program the way the tray's "Выход" does.
        std::function<QCoro::Task<>()> exitProgram;
        // Starts the installer detached from this process; false when it could not be started.
        std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
        // Where the installer is downloaded; the "updates" folder in the application-support
        // directory when empty.
        QString downloadFolder;
        // The update site this build was made with (the https requirement follows it); the
        // compiled-in one when empty. Not the run-time override, which anything that sets the
        // environment could point elsewhere.
        QString buildUpdateSite;
        // False where the system's package manager installs and updates the program: then nothing
        // is offered, downloaded or checked by itself, and the button's check only says which
        // version is out and where to get its package.
        bool installsUpdates = true;
    };

    UpdateService(VpnController& controller, Options options);

    QCoro::Task<> reportPreviousUpdate() override;
    QCoro::Task<> runUpdateCheck(bool userInitiated) override;
    QCoro::Task<> installUpdate() override;

    // Throws when the manifest's address or the installer's is not one this build may use.
    QCoro::Task<std::optional<UpdateInfo>> checkForUpdate();
    // "update-pending.json" in the per-user program folder.
    QString pendingFilePath() const;
    QString installerPath(int build) const;
    // Where installers are downloaded.
    QString downloadFolder() const;
    // The executable the installer replaces.
    QString targetPath() const;

private:
    // Steps 2 to 7 of an installation with one offer: throws on failure, else returns once the
    // installer runs and the exit has begun.
    QCoro::Task<> downloadAndHandOver(UpdateInfo offer);
    QString programDirectory() const;
    static QString insecureAddressText(const QString& address);

    VpnController& m_controller;
    Options m_options;
};
