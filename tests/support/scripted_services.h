#pragma once

#include "common/user_error.h"
#include "engine/controller_services.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <memory>
#include <qcoro/qcorotimer.h>
#include <variant>
#include <vector>

namespace test {

// A tunnel engine whose core starts succeed, fail or wait as the test scripts them.
class ScriptedTunnelEngine : public TunnelEngine {
public:
    struct Start {
        std::optional<QString> failure; // fail with this text
        bool hold = false;              // wait until release() before finishing
    };

    QList<Start> starts; // consumed one per startCore; an empty script succeeds
    int startCalls = 0;
    int stopCalls = 0;
    int stopCdnCalls = 0;
    int adoptCalls = 0;
    int prepareCalls = 0;
    bool coreRunning = false;
    bool cdnRunning = false; // the auxiliary core, started by every core start before the main core
    bool holding = false;
    QStringList monitoringCalls;
    QByteArray cached = "null";
    QList<QByteArray> protocolRefreshes;
    std::function<void(const QString&)> eventHandler;
    std::function<void(TrafficSample)> trafficSink;
    bool trafficActive = false;

    void release() { m_released = true; }

    QCoro::Task<> prepare(const QString&) override {
        ++prepareCalls;
        co_return;
    }
    void setEventHandler(std::function<void(const QString&)> handler) override {
        eventHandler = std::move(handler);
    }
    // Like the real engine: a stop or a newer start while this one waits ends it, and it leaves
    // nothing running.
    QCoro::Task<> startCore() override {
        ++startCalls;
        const int run = ++m_run;
        const Start step = starts.isEmpty() ? Start{} : starts.takeFirst();
        coreRunning = true;
        if (step.hold) {
            holding = true;
            m_released = false;
            while (!m_released)
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            holding = false;
        } else {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
        if (run != m_run)
            throw UserError(QStringLiteral("Подключение прервано"));
        cdnRunning = true;
        if (step.failure)
            throw UserError(*step.failure);
    }
    std::function<void()> onStopCore; // runs inside every stopCore
    QCoro::Task<> stopCore() override {
        ++stopCalls;
        ++m_run;
        coreRunning = false;
        if (onStopCore)
            onStopCore();
        co_return;
    }
    QCoro::Task<> stopCdn() override {
        ++stopCdnCalls;
        cdnRunning = false;
        co_return;
    }
    bool isCoreRunning() const override { return coreRunning; }
    QCoro::Task<> adoptRunningCore() override {
        ++adoptCalls;
        co_return;
    }
    bool leftoverCore = false; // a core an earlier run of the program left running
    int leftoverAdoptions = 0;
    int leftoverStops = 0;
    QCoro::Task<bool> adoptLeftoverCore() override {
        if (!leftoverCore)
            co_return false;
        ++leftoverAdoptions;
        coreRunning = true;
        co_return true;
    }
    QCoro::Task<> stopLeftoverCores() override {
        ++leftoverStops;
        leftoverCore = false;
        co_return;
    }
    std::unique_ptr<StreamSubscription>
    subscribeTraffic(std::function<void(TrafficSample)> onSample) override {
        struct Handle : StreamSubscription {
            explicit Handle(bool& active) : active(active) { active = true; }
            ~Handle() override { active = false; }
            bool& active;
        };
        trafficSink = std::move(onSample);
        return std::make_unique<Handle>(trafficActive);
    }
    QCoro::Task<> measureAllProtocols() override { return record("measureAllProtocols"); }
    QCoro::Task<> refreshRouteStatus() override { return record("refreshRouteStatus"); }
    QCoro::Task<> healthTick() override { return record("healthTick"); }
    QCoro::Task<> initialRouteCheck() override { return record("initialRouteCheck"); }
    QCoro::Task<> scanGames() override { return record("scanGames"); }
    QCoro::Task<> updateRuleFiles() override { return record("updateRuleFiles"); }
    QByteArray cachedSubscriptionJson() override { return cached; }
    void refreshProtocolList(const QByteArray& json) override { protocolRefreshes << json; }

private:
    QCoro::Task<> record(const char* name) {
        monitoringCalls << QString::fromLatin1(name);
        co_return;
    }
    bool m_released = false;
    int m_run = 0;
};

// An account whose link step, invites and downloads behave as the test scripts them.
class ScriptedAccountLink : public AccountLink {
public:
    int pending = 0;                         // calls waiting for their turn of the event loop
    std::function<void()> onInteractiveLink; // runs inside linkDevice(true)
    std::optional<QString> linkFailure;
    int interactiveLinks = 0;
    int quietLinks = 0;
    QStringList invites;
    std::optional<QString> inviteFailure;
    // Per download: the JSON text to return, or a failure text.
    QList<std::variant<QByteArray, QString>> downloads;
    int downloadCalls = 0;
    std::vector<CancelToken> downloadCancels; // what each download was given to be called off by
    std::function<void()> onDownload;         // runs as a download begins
    // The next this many downloads wait until releaseDownloads(); `waitingDownloads` are waiting now.
    int holdDownloads = 0;
    int waitingDownloads = 0;
    void releaseDownloads() { ++m_downloadRelease; }

    QCoro::Task<> linkDevice(bool interactive) override {
        if (!interactive) {
            ++quietLinks;
            co_return;
        }
        ++interactiveLinks;
        co_await pause();
        if (onInteractiveLink)
            onInteractiveLink();
        if (linkFailure)
            throw UserError(*linkFailure);
    }
    QCoro::Task<> acceptInvite(const QString& text) override {
        invites << text;
        co_await pause();
        if (inviteFailure)
            throw UserError(*inviteFailure);
    }
    QCoro::Task<QByteArray> downloadSubscription(CancelToken cancel = {}) override {
        ++downloadCalls;
        downloadCancels.push_back(cancel);
        if (onDownload)
            onDownload();
        if (holdDownloads > 0) {
            --holdDownloads;
            const int release = m_downloadRelease;
            ++waitingDownloads;
            while (m_downloadRelease == release)
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            --waitingDownloads;
        }
        co_await pause();
        if (downloads.isEmpty())
            throw UserError(QStringLiteral("нет сети"));
        const auto next = downloads.takeFirst();
        if (std::holds_alternative<QString>(next))
            throw UserError(std::get<QString>(next));
        co_return std::get<QByteArray>(next);
    }

private:
    int m_downloadRelease = 0;
    // One turn of the event loop.
    QCoro::Task<> pause() {
        ++pending;
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        --pending;
    }
};

// Update jobs that only count their calls.
class CountingUpdateJobs : public UpdateJobs {
public:
    int reports = 0;
    int checks = 0;
    int installs = 0;
    QCoro::Task<> installUpdate() override {
        ++installs;
        co_return;
    }
    QCoro::Task<> reportPreviousUpdate() override {
        ++reports;
        co_return;
    }
    QCoro::Task<> runUpdateCheck(bool) override {
        ++checks;
        co_return;
    }
};

} // namespace test
