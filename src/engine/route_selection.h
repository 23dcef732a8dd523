#pragma once

#include <QHash>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class ControlApiClient;
class CoreEngine;
class VpnController;

// Decides which group carries the traffic ("auto", "relay" or "cdn") and where UDP goes
// ("udp-fast" or "proxy"), and heals the connection: switches groups when the current one stops
// answering and asks the controller to reconnect when switching cannot help. All state lives on
// the controller; the control client is taken afresh from the engine on every step, since each
// core start replaces it.
class RouteSelector {
public:
    RouteSelector(VpnController& controller, CoreEngine& engine)
        : m_controller(controller), m_engine(engine) {}
    // Steps still waiting on the core end at their next resumption without touching anything.
    ~RouteSelector() { *m_alive = false; }

    // Measures every protocol of the subscription at once and stores each delay on the first
    // entry with that tag. Nothing is measured without a control client or on the phone route.
    QCoro::Task<QHash<QString, int>> measureAllProtocols();
    // Moves "proxy" to a group that answers; false when nothing answers (then nothing is switched).
    QCoro::Task<bool> evaluateRoutes();
    QCoro::Task<> switchRoute(bool relay, bool cdn = false);
    QCoro::Task<> setUdpRoute(bool fast);
    QCoro::Task<> checkUdpRoute();

    // Right after entering connected.
    QCoro::Task<> initialRouteCheck();
    // Every few seconds while connected: the active outbound and the core's last delays.
    QCoro::Task<> refreshRouteStatus();
    // The periodic self-healing while connected.
    QCoro::Task<> healthTick();

private:
    std::shared_ptr<ControlApiClient> client() const;
    bool hasRelay() const;
    bool hasFastUdp() const;
    void startExitCountryCheck();
    // Awaits `task`; then ends the step (throws) when the selector went away or the core run the
    // step started for is no longer the current one (a disconnect, reconnect or new start).
    template <typename T> QCoro::Task<T> guarded(QCoro::Task<T> task, quint64 run) const;
    // Switches a selector group; logs a failure and passes it on.
    QCoro::Task<> select(std::shared_ptr<ControlApiClient> api, QString member, QString group,
                         quint64 run) const;
    // A group or outbound answers when its delay probe gives more than 0.
    QCoro::Task<bool> answers(std::shared_ptr<ControlApiClient> api, QString name, quint64 run) const;

    VpnController& m_controller;
    CoreEngine& m_engine;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // A health check is measuring the routes to decide between switching and reconnecting. After a
    // wake-up ticks come every 5 s and a check can take longer; the ticks meanwhile still count
    // their failures, which the running decision then sees, but do not decide a second time.
    std::shared_ptr<bool> m_deciding = std::make_shared<bool>(false);
};
