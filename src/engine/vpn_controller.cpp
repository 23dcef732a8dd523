#include "vpn_controller.h"

#include "common/clock.h"
#include "common/detach.h"
#include "common/wait_until.h"
#include "controller_services.h"
#include "describe_error.h"
#include "platform/platform.h"
#include "platform/secure_files.h"
#include "platform/system_events.h"
#include "settings/settings_store.h"
#include "unavailable_services.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <algorithm>

namespace {

// Every stop of a run ends both cores: the auxiliary core is started before the main one and
// must not outlive it. Failures of either stop are no news for the user.
QCoro::Task<> stopBothCores(TunnelEngine& engine) {
    try {
        co_await engine.stopCore();
    } catch (...) {
    }
    try {
        co_await engine.stopCdn();
    } catch (...) {
    }
}

} // namespace

QString toString(VpnStatus status) {
    switch (status) {
    case VpnStatus::Disconnected:
        return QStringLiteral("disconnected");
    case VpnStatus::Connecting:
        return QStringLiteral("connecting");
    case VpnStatus::Connected:
        return QStringLiteral("connected");
    case VpnStatus::Reconnecting:
        return QStringLiteral("reconnecting");
    }
    return {};
}

VpnController::VpnController(SettingsStore& settings, Platform& platform, const BuildConfig& config,
                             Clock& clock, Timings timings)
    : m_settings(settings), m_platform(platform), m_config(config), m_clock(clock), m_timings(timings),
      m_engine(makeUnavailableTunnelEngine(*this)), m_account(makeUnavailableAccountLink()),
      m_updates(makeNoUpdateJobs()), m_accountRetryTimer(new QTimer(this)),
      m_pendingLinkTimer(new QTimer(this)), m_healTimer(new QTimer(this)) {
    m_accountRetryTimer->setSingleShot(true);
    QObject::connect(m_accountRetryTimer, &QTimer::timeout, this, [this] { detach(syncAccount()); });
    QObject::connect(m_pendingLinkTimer, &QTimer::timeout, this, [this] { detach(pendingLinkPass()); });
    m_healTimer->setInterval(m_timings.healBurstEvery);
    QObject::connect(m_healTimer, &QTimer::timeout, this, [this] {
        if (--m_healTicksLeft <= 0)
            m_healTimer->stop();
        detach(m_engine->healthTick());
    });
    SystemEvents& system = m_platform.systemEvents();
    QObject::connect(&system, &SystemEvents::resumedFromSleep, this, [this] { checkHealthSoon(); });
    QObject::connect(&system, &SystemEvents::networkChanged, this, [this] { checkHealthSoon(); });
    // A credential store that answers only after start-up: decide again as start-up would have.
    m_settings.setTokenRecoveredHandler([this] {
        notify();
        if (!canConnect())
            detach(syncAccount());
        else if (m_state.status == VpnStatus::Disconnected && m_settings.autoConnect() &&
                 m_settings.wantConnected())
            detach(connect());
    });
}

VpnController::~VpnController() {
    m_settings.setTokenRecoveredHandler({});
}

void VpnController::setTunnelEngine(std::unique_ptr<TunnelEngine> engine) {
    m_engine = std::move(engine);
}
void VpnController::setAccountLink(std::unique_ptr<AccountLink> account) {
    m_account = std::move(account);
}
void VpnController::setUpdateJobs(std::unique_ptr<UpdateJobs> updates) {
    m_updates = std::move(updates);
}

QMetaObject::Connection VpnController::addListener(std::function<void()> callback) {
    return QObject::connect(this, &VpnController::changed, this, std::move(callback), Qt::DirectConnection);
}

void VpnController::removeListener(const QMetaObject::Connection& connection) {
    QObject::disconnect(connection);
}

void VpnController::notify() {
    emit changed();
}

bool VpnController::canConnect() const {
    return hasAccountAccess() && m_settings.personalSub() && !m_settings.subUrl().isEmpty();
}

// A device joins an account by signing in (a token) or by an accepted invite (the stored code is
// what its link steps send instead of a token).
bool VpnController::hasAccountAccess() const {
    return m_settings.get(keys::ssToken).has_value() || m_settings.get(keys::inviteCode).has_value();
}

