/*
 * Carries an update from the check to the start of the installer, and later reports how it ended.
 * runUpdateCheck stores the offer in the controller's shared state and may go on to installUpdate,
 * which runs downloadAndHandOver and allows one more try after a server-side failure. The
 * hand-over leaves a small JSON file behind, which reportPreviousUpdate reads, deletes and turns
 * into a notice. updateProgress in the shared state doubles as the busy mark: while it is set, no
 * second installation starts and a finished check leaves the offer alone.
 */
#include "update_service.h"

#include "common/app_version.h"
#include "common/build_config.h"
#include "common/detach.h"
#include "engine/describe_error.h"
#include "engine/vpn_controller.h"
#include "platform/platform.h"
#include "platform/secure_files.h"
#include "platform/update_target.h"
#include "update_check.h"
#include "update_download.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>
#include <nlohmann/json.hpp>

namespace {

using ordered_json = nlohmann::ordered_json;

// How an installation attempt ended: UpdateServer earns a second try with a fresh manifest, Other
// goes straight to the message.
enum class FailureKind { None, UpdateServer, Other };

} // namespace

UpdateService::UpdateService(VpnController& controller, Options options)
    : m_controller(controller), m_options(std::move(options)) {
    // Calling an empty std::function throws, so a default is set once here; exitProgram may stay
    // empty and is tested where it is used.
    if (!m_options.startDetached)
        m_options.startDetached = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
    if (m_options.buildUpdateSite.isEmpty())
        m_options.buildUpdateSite = BuildConfig::defaults().updateSiteBase;
}

QString UpdateService::programDirectory() const {
    return m_controller.platform().localDataDir();
}

// downloadAndHandOver writes this file and reportPreviousUpdate looks for it, possibly from a
// newer build, so the name and folder have to stay the same between builds.
QString UpdateService::pendingFilePath() const {
    return QDir(programDirectory()).filePath(QStringLiteral("update-pending.json"));
}

QString UpdateService::downloadFolder() const {
    // This user's own folder: in a shared temporary folder another user could take the name first
    // (and so stop every update) or swap the file between its check and its start.
    if (!m_options.downloadFolder.isEmpty())
        return m_options.downloadFolder;
    return QDir(m_controller.platform().appDataDir()).filePath(QStringLiteral("updates"));
}

// The build number keeps offers apart. A second try for the same build gets the same path, where
// downloadInstaller replaces the earlier file.
QString UpdateService::installerPath(int build) const {
    return QDir(downloadFolder())
        .filePath(QStringLiteral("torvex-update-") + QString::number(build) +
                  m_controller.platform().executableSuffix());
}

QString UpdateService::targetPath() const {
    if (m_options.launcherPath)
        return *m_options.launcherPath;
    return defaultUpdateTarget(programDirectory(), m_options.runningExecutable);
}

QString UpdateService::insecureAddressText(const QString& address) {
    return QStringLiteral("Адрес обновления не защищён (нужен https): ") + address;
}

// Tests two addresses, the manifest's before anything is fetched and the installer's once the
// manifest names it. The https rule comes from buildUpdateSite, while the manifest's address comes
// from the current configuration.
QCoro::Task<std::optional<UpdateInfo>> UpdateService::checkForUpdate() {
    const QString manifest = manifestUrl(m_controller.config().updateSiteBase);
    if (!updateAddressAllowed(manifest, m_options.buildUpdateSite))
        throw UserError(insecureAddressText(manifest));
    // The leading :: is needed: inside the class the plain name would find this member, not the
    // free function.
    std::optional<UpdateInfo> offer = co_await ::checkForUpdate(manifest, kAppBuild, m_controller.timings());
    if (offer && !updateAddressAllowed(offer->url, m_options.buildUpdateSite))
        throw UserError(insecureAddressText(offer->url));
    co_return offer;
}

