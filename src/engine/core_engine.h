#pragma once

#include "controller_services.h"

#include <QString>
#include <memory>
#include <optional>

struct BypassRules;
class CdnRunner;
class ControlApiClient;
struct CoreExit;
class CoreProcess;
class PhoneRoute;
class RouteSelector;
class SubscriptionStore;
class VpnController;

// The real tunnel: prepares each run (subscription, secret, rule files, phone and CDN checks,
// configuration), supervises the core process and talks to its control API.
class CoreEngine : public TunnelEngine {
public:
    // `coreExecutable` is the main core's full path (normally core/torvex-core beside the program).
    CoreEngine(VpnController& controller, QString coreExecutable);
    ~CoreEngine() override;

    // The phone detection; by default the real one on the default gateway.
    void setPhoneRoute(std::unique_ptr<PhoneRoute> phone);
    void setCdnRunner(std::unique_ptr<CdnRunner> cdn);

    QCoro::Task<> prepare(const QString& workingDirectory) override;
    void setEventHandler(std::function<void(const QString&)> handler) override;
    QCoro::Task<> startCore() override;
    QCoro::Task<> stopCore() override;
    QCoro::Task<> stopCdn() override;
    bool isCoreRunning() const override;
    QCoro::Task<> adoptRunningCore() override;
    QCoro::Task<bool> adoptLeftoverCore() override;
    QCoro::Task<> stopLeftoverCores() override;
    std::unique_ptr<StreamSubscription>
    subscribeTraffic(std::function<void(TrafficSample)> onSample) override;
    QCoro::Task<> measureAllProtocols() override;
    QCoro::Task<> refreshRouteStatus() override;
    QCoro::Task<> healthTick() override;
    QCoro::Task<> initialRouteCheck() override;
    QCoro::Task<> scanGames() override;
    QCoro::Task<> updateRuleFiles() override;
    QByteArray cachedSubscriptionJson() override;
    void refreshProtocolList(const QByteArray& subscriptionJson) override;

    // The useful end of the core's logs: from a crash marker on, else the last `tailLines` lines.
    QString coreLogTail(int tailLines = 6) const override;
    QString cdnLogTail(int tailLines) const override;
    // The auxiliary core ended on its own since its last start: the "cdn" route is down.
    bool cdnExited() const;
    std::shared_ptr<ControlApiClient> controlClient() const override { return m_client; }
    // Looks for a phone with this account's credentials; none means the computer's own tunnel.
    QCoro::Task<std::optional<PhoneHost>> detectPhone();
    RouteSelector& routes() { return *m_routes; }
    // Changes with every start, adoption and stop of the core: a step that awaited checks that the
    // run it started for is still the current one before it touches any state.
    quint64 runGeneration() const { return m_run; }
    CoreProcess& core() { return *m_core; }

    // 18 secure random bytes as URL-safe Base64 without padding: 24 characters.
    static QString makeControlSecret();
    // Core executable beside the program: <program folder>/core/torvex-core<suffix>.
    static QString defaultCoreExecutable(const QString& executableSuffix);

private:
    QString workPath(const QString& name) const;
    QString storedSecret() const;
    // gameProcesses from the bypass rules.
    BypassRules loadGameProcesses();
    // Puts every selector group of the started document on its "default".
    QCoro::Task<> putSelectorsOnDefaults(std::shared_ptr<ControlApiClient> client, QByteArray document,
                                         std::function<void()> stillCurrent);
    // The failure text of a core that ended during the readiness wait.
    QString exitedAtStart(const CoreExit& exit) const;

    VpnController& m_controller;
    std::unique_ptr<CoreProcess> m_core;
    std::unique_ptr<PhoneRoute> m_phone;
    std::unique_ptr<CdnRunner> m_cdn;
    bool m_cdnChosen = false;  // set by setCdnRunner; otherwise prepare() installs the XrayRunner
    bool m_cdnStarted = false; // an auxiliary core was started and not stopped since
    bool m_sweeping = false;   // leftovers of an earlier run are being ended by their names
    std::unique_ptr<RouteSelector> m_routes;
    std::unique_ptr<SubscriptionStore> m_store;
    std::shared_ptr<ControlApiClient> m_client;
    QString m_workingDirectory;
    std::function<void(const QString&)> m_eventHandler;
    quint64 m_run = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