QTimer* VpnController::repeatingTimer(std::chrono::milliseconds interval, std::function<void()> onTimeout) {
    auto* timer = new QTimer(this);
    timer->setInterval(interval);
    QObject::connect(timer, &QTimer::timeout, this, std::move(onTimeout));
    timer->start();
    return timer;
}

// ---- start-up ----

QCoro::Task<> VpnController::initialize(bool autostartLaunch) {
    co_await m_settings.ensureDeviceId(m_platform);

    m_workingDirectory = m_platform.appDataDir();
    // Only this user may read what is kept there; also narrows what older builds left wider.
    makePrivateTree(m_workingDirectory);

    co_await m_engine->prepare(m_workingDirectory);
    m_engine->setEventHandler([this](const QString& event) { handleEngineEvent(event); });
    startPendingLinkPoll();

    if (m_engine->isCoreRunning()) {
        // The user connected from the window or tray while start-up ran. A start still in
        // progress finishes by itself; a core that is already up is taken over.
        if (!m_state.busy) {
            co_await m_engine->adoptRunningCore();
            enterConnected();
        }
    } else {
        const bool wanted = m_settings.wantConnected() || autostartLaunch;
        const bool connectNow = canConnect() && m_settings.autoConnect() && wanted;
        // A core that an earlier run left behind (the program was killed) is taken over when the
        // tunnel is wanted and ended otherwise: "disconnected" never shows over a live tunnel.
        bool adopted = false;
        if (!m_state.busy) {
            if (connectNow)
                adopted = co_await m_engine->adoptLeftoverCore();
            else
                co_await m_engine->stopLeftoverCores();
        }
        if (adopted && !m_state.busy && m_state.status == VpnStatus::Disconnected) {
            m_settings.set(keys::wantConnected, true);
            enterConnected();
        } else if (connectNow && !adopted) {
            detach(connect());
        } else if (hasAccountAccess() && !canConnect()) {
            detach(syncAccount());
        }
    }

    startPeriodicJobs();
}

void VpnController::startPeriodicJobs() {
    m_processTimers << repeatingTimer(m_timings.subscriptionRefresh,
                                      [this] { detach(subscriptionRefresh()); });
    detach(m_updates->reportPreviousUpdate());
    auto* firstCheck = new QTimer(this);
    firstCheck->setSingleShot(true);
    QObject::connect(firstCheck, &QTimer::timeout, this,
                     [this] { detach(m_updates->runUpdateCheck(false)); });
    firstCheck->start(m_timings.firstUpdateCheck);
    m_processTimers << firstCheck;
    m_processTimers << repeatingTimer(m_timings.updateCheckEvery,
                                      [this] { detach(m_updates->runUpdateCheck(false)); });
}

QString VpnController::pendingLinkPath() const {
    return QDir(m_platform.localDataDir()).filePath(QStringLiteral("pending-link.txt"));
}

void VpnController::startPendingLinkPoll() {
    m_pendingLinkTimer->start(m_timings.pendingLinkPoll); // restarting replaces an earlier poll
}

QCoro::Task<> VpnController::pendingLinkPass() {
    QFile file(pendingLinkPath());
    if (!file.exists())
        co_return;
    try {
        if (!file.open(QIODevice::ReadOnly))
            co_return;
        const QString text = QString::fromUtf8(file.readAll()).trimmed();
        file.close();
        // Deleted before handling: a link whose handling fails is not retried forever.
        file.remove();
        if (!text.isEmpty())
            co_await m_account->acceptInvite(text);
    } catch (...) {
    }
}

QCoro::Task<> VpnController::subscriptionRefresh() {
    notify();
    try {
        const QByteArray before = m_engine->cachedSubscriptionJson();
        const QByteArray after = co_await m_account->downloadSubscription();
        m_engine->refreshProtocolList(after);
        if (before != after)
            co_await reconnectIfConnected();
    } catch (...) {
    }
    notify();
}

// ---- connection state machine ----

QCoro::Task<bool> VpnController::afterStops(quint64 attempt) {
    // The disconnect's stops would end what this run starts (the auxiliary core by its name).
    if (m_stopping > 0)
        co_await waitUntil([this] { return m_stopping == 0; });
    co_return m_attempts.isCurrent(attempt);
}

