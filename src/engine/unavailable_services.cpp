/*
 * Implements the controller's three service interfaces without a core, a backend or an updater.
 * Calls the controller makes on its own, such as timers and preparation, complete at once with
 * nothing done. Starting the core and every account operation end in a UserError instead, which
 * the awaiting caller shows or swallows.
 */
#include "unavailable_services.h"

#include "common/user_error.h"
#include "platform/platform.h"
#include "vpn_controller.h"

#include <QCoreApplication>
#include <QDir>

namespace {

const QString kUnavailable = QStringLiteral("Функция недоступна в этой сборке");

class UnavailableTunnelEngine : public TunnelEngine {
public:
    // Only stores the reference: the controller creates this engine in its own initialiser list,
    // before its later members exist, so nothing may be called on it here.
    explicit UnavailableTunnelEngine(VpnController& controller) : m_controller(controller) {}

    QCoro::Task<> prepare(const QString&) override { co_return; }
    void setEventHandler(std::function<void(const QString&)>) override {}
    QCoro::Task<> startCore() override {
        // Checked at each start, so a missing account or subscription is reported before the
        // missing core.
        if (!m_controller.canConnect())
            throw UserError(QStringLiteral("Войдите аккаунтом Velmora"));
        // With the program in "C:/App" and the suffix ".exe", the path shown is
        // "C:\App\core\torvex-core.exe".
        throw UserError(QStringLiteral("Не найдено ядро: ") +
                        QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                                 QStringLiteral("/core/torvex-core") +
                                                 m_controller.platform().executableSuffix()));
        // Never reached, but it makes the function a coroutine, so the error travels in the task
        // and surfaces at co_await.
        co_return;
    }
    QCoro::Task<> stopCore() override { co_return; }
    QCoro::Task<> stopCdn() override { co_return; }
    bool isCoreRunning() const override { return false; }
    QCoro::Task<> adoptRunningCore() override { co_return; }
    // The controller only stores and resets this pointer, so null is a valid "no subscription".
    std::unique_ptr<StreamSubscription> subscribeTraffic(std::function<void(TrafficSample)>) override {
        return nullptr;
    }
    QCoro::Task<> measureAllProtocols() override { co_return; }
    QCoro::Task<> refreshRouteStatus() override { co_return; }
    QCoro::Task<> healthTick() override { co_return; }
    QCoro::Task<> initialRouteCheck() override { co_return; }
    QCoro::Task<> scanGames() override { co_return; }
    QCoro::Task<> updateRuleFiles() override { co_return; }
    QByteArray cachedSubscriptionJson() override { return QByteArrayLiteral("null"); }
    void refreshProtocolList(const QByteArray&) override {}

private:
    VpnController& m_controller;
};

// syncAccount turns the error thrown here into the account error text, whereas a periodic refresh
// or a pending link drops it.
class UnavailableAccountLink : public AccountLink {
public:
    QCoro::Task<> linkDevice(bool) override {
        throw UserError(kUnavailable);
        co_return;
    }
    QCoro::Task<> acceptInvite(const QString&) override {
        throw UserError(kUnavailable);
        co_return;
    }
    QCoro::Task<QByteArray> downloadSubscription(CancelToken) override {
        throw UserError(kUnavailable);
        co_return QByteArray();
    }
};

class NoUpdateJobs : public UpdateJobs {
public:
    QCoro::Task<> reportPreviousUpdate() override { co_return; }
    QCoro::Task<> runUpdateCheck(bool) override { co_return; }
    QCoro::Task<> installUpdate() override { co_return; }
};

} // namespace

// The engine keeps a reference to the controller and must not outlive it.
std::unique_ptr<TunnelEngine> makeUnavailableTunnelEngine(VpnController& controller) {
    return std::make_unique<UnavailableTunnelEngine>(controller);
}
std::unique_ptr<AccountLink> makeUnavailableAccountLink() {
    return std::make_unique<UnavailableAccountLink>();
}
std::unique_ptr<UpdateJobs> makeNoUpdateJobs() {
    return std::make_unique<NoUpdateJobs>();
}