// A check the user asked for only ever ends in a message or a stored offer; an automatic one may
// go on to install. Where this program does not install updates itself, automatic checks do
// nothing.
QCoro::Task<> UpdateService::runUpdateCheck(bool userInitiated) {
    if (!m_options.installsUpdates && !userInitiated)
        co_return;
    VpnState& state = m_controller.mutableState();
    std::optional<UpdateInfo> offer;
    bool failed = false;
    try {
        offer = co_await checkForUpdate();
    } catch (...) {
        // Only a flag is set: a failed automatic check stays silent, and the user's own check gets
        // its message below.
        failed = true;
    }
    // An installation that began meanwhile owns the offer: the banner and the settings page show
    // its progress until it ends.
    if (m_controller.state().updateProgress)
        co_return;
    if (userInitiated) {
        if (failed) {
            state.updateMessage = QStringLiteral("Не удалось проверить обновления");
        } else if (offer && !m_options.installsUpdates) {
            // No offer to act on here: the new package comes from the maker's site.
            state.updateMessage = QStringLiteral("Доступна версия ") + offer->version +
                                  QStringLiteral(" — скачайте новый пакет с ") +
                                  QUrl(m_controller.config().updateSiteBase).host();
        } else {
            // Also assigned when empty, so an offer the site has withdrawn disappears from the
            // state.
            state.updateInfo = offer;
            if (offer)
                state.updateMessage.reset();
            else
                state.updateMessage = QStringLiteral("У вас последняя версия ") + appVersion();
        }
        m_controller.notify();
        co_return;
    }
    // After a failure the earlier offer and message stay as they were.
    if (!failed) {
        state.updateInfo = offer;
        state.updateMessage.reset();
    }
    m_controller.notify();
    const VpnState& now = m_controller.state();
    // A build that already failed to install is not started again by itself: with
    // failedUpdateBuild 15, an offer of 15 waits for the user and 16 goes ahead. A running game
    // holds back an optional update but not a forced one.
    if (now.updateInfo && now.updateInfo->build != now.failedUpdateBuild &&
        (!now.gameRunning || now.updateInfo->forced))
        co_await installUpdate();
}

QCoro::Task<> UpdateService::installUpdate() {
    VpnState& state = m_controller.mutableState();
    if (!state.updateInfo || state.updateProgress)
        co_return;
    // Set before the first co_await, so a second call made while this one is suspended returns at
    // the test above.
    state.updateProgress = 0.0;
    state.updateMessage.reset();
    m_controller.notify();

    // No co_await inside a handler: remember the outcome, act after it.
    FailureKind kind = FailureKind::None;
    QString failure;
    try {
        // The offer is passed by value, so a change to the shared state during the download does
        // not reach it.
        co_await downloadAndHandOver(*state.updateInfo);
    } catch (const UpdateServerError& e) {
        kind = FailureKind::UpdateServer;
        failure = describeError(e);
    } catch (const std::exception& e) {
        kind = FailureKind::Other;
        failure = describeError(e);
    }

    if (kind == FailureKind::UpdateServer) {
        // One second chance, with whatever the manifest offers now.
        std::optional<UpdateInfo> fresh;
        try {
            // If this check fails too, or offers nothing, the first failure's text is what the
            // user sees.
            fresh = co_await checkForUpdate();
        } catch (...) {
        }
        if (fresh) {
            state.updateInfo = fresh;
            state.updateProgress = 0.0;
            m_controller.notify();
            try {
                // Only success clears `kind`; a second failure replaces the text and is final,
                // whatever its type.
                co_await downloadAndHandOver(*fresh);
                kind = FailureKind::None;
            } catch (const std::exception& e) {
                failure = describeError(e);
            }
        }
    }

    if (kind != FailureKind::None)
        state.updateMessage = failure;
    state.updateProgress.reset();
    m_controller.notify();
}