QCoro::Task<> VpnController::connect() {
    if (m_state.busy)
        co_return;
    m_state.busy = true;
    const quint64 attempt = m_attempts.begin();
    const bool mine = co_await afterStops(attempt);
    if (!mine)
        co_return;
    m_settings.set(keys::wantConnected, true);
    m_state.lastError.reset();
    m_state.status = VpnStatus::Connecting;
    notify();

    std::optional<QString> failure;
    try {
        co_await m_attempts.await(m_engine->startCore(), attempt);
    } catch (const std::exception& e) {
        failure = describeError(e);
    }
    // A disconnect meanwhile has stopped what this start began and owns the state from here on.
    if (!m_attempts.isCurrent(attempt))
        co_return;
    if (!failure) {
        enterConnected();
    } else {
        co_await stopBothCores(*m_engine);
        if (!m_attempts.isCurrent(attempt))
            co_return;
        stopMonitoring();
        m_state.status = VpnStatus::Disconnected;
        m_state.lastError = failure;
        notify();
    }
    m_state.busy = false;
}

QCoro::Task<> VpnController::disconnect() {
    m_settings.set(keys::wantConnected, false);
    // A connect or reconnect in progress ends here: its waits end at once, what it started is
    // stopped below, and a connect pressed from now on starts afresh.
    m_attempts.abandon();
    m_state.busy = false;
    stopMonitoring();
    ++m_stopping;
    co_await stopBothCores(*m_engine);
    --m_stopping;
    m_state.status = VpnStatus::Disconnected;
    m_state.connectedSince.reset();
    m_state.activeOutbound.reset();
    m_state.whitelistMode = false;
    m_state.cdnMode = false;
    m_state.uploadRate = 0;
    m_state.downloadRate = 0;
    m_state.exitCountry.reset();
    m_state.exitCountryCode.reset();
    m_state.phoneHost.reset();
    notify();
}

QCoro::Task<> VpnController::toggle() {
    if (m_state.status == VpnStatus::Disconnected)
        co_await connect();
    else
        co_await disconnect();
}

