#pragma once

#include "common/cancellation.h"
#include "vpn_types.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class ControlApiClient;

// The collaborators the connection controller drives. The controller owns one of each and
// calls them at the steps of its state machine; tests replace them with scripted ones.

// Ends a live stream when destroyed.
class StreamSubscription {
public:
    virtual ~StreamSubscription() = default;
};

// The tunnel: core process, its configuration and control API, route selection, rule files.
class TunnelEngine {
public:
    virtual ~TunnelEngine() = default;

    // Start-up, on the application-support directory: creates the stores, seeds the rule files
    // from the assets and lists the protocols of the cached subscription.
    virtual QCoro::Task<> prepare(const QString& workingDirectory) = 0;
    // Events of the core process ("crashed:<code>:<error output>") go to `handler`.
    virtual void setEventHandler(std::function<void(const QString&)> handler) = 0;

    // Prepares everything a run needs, starts the core and returns once it answers; throws
    // UserError with the text to show otherwise.
    virtual QCoro::Task<> startCore() = 0;
    virtual QCoro::Task<> stopCore() = 0;
    virtual QCoro::Task<> stopCdn() = 0;
    // A core child process is held (a connection started before start-up finished).
    virtual bool isCoreRunning() const = 0;
    // Takes over a running core: its control secret and the phone route of the native host.
    virtual QCoro::Task<> adoptRunningCore() = 0;
    // A core that an earlier run of the program left running (it was killed): taken over when it
    // answers with the stored secret, so it is this user's; true then.
    virtual QCoro::Task<bool> adoptLeftoverCore() { co_return false; }
    // Ends the cores (main and auxiliary) that an earlier run of the program left running.
    virtual QCoro::Task<> stopLeftoverCores() { co_return; }
    virtual std::unique_ptr<StreamSubscription>
    subscribeTraffic(std::function<void(TrafficSample)> onSample) = 0;

    // Measures every protocol of the subscription at once and stores the delays in `protocols`.
    virtual QCoro::Task<> measureAllProtocols() = 0;

    // Monitoring while connected.
    virtual QCoro::Task<> refreshRouteStatus() = 0;
    virtual QCoro::Task<> healthTick() = 0;
    virtual QCoro::Task<> initialRouteCheck() = 0;
    virtual QCoro::Task<> scanGames() = 0;
    virtual QCoro::Task<> updateRuleFiles() = 0;

    // The cached subscription as compact JSON text; "null" when there is none.
    virtual QByteArray cachedSubscriptionJson() = 0;
    // Rebuilds the controller's protocol list from a subscription given as JSON text.
    virtual void refreshProtocolList(const QByteArray& subscriptionJson) = 0;

    // For the support report: the control client of the current core run (none without one) and
    // the useful end of the core's logs.
    virtual std::shared_ptr<ControlApiClient> controlClient() const { return nullptr; }
    virtual QString coreLogTail(int tailLines) const {
        (void)tailLines;
        return {};
    }
    // The end of the auxiliary core's log; empty when it never wrote one.
    virtual QString cdnLogTail(int tailLines) const {
        (void)tailLines;
        return {};
    }
};

// The account: device link, invites and the subscription download.
class AccountLink {
public:
    virtual ~AccountLink() = default;
    // Links this device to the account and stores the subscription link; throws UserError.
    virtual QCoro::Task<> linkDevice(bool interactive) = 0;
    // Redeems a "torvex://" link or an invite code.
    virtual QCoro::Task<> acceptInvite(const QString& linkOrCode) = 0;
    // Downloads and stores the subscription; returns it as compact JSON text; throws UserError,
    // also at once when `cancel` calls it off.
    virtual QCoro::Task<QByteArray> downloadSubscription(CancelToken cancel = {}) = 0;
};

// Self-update jobs.
class UpdateJobs {
public:
    virtual ~UpdateJobs() = default;
    virtual QCoro::Task<> reportPreviousUpdate() = 0;
    virtual QCoro::Task<> runUpdateCheck(bool userInitiated) = 0;
    // Downloads and verifies the offered installer, hands over to it and ends the program.
    virtual QCoro::Task<> installUpdate() = 0;
};