// Steps that can fail without touching the tunnel come first: address, folder, download and
// hand-over file. Only then is the core stopped, and a failure in the digest check or the start
// after that goes through handOverFailed. Throws on failure; installUpdate turns that into the
// message.
QCoro::Task<> UpdateService::downloadAndHandOver(UpdateInfo offer) {
    if (!updateAddressAllowed(offer.url, m_options.buildUpdateSite))
        throw UserError(insecureAddressText(offer.url));
    if (!makePrivateFolder(downloadFolder()))
        throw UserError(QStringLiteral("Не удалось сохранить файл обновления: нет папки ") +
                        QDir::toNativeSeparators(downloadFolder()));
    const QString installer = installerPath(offer.build);
    co_await downloadInstaller(offer, installer, m_controller.timings().installerConnectLimit,
                               m_controller.timings().installerStallLimit, [this](double progress) {
                                   // Runs after each chunk of a known total and keeps `this`, so
                                   // the service must outlive the download.
                                   m_controller.mutableState().updateProgress = progress;
                                   m_controller.notify();
                               });

    // The result is not tested here; if the folder is unusable, writing the file below fails and
    // reports it.
    makePrivateFolder(programDirectory());
    const QString target = QDir::toNativeSeparators(targetPath());
    const QString pending = pendingFilePath();
    // reportPreviousUpdate reads back only toBuild and toVersion.
    ordered_json handOver{
        {"fromBuild", kAppBuild},
        {"toBuild", offer.build},
        {"toVersion", offer.version.toStdString()},
        {"log", QDir::toNativeSeparators(QDir(programDirectory()).filePath(QStringLiteral("update.log")))
                    .toStdString()}};
    QString error;
    if (!writePrivateFile(pending, QByteArray::fromStdString(handOver.dump()), &error))
        throw UserError(QStringLiteral("Не удалось подготовить обновление: ") + error);

    // Read before monitoring and the core are stopped, since the status may no longer say
    // Connected afterwards.
    const bool wasConnected = m_controller.state().status == VpnStatus::Connected;
    m_controller.stopMonitoring();
    co_await m_controller.engine().stopCore();

    // Nothing was handed over: keep no hand-over file and bring the tunnel back.
    const auto handOverFailed = [&] {
        // If the file stayed, the next reportPreviousUpdate would announce the result of an
        // installation that never started.
        QFile::remove(pending);
        if (wasConnected)
            detach(m_controller.reconnect());
    };
    // The installer is started by its path a while after its digest was checked (the core has
    // stopped meanwhile): check once more what is about to run. Not the server's fault, so no second
    // download here: that would race the reconnect just started; the user's next try fetches it anew.
    if (fileDigest(installer) != offer.sha256.toLatin1()) {
        handOverFailed();
        QFile::remove(installer);
        throw UserError(QStringLiteral("Файл обновления повреждён при загрузке — попробуйте ещё раз"));
    }
    if (!m_options.startDetached(installer, {QStringLiteral("--replace=") + target})) {
        handOverFailed();
        throw UserError(QStringLiteral("Не удалось запустить установщик обновления"));
    }
    if (m_options.exitProgram)
        co_await m_options.exitProgram();
}

// Compares the build that was meant to be installed with the one now running. A missing or
// unreadable hand-over file ends it without a notice.
QCoro::Task<> UpdateService::reportPreviousUpdate() {
    const QString path = pendingFilePath();
    if (!QFile::exists(path))
        co_return;
    QByteArray bytes;
    {
        // The inner scope closes the file before it is removed below; Windows does not delete a
        // file that is still open this way.
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    }
    // Removed before parsing, so a malformed file is not met again and a result is announced once.
    QFile::remove(path); // whatever it held
    const nlohmann::json pending = nlohmann::json::parse(bytes.toStdString(), nullptr, false);
    if (pending.is_discarded() || !pending.is_object())
        co_return;
    int toBuild = 0;
    if (const auto it = pending.find("toBuild"); it != pending.end()) {
        if (!it->is_number_integer())
            co_return;
        toBuild = it->get<int>();
    }
    // The build number stands in when the file holds no version text.
    QString toVersion = QString::number(toBuild);
    if (const auto it = pending.find("toVersion"); it != pending.end()) {
        if (!it->is_string())
            co_return;
        toVersion = QString::fromStdString(it->get<std::string>());
    }

    VpnState& state = m_controller.mutableState();
    // The running build is the evidence: with toBuild 15, a program that is still build 12 means
    // the update did not take, while 15 or later means it did.
    if (toBuild <= kAppBuild) {
        state.noticeText = QStringLiteral("TORVEX обновлён до версии ") + appVersion();
        state.noticeIsError = false;
    } else {
        // Keeps runUpdateCheck from starting this same build again by itself; installUpdate does
        // not look at it, so the user can still retry.
        state.failedUpdateBuild = toBuild;
        state.noticeIsError = true;
        state.noticeText =
            QStringLiteral("Обновление до ") + toVersion +
            QStringLiteral(" не установилось. Нажмите «Обновить» ещё раз или скачайте TORVEX заново с ") +
            QUrl(m_controller.config().updateSiteBase).host() +
            QStringLiteral(" — настройки и вход сохранятся.");
    }
    m_controller.notify();
}