QCoro::Task<> VpnController::reconnect(bool refreshFirst) {
    if (m_state.busy)
        co_return;
    m_state.busy = true;
    const quint64 attempt = m_attempts.begin();
    m_state.status = VpnStatus::Reconnecting;
    notify();

    const auto finish = [this, attempt] {
        if (!m_attempts.isCurrent(attempt))
            return; // a disconnect took over, busy and status included
        m_state.busy = false;
        if (!m_settings.wantConnected()) {
            m_state.status = VpnStatus::Disconnected;
            notify();
        }
    };
    const auto download = [](AccountLink& account, CancelToken cancel) -> QCoro::Task<> {
        co_await account.downloadSubscription(std::move(cancel));
    };

    try {
        const bool mine = co_await afterStops(attempt);
        std::chrono::milliseconds delay = m_timings.reconnectFirstDelay;
        for (int n = 0; mine; ++n) {
            if (!m_attempts.isCurrent(attempt) || !m_settings.wantConnected())
                break;
            if (refreshFirst || n > 0) {
                if (n == 0) {
                    // The old core's tunnel would capture the download, and its routes are dead.
                    stopMonitoring();
                    co_await stopBothCores(*m_engine);
                    if (!m_attempts.isCurrent(attempt))
                        break;
                }
                try {
                    co_await m_attempts.await(download(*m_account, m_attempts.cancellation()), attempt);
                } catch (...) {
                }
                if (!m_attempts.isCurrent(attempt))
                    break;
            }
            std::optional<QString> failure;
            try {
                co_await m_attempts.await(m_engine->startCore(), attempt);
            } catch (const std::exception& e) {
                failure = describeError(e);
            }
            if (!m_attempts.isCurrent(attempt))
                break;
            if (!failure) {
                if (m_settings.wantConnected())
                    enterConnected();
                else
                    co_await stopBothCores(*m_engine);
                break;
            }
            if (!m_settings.wantConnected())
                break;
            m_state.lastError = failure;
            notify();
            // A core that started but does not answer must not hold the tunnel through the wait.
            stopMonitoring();
            co_await stopBothCores(*m_engine);
            if (!m_attempts.isCurrent(attempt))
                break;
            co_await m_attempts.await(m_clock.sleep(delay), attempt);
            delay = std::min(delay * 2, m_timings.reconnectMaxDelay);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

QCoro::Task<> VpnController::reconnectIfConnected() {
    if (m_state.status == VpnStatus::Connected)
        co_await reconnect(false);
}

void VpnController::enterConnected() {
    m_state.status = VpnStatus::Connected;
    if (!m_state.connectedSince)
        m_state.connectedSince = m_clock.now();
    m_state.healthFailCount = 0;
    notify();

    stopMonitoring();
    m_traffic = m_engine->subscribeTraffic([this](TrafficSample sample) {
        // A sample comes every second, mostly the same as the last one on an idle line: only a
        // change wakes the screens.
        if (sample.up == m_state.uploadRate && sample.down == m_state.downloadRate)
            return;
        m_state.uploadRate = sample.up;
        m_state.downloadRate = sample.down;
        notify();
    });
    m_monitoringTimers << repeatingTimer(m_timings.routeStatusEvery,
                                         [this] { detach(m_engine->refreshRouteStatus()); });
    m_monitoringTimers << repeatingTimer(m_timings.healthTickEvery,
                                         [this] { detach(m_engine->healthTick()); });
    m_monitoringTimers << repeatingTimer(m_timings.gameScanEvery, [this] { detach(m_engine->scanGames()); });
    // Listening begins with the first connection: a program that never connects pays nothing.
    m_platform.systemEvents().start();

    detach(m_engine->scanGames());
    detach(m_engine->refreshRouteStatus());
    detach(m_engine->initialRouteCheck());
    detach(m_engine->updateRuleFiles());
    detach(m_account->linkDevice(false));
}

void VpnController::checkHealthSoon() {
    if (m_state.status != VpnStatus::Connected || m_state.busy)
        return;
    m_healTicksLeft = int(m_timings.healBurstFor / m_timings.healBurstEvery);
    m_healTimer->start(); // a later event starts the period afresh
    detach(m_engine->healthTick());
}

void VpnController::stopMonitoring() {
    m_healTimer->stop();
    m_traffic.reset();
    // deleteLater: this may run inside one of these timers' own timeout.
    for (QTimer* timer : std::as_const(m_monitoringTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    m_monitoringTimers.clear();
    m_state.gameRunning = false;
}

QCoro::Task<> VpnController::syncAccount() {
    if (!hasAccountAccess() || m_state.accountBusy || m_state.signingOut)
        co_return;
    m_accountRetryTimer->stop();
    m_state.accountBusy = true;
    notify();

    const quint64 generation = m_state.accountGeneration;
    std::optional<QString> failure;
    try {
        co_await m_account->linkDevice(true);
    } catch (const std::exception& e) {
        failure = describeError(e);
    }
    m_state.accountBusy = false;
    // Signed out meanwhile: no error of the old account, no retry, no connect.
    if (m_state.accountGeneration == generation)
        m_state.accountError = failure;
    notify();
    if (m_state.accountGeneration != generation)
        co_return;

    if (!canConnect() && hasAccountAccess())
        startAccountRetry();
    if (canConnect() && m_state.status == VpnStatus::Disconnected && m_settings.autoConnect())
        co_await connect();
}

QCoro::Task<> VpnController::measureAllProtocols() {
    co_await m_engine->measureAllProtocols();
    notify();
}

void VpnController::cancelAccountRetry() {
    m_accountRetryTimer->stop();
}

void VpnController::startAccountRetry() {
    const bool awaitingApproval = m_settings.get(keys::ssStatus) == QStringLiteral("not_approved");
    m_accountRetryTimer->start(awaitingApproval ? m_timings.accountRetryNotApproved : m_timings.accountRetry);
}

void VpnController::handleEngineEvent(const QString& event) {
    if (!m_settings.wantConnected())
        return;
    if (event.startsWith(QLatin1String("crashed")))
        detach(reconnect(false));
}
