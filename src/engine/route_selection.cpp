/*
 * Probes the core's outbound groups through its control client, moves the "proxy" and "udp"
 * selectors between them and records the outcome in the controller's state. healthTick is the
 * recurring entry: it checks the core and the phone host, probes the current route and, after
 * repeated misses, hands over to evaluateRoutes, which measures the protocols and calls
 * switchRoute where needed. A step notes the run generation before its first wait and sends its
 * waits through guarded, so one left over from an ended run throws Abandoned instead of writing
 * into the next run's state. Reconnects, UDP checks and exit country lookups are detached; the
 * step that starts them does not wait for their result.
 */
#include "route_selection.h"

#include "common/detach.h"
#include "control_api_client.h"
#include "core_engine.h"
#include "relay_bootstrap.h"
#include "vpn_controller.h"

#include <QDebug>

namespace {

// The prefix alone sorts a tag, and case counts: a tag that starts with neither "Relay" nor "CDN"
// is a regular outbound to evaluateRoutes. The lower-case "relay" and "cdn" used further down are
// selector groups, not tags.
bool isRelayTag(const QString& tag) {
    return tag.startsWith(QLatin1String("Relay"));
}
bool isCdnTag(const QString& tag) {
    return tag.startsWith(QLatin1String("CDN"));
}
bool isUdpType(const QString& type) {
    return type == QLatin1String("hysteria2") || type == QLatin1String("tuic");
}

// Thrown into a step whose selector went away while it waited; detach() drops it.
struct Abandoned : std::exception {
    const char* what() const noexcept override { return "route selection ended"; }
};

} // namespace

// Every wait on the core goes through here: a probe may outlive the engine that started it (a
// delay probe can take 16 s), and nothing of the engine or controller may be touched afterwards.
template <typename T> QCoro::Task<T> RouteSelector::guarded(QCoro::Task<T> task, quint64 run) const {
    // Copied into the coroutine's own frame before the wait, because `this` may be gone afterwards
    // and m_alive could then no longer be read through it.
    const std::shared_ptr<bool> alive = m_alive;
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        // The flag has to be tested first: m_engine is reached through `this`, which is valid only
        // while the flag is true.
        if (!*alive || m_engine.runGeneration() != run)
            throw Abandoned();
    } else {
        T value = co_await std::move(task);
        if (!*alive || m_engine.runGeneration() != run)
            throw Abandoned();
        co_return value;
    }
}

// Holding the client by value keeps it alive until the probe ends, even when a new core start
// gives the engine another one meanwhile.
QCoro::Task<bool> RouteSelector::answers(std::shared_ptr<ControlApiClient> api, QString name,
                                         quint64 run) const {
    const int delay = co_await guarded(api->measureDelay(name), run);
    co_return delay > 0;
}

// Callers take null as "no core to talk to" and test for it before use.
std::shared_ptr<ControlApiClient> RouteSelector::client() const {
    return m_engine.controlClient();
}

bool RouteSelector::hasRelay() const {
    for (const ProtocolEntry& entry : m_controller.state().protocols)
        if (isRelayTag(entry.tag))
            return true;
    return false;
}

// Exactly when the document has the "udp" selector: a UDP outbound among the regular ones (a CDN
// outbound joins no "udp-fast" group). Switching a group the core does not have is refused.
bool RouteSelector::hasFastUdp() const {
    for (const ProtocolEntry& entry : m_controller.state().protocols)
        if (!isRelayTag(entry.tag) && !isCdnTag(entry.tag) && isUdpType(entry.type))
            return true;
    return false;
}

void RouteSelector::startExitCountryCheck() {
    // The lookup can outlast the selector, so the callback owns a copy of the flag and reads it
    // before it touches `this`. The run number makes it refuse a result that belongs to an earlier
    // core run.
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 run = m_engine.runGeneration();
    detach(checkExitCountry(m_controller,
                            [this, alive, run] { return *alive && m_engine.runGeneration() == run; }));
}

