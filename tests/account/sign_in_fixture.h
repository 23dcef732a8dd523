/*
 * Runs a real VpnController against fakes, with both of its API addresses pointing at a loopback
 * HTTP server, so account code can be exercised through actual requests. A test scripts the reply
 * with answer() or by setting handler, awaits a task, then looks at the recorded requests, the
 * settings, the account link and busyTrace. The handler is looked up when a request arrives, so it
 * can be swapped between two calls of one test.
 */
#pragma once

// A controller whose account service is a scripted local HTTP server.

#include "common/build_config.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/local_config.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/manual_clock.h"
#include "support/scripted_http_server.h"
#include "support/scripted_services.h"

#include <QTcpServer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sign_in_test {

using namespace std::chrono_literals;

class SignInFixture : public ::testing::Test {
protected:
    using Handler = test::ScriptedHttpServer::Handler;

    // Every request is answered by `handler` (by default: 404).
    void SetUp() override {
        server = std::make_unique<test::ScriptedHttpServer>(
            [this](const test::ScriptedHttpServer::Request& request, test::ScriptedHttpServer::Reply reply) {
                if (handler)
                    handler(request, std::move(reply));
                else
                    reply.send(404, "{}");
            });
        settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        BuildConfig config = test::localConfig();
        config.accountApiBase = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
        Timings timings;
        timings.accountRetry = 1h; // the sync's retry must not fire during a test
        config.vpnApiBase = config.accountApiBase;
        adjustTimings(timings);
        controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
        controller->setTunnelEngine(std::make_unique<test::ScriptedTunnelEngine>());
        auto a = std::make_unique<test::ScriptedAccountLink>();
        // The raw pointer is taken before the move; the controller owns the link from then on.
        account = a.get();
        controller->setAccountLink(std::move(a));
        controller->setUpdateJobs(std::make_unique<test::CountingUpdateJobs>());
        // Added last, so notifications caused by the setup calls above leave no entry in
        // busyTrace.
        controller->addListener([this] { busyTrace << controller->state().accountBusy; });
    }

    // Called by SetUp before the controller is built, so an override must not touch controller,
    // which is still null.
    virtual void adjustTimings(Timings&) {}

    void TearDown() override {
        // A sync started by the test may still be running, so wait for it before the members go
        // away.
        test::runUntil([this] { return !controller->state().accountBusy; }, 20s);
        test::runFor(5ms);
    }

    // Answers every request with this status and JSON body.
    void answer(int status, QByteArray body) {
        handler = [status, body](const auto&, test::ScriptedHttpServer::Reply reply) {
            reply.send(status, body);
        };
    }

    // Needs at least one recorded request. A body that is not JSON gives a discarded value instead
    // of an exception.
    nlohmann::json lastBody() const {
        return nlohmann::json::parse(server->requests.last().body.toStdString(), nullptr, false);
    }

    const VpnState& state() const { return controller->state(); }

    // The thrown text, or "" when the task succeeded.
    static QString failureOf(QCoro::Task<> task) {
        try {
            test::await(std::move(task));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    std::unique_ptr<test::ScriptedHttpServer> server;
    Handler handler;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    test::ScriptedAccountLink* account = nullptr;
    QList<bool> busyTrace;
};

// A port on which nothing listens.
inline quint16 closedPort() {
    QTcpServer probe;
    // Port 0 lets the system pick a free one; the number has to be read before close(), after
    // which serverPort() returns 0.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace sign_in_test
