#pragma once

#include "attempts.h"
#include "common/build_config.h"
#include "common/timings.h"
#include "vpn_types.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AccountLink;
class Clock;
class Platform;
class QTimer;
class SettingsStore;
class StreamSubscription;
class TunnelEngine;
class UpdateJobs;

// Everything the screens and the tray show. Read it after each notification; never cache it.
struct VpnState {
    VpnStatus status = VpnStatus::Disconnected;
    std::optional<QString> lastError;
    std::optional<QDateTime> connectedSince;
    std::optional<QString> activeOutbound;
    QList<ProtocolEntry> protocols;
    qint64 uploadRate = 0;
    qint64 downloadRate = 0;
    std::optional<QString> exitCountry;
    std::optional<QString> exitCountryCode;
    bool whitelistMode = false;
    bool cdnMode = false;
    bool gameRunning = false;
    std::optional<PhoneHost> phoneHost;
    QSet<QString> gameProcesses;
    int healthFailCount = 0;
    bool busy = false;

    // Route selection: UDP through "udp-fast", and the streaks that decide switching back.
    bool udpFast = false;
    int backStreak = 0;
    int udpStreak = 0;

    // Account synchronisation.
    bool accountBusy = false;
    std::optional<QString> accountError;
    // Moves on at every sign-out: account steps started before it store nothing afterwards.
    quint64 accountGeneration = 0;
    // A sign-out is under way: it runs once, and no account step starts meanwhile.
    bool signingOut = false;
    // Diagnostic lines of the last backend request that found no route while disconnected.
    std::optional<QString> lastBackendFailure;
    // Sign-in: the pending second factor (its id, "totp" or e-mail, the masked address) and the
    // open browser step of the web-cabinet sign-in.
    std::optional<QString> pendingChallenge;
    std::optional<QString> challengeMethod;
    std::optional<QString> challengeHint;
    bool cabinetWaiting = false;
    // Devices: a link step is running; the device limit of the last device-list reply (0: none).
    bool linkBusy = false;
    int deviceLimit = 0;

    // A one-off message for the user (after an update), shown until the user closes it.
    std::optional<QString> noticeText;
    bool noticeIsError = false;

    // Self-update: the offer of the last successful check, the running installation's progress
    // (0..1), the result line of the last check or installation, and the build whose
    // installation did not take effect (not installed automatically again during this run).
    std::optional<UpdateInfo> updateInfo;
    std::optional<double> updateProgress;
    std::optional<QString> updateMessage;
    std::optional<int> failedUpdateBuild;
};

// The one long-lived object the program revolves around: the connection state machine, the
// user's stored intent to be connected, and the owner of the engine, account and update services.
// Observers are called synchronously after every visible change.
class VpnController : public QObject {
    Q_OBJECT
public:
    VpnController(SettingsStore& settings, Platform& platform, const BuildConfig& config, Clock& clock,
                  Timings timings = {});
    ~VpnController() override;

    // Services; until set, stand-ins that report the feature as unavailable are used.
    void setTunnelEngine(std::unique_ptr<TunnelEngine> engine);
    void setAccountLink(std::unique_ptr<AccountLink> account);
    void setUpdateJobs(std::unique_ptr<UpdateJobs> updates);
    TunnelEngine& engine() { return *m_engine; }
    AccountLink& account() { return *m_account; }
    UpdateJobs& updates() { return *m_updates; }

    const VpnState& state() const { return m_state; }
    // For the services of the engine and account that own some of the fields.
    VpnState& mutableState() { return m_state; }
    SettingsStore& settings() { return m_settings; }
    Platform& platform() { return m_platform; }
    const BuildConfig& config() const { return m_config; }
    Clock& clock() { return m_clock; }
    const Timings& timings() const { return m_timings; }
    QString workingDirectory() const { return m_workingDirectory; }

    // Observation.
    QMetaObject::Connection addListener(std::function<void()> callback);
    void removeListener(const QMetaObject::Connection& connection);
    void notify();

    // Signed in (or joined by invite) with a usable subscription.
    bool canConnect() const;
    bool hasAccountAccess() const;

    QCoro::Task<> initialize(bool autostartLaunch);
    QCoro::Task<> connect();
    QCoro::Task<> disconnect();
    QCoro::Task<> toggle();
    QCoro::Task<> reconnect(bool refreshFirst = false);
    QCoro::Task<> reconnectIfConnected();
    // No connect or reconnect runs, and no step of one that a disconnect abandoned is still
    // finishing in the background.
    bool attemptsSettled() const { return !m_state.busy && m_attempts.running() == 0; }
    // Called off by the disconnect that abandons the connect or reconnect now running: the
    // downloads and bootstrap runs of its starts take it along.
    CancelToken runCancellation() const { return m_attempts.cancellation(); }
    void enterConnected();
    void stopMonitoring();
    QCoro::Task<> syncAccount();
    // Stops the pending retry of `syncAccount` (sign-out).
    void cancelAccountRetry();
    // Delay test of every protocol, started from the protocol sheet.
    QCoro::Task<> measureAllProtocols();
    void handleEngineEvent(const QString& event);
    // The system woke from sleep or changed its default network: while connected, the health
    // check runs at once and then often for a while, so a tunnel broken by it heals in seconds.
    void checkHealthSoon();

    // Process-lifetime jobs.
    void startPendingLinkPoll();
    QCoro::Task<> pendingLinkPass();
    QCoro::Task<> subscriptionRefresh();
    QString pendingLinkPath() const;

signals:
    void changed();
    // A short message for the user that needs no lasting place on a screen.
    void shortNotice(const QString& text);

private:
    void startPeriodicJobs();
    void startAccountRetry();
    QTimer* repeatingTimer(std::chrono::milliseconds interval, std::function<void()> onTimeout);
    // Lets a disconnect that is still stopping the cores finish first; false when run `attempt`
    // was abandoned meanwhile.
    QCoro::Task<bool> afterStops(quint64 attempt);

    SettingsStore& m_settings;
    Platform& m_platform;
    BuildConfig m_config;
    Clock& m_clock;
    Timings m_timings;
    QString m_workingDirectory;
    VpnState m_state;

    std::unique_ptr<TunnelEngine> m_engine;
    std::unique_ptr<AccountLink> m_account;
    std::unique_ptr<UpdateJobs> m_updates;
    QTimer* m_accountRetryTimer;
    QTimer* m_pendingLinkTimer;
    QTimer* m_healTimer;
    int m_healTicksLeft = 0;

    // The connect or reconnect in progress, and the disconnects still stopping the cores.
    Attempts m_attempts;
    int m_stopping = 0;

    std::unique_ptr<StreamSubscription> m_traffic;
    QList<QTimer*> m_monitoringTimers;
    QList<QTimer*> m_processTimers;
};

QString toString(VpnStatus status);