QCoro::Task<QHash<QString, int>> RouteSelector::measureAllProtocols() {
    const quint64 run = m_engine.runGeneration();
    const std::shared_ptr<ControlApiClient> api = client();
    // The empty result counts as "nothing answers" in evaluateRoutes, which then switches nothing.
    if (!api || m_controller.state().phoneHost)
        co_return QHash<QString, int>();
    // All probes run at the same time; each is bounded by the client's own limits.
    QList<QString> tags;
    // A QCoro task starts running when it is created, so this loop launches the probes and the
    // later one only collects them. The whole takes about as long as the slowest probe, not the
    // sum of them.
    std::vector<QCoro::Task<int>> probes;
    for (const ProtocolEntry& entry : m_controller.state().protocols) {
        tags << entry.tag;
        probes.push_back(api->measureDelay(entry.tag));
    }
    QHash<QString, int> results;
    for (qsizetype i = 0; i < tags.size(); ++i)
        results.insert(tags[i], co_await guarded(std::move(probes[size_t(i)]), run));

    // Fetched after the last wait, so that no reference into the list is held while other steps
    // may change the state.
    QList<ProtocolEntry>& protocols = m_controller.mutableState().protocols;
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        for (ProtocolEntry& entry : protocols) {
            if (entry.tag == it.key()) {
                entry.delay = it.value();
                break;
            }
        }
    }
    m_controller.notify();
    co_return QHash<QString, int>(results);
}

// Chooses by liveness in a fixed order, regular, relay, CDN, and not by speed. With a CDN tag at
// 90, a Relay tag at 120 and a regular one at 0, the relay is taken although the CDN is faster.
// True also when the chosen route was already active and no switch was made.
QCoro::Task<bool> RouteSelector::evaluateRoutes() {
    const quint64 run = m_engine.runGeneration();
    if (!client())
        co_return false;
    const QHash<QString, int> delays = co_await guarded(measureAllProtocols(), run);
    bool regularAlive = false, relayAlive = false, cdnAlive = false;
    for (auto it = delays.cbegin(); it != delays.cend(); ++it) {
        if (it.value() <= 0)
            continue;
        if (isRelayTag(it.key()))
            relayAlive = true;
        else if (isCdnTag(it.key()))
            cdnAlive = true;
        else
            regularAlive = true;
    }
    // An auxiliary core that has ended carries nothing, whatever a probe saw.
    if (m_engine.cdnExited())
        cdnAlive = false;
    const VpnState& state = m_controller.state();
    if (regularAlive) {
        if (state.whitelistMode)
            co_await guarded(switchRoute(false), run);
        co_return true;
    }
    if (relayAlive) {
        // switchRoute sets whitelistMode for the CDN route as well, so that flag alone does not
        // show that the relay is active; cdnMode has to be looked at too.
        if (!state.whitelistMode || state.cdnMode)
            co_await guarded(switchRoute(true), run);
        co_return true;
    }
    if (cdnAlive) {
        if (!state.cdnMode)
            co_await guarded(switchRoute(true, true), run);
        co_return true;
    }
    co_return false;
}

// A switch the core refuses, or that does not reach it, ends the step that asked for it. The
// route state changes only after the core has taken the switch, so the next tick, still seeing
// the old state, asks again.
QCoro::Task<> RouteSelector::select(std::shared_ptr<ControlApiClient> api, QString member, QString group,
                                    quint64 run) const {
    std::exception_ptr failure;
    try {
        co_await guarded(api->selectMember(member, group), run);
    } catch (const Abandoned&) {
        // Abandoned is itself a std::exception, so it needs its own handler ahead of the general
        // one; otherwise an ended run would be logged as a failed switch.
        throw;
    } catch (const std::exception& e) {
        qWarning().noquote() << "route: switching" << group << "to" << member << "failed:" << e.what();
        // Passed on after the handler, so that the caller stops before it writes the new route
        // into the state.
        failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The flags give three routes: (false, false) is "auto", (true, false) is "relay" and (true, true)
// is "cdn". UDP is moved first, then "proxy", then the state; a refusal at either switch throws
// and leaves the route flags as they were.
QCoro::Task<> RouteSelector::switchRoute(bool relay, bool cdn) {
    const quint64 run = m_engine.runGeneration();
    // Clearing the streak makes a later return from the relay earn its two answers anew.
    m_controller.mutableState().backStreak = 0;
    if (hasFastUdp())
        co_await guarded(setUdpRoute(!relay), run);

    // `cdn` is tested before `relay` because the CDN route is asked for with both set.
    const QString target = cdn     ? QStringLiteral("cdn")
                           : relay ? QStringLiteral("relay")
                                   : QStringLiteral("auto");
    const std::shared_ptr<ControlApiClient> api = client();
    if (api)
        co_await select(api, target, QStringLiteral("proxy"), run);
    VpnState& state = m_controller.mutableState();
    state.whitelistMode = relay;
    state.cdnMode = cdn;
    // With no client there is no group to ask for its member, so only the flags are recorded.
    if (!api)
        co_return;
    // The target is a group; what is stored is the outbound that group currently uses.
    m_controller.mutableState().activeOutbound = co_await guarded(api->currentMember(target), run);
    // Another route can leave the tunnel in another country, so the earlier answer no longer
    // holds.
    startExitCountryCheck();
    m_controller.notify();
}

// With `fast` false, "udp" points at the "proxy" selector, so UDP follows whichever group that one
// has chosen. The streak is cleared on each call, and udpFast changes only after select has come
// back without throwing.
QCoro::Task<> RouteSelector::setUdpRoute(bool fast) {
    const quint64 run = m_engine.runGeneration();
    m_controller.mutableState().udpStreak = 0;
    const std::shared_ptr<ControlApiClient> api = client();
    if (api)
        co_await select(api, fast ? QStringLiteral("udp-fast") : QStringLiteral("proxy"),
                        QStringLiteral("udp"), run);
    m_controller.mutableState().udpFast = fast;
    if (api)
        m_controller.notify();
}

QCoro::Task<> RouteSelector::checkUdpRoute() {
    const quint64 run = m_engine.runGeneration();
    const std::shared_ptr<ControlApiClient> api = client();
    if (!api || !hasFastUdp() || m_controller.state().phoneHost)
        co_return;
    // Away from the regular route UDP has to follow "proxy". This branch only corrects a state
    // that still says fast and never probes the fast group.
    if (m_controller.state().whitelistMode) {
        if (m_controller.state().udpFast)
            co_await guarded(setUdpRoute(false), run);
        co_return;
    }
    const bool fastAnswers = co_await answers(api, QStringLiteral("udp-fast"), run);
    VpnState& state = m_controller.mutableState();
    // Leaving the fast group takes one miss, returning takes two answers. From a streak of 0 the
    // first answer gives 1 and changes nothing, the second gives 2 and switches, and setUdpRoute
    // puts the streak back to 0.
    if (fastAnswers && !state.udpFast) {
        // Back to the fast group only after it has answered twice since the last switch.
        if (++state.udpStreak >= 2)
            co_await guarded(setUdpRoute(true), run);
    } else if (!fastAnswers && state.udpFast) {
        co_await guarded(setUdpRoute(false), run);
    }
}

QCoro::Task<> RouteSelector::initialRouteCheck() {
    const quint64 run = m_engine.runGeneration();
    // A fresh configuration starts on "auto" and "udp-fast".
    m_controller.mutableState().whitelistMode = false;
    m_controller.mutableState().udpFast = true;

    // Without a relay outbound the first probe is skipped, and finding a dead route is left to the
    // later health ticks.
    if (hasRelay()) {
        const std::shared_ptr<ControlApiClient> api = client();
        bool autoAnswers = false;
        if (api)
            autoAnswers = co_await answers(api, QStringLiteral("auto"), run);
        // Also reached without a client, where evaluateRoutes returns false at once.
        if (!autoAnswers)
            co_await guarded(evaluateRoutes(), run);
    }
    if (!m_controller.state().phoneHost) {
        detach(checkUdpRoute());
        // The selector is passed as a parameter, not captured: the lambda object is a temporary
        // that dies after this statement, while parameters live in the coroutine's frame until it
        // ends. The wrapper also drops the measured values, which are already stored in the state.
        detach([](RouteSelector& self) -> QCoro::Task<> {
            co_await self.measureAllProtocols();
        }(*this));
    } else {
        m_controller.mutableState().activeOutbound = QStringLiteral("phone");
    }
    startExitCountryCheck();
    m_controller.notify();
}

QCoro::Task<> RouteSelector::refreshRouteStatus() {
    const quint64 run = m_engine.runGeneration();
    const std::shared_ptr<ControlApiClient> api = client();
    if (!api)
        co_return;
    std::optional<QString> name;
    // cdnMode has to be asked before whitelistMode, since both are set on the CDN route.
    const VpnState& state = m_controller.state();
    if (state.phoneHost)
        name = QStringLiteral("phone");
    else if (state.cdnMode)
        name = co_await guarded(api->currentMember(QStringLiteral("cdn")), run);
    else if (state.whitelistMode)
        name = co_await guarded(api->currentMember(QStringLiteral("relay")), run);
    else
        name = co_await guarded(api->currentMember(QStringLiteral("auto")), run);

    const QHash<QString, int> delays = co_await guarded(api->lastDelays(), run);
    VpnState& changing = m_controller.mutableState();
    // A tag the core reports nothing for keeps the delay it had.
    for (ProtocolEntry& entry : changing.protocols)
        if (const auto it = delays.constFind(entry.tag); it != delays.cend())
            entry.delay = it.value();
    if (name != changing.activeOutbound)
        changing.activeOutbound = name;
    m_controller.notify();
}

QCoro::Task<> RouteSelector::healthTick() {
    const quint64 run = m_engine.runGeneration();
    // `busy` keeps the tick out while the controller is already at work on the connection.
    const auto connected = [this] {
        return m_controller.state().status == VpnStatus::Connected && !m_controller.state().busy;
    };
    if (!connected())
        co_return;

    const std::shared_ptr<ControlApiClient> api = client();
    if (!m_engine.isCoreRunning() || !api) {
        detach(m_controller.reconnect(false));
        co_return;
    }
    const bool answering = co_await guarded(api->isCoreAnswering(), run);
    if (!answering) {
        detach(m_controller.reconnect(false));
        co_return;
    }

    // A phone that came up, went away or changed address needs a configuration built anew.
    const std::optional<PhoneHost> phone = co_await guarded(m_engine.detectPhone(), run);
    const std::optional<PhoneHost> current = m_controller.state().phoneHost;
    if (phone != current) {
        detach(m_controller.reconnect(false));
        co_return;
    }

    VpnState& state = m_controller.mutableState();
    // The phone route has no other group to fall back to: the first miss is only counted, the
    // second in a row asks for a reconnect.
    if (state.phoneHost) {
        const bool phoneAnswers = co_await answers(api, QStringLiteral("phone"), run);
        if (phoneAnswers) {
            state.healthFailCount = 0;
        } else if (++state.healthFailCount >= 2) {
            detach(m_controller.reconnect(false));
        }
        co_return;
    }

    // Detached, so a slow UDP probe does not hold up the check of the main route.
    detach(checkUdpRoute());

    if (!state.cdnMode) {
        bool routeAnswers = false;
        if (!state.whitelistMode) {
            routeAnswers = co_await answers(api, QStringLiteral("auto"), run);
        } else {
            const bool autoAnswers = co_await answers(api, QStringLiteral("auto"), run);
            if (autoAnswers) {
                // Back to the regular group once "auto" has answered on two ticks in a row.
                if (++state.backStreak >= 2)
                    co_await guarded(switchRoute(false), run);
            } else {
                state.backStreak = 0;
            }
            routeAnswers = co_await answers(api, QStringLiteral("relay"), run);
        }
        if (routeAnswers) {
            state.healthFailCount = 0;
            co_return;
        }
    } else {
        // On the CDN route a single answer from the relay, or failing that from "auto", is enough
        // to leave it; going from the relay back to "auto" takes two.
        const bool relayAnswers = co_await answers(api, QStringLiteral("relay"), run);
        if (relayAnswers) {
            state.healthFailCount = 0;
            co_await guarded(switchRoute(true), run);
            co_return;
        }
        const bool autoAnswers = co_await answers(api, QStringLiteral("auto"), run);
        if (autoAnswers) {
            state.healthFailCount = 0;
            co_await guarded(switchRoute(false), run);
            co_return;
        }
        bool cdnAnswers = false;
        // As in evaluateRoutes, an ended auxiliary core rules the CDN out, here without spending a
        // probe on it.
        if (!m_engine.cdnExited())
            cdnAnswers = co_await answers(api, QStringLiteral("cdn"), run);
        if (cdnAnswers) {
            state.healthFailCount = 0;
            co_return;
        }
    }

    // The increment comes first, so a miss is counted even when another tick is already deciding.
    // A first miss gives 1 and ends here; the second gives 2 and goes on to measure the routes.
    if (++state.healthFailCount < 2 || *m_deciding)
        co_return;
    // Cleared also when the step is abandoned or the selector is gone.
    struct Deciding {
        // Shares ownership of the flag, so the destructor can still write to it after the selector
        // has been destroyed.
        std::shared_ptr<bool> flag;
        ~Deciding() { *flag = false; }
    };
    *m_deciding = true;
    const Deciding deciding{m_deciding};
    const bool switched = co_await guarded(evaluateRoutes(), run);
    // If nothing answers at a count of 2, the tick ends without a reconnect. The third miss brings
    // the count to 3, and so may a tick that counted during the wait above, which is why the count
    // is read again here.
    if (switched) {
        m_controller.mutableState().healthFailCount = 0;
    } else if (m_controller.state().healthFailCount >= 3) {
        // Nothing answers: fetch the subscription again before restarting, it may have moved.
        detach(m_controller.reconnect(true));
    }
}
