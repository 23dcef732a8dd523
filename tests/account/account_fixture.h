/*
 * Gives account tests a real controller and settings store on top of fake platform, secrets and
 * clock, with HTTP requests going to a local port. SetUp loads the settings first; a test then
 * starts its scripted server and passes the port to makeController, which builds a new config and
 * controller.
 */
#pragma once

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
#include <memory>
#include <nlohmann/json.hpp>

namespace test {

// A port on 127.0.0.1 where nobody listens.
inline quint16 closedPort() {
    // Port 0 lets the system pick a free port. The probe closes on return, so a later connect
    // there is refused at once.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline nlohmann::ordered_json bodyOf(const ScriptedHttpServer::Request& request) {
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    return nlohmann::ordered_json::parse(request.body.toStdString(), nullptr, false);
}

// A controller on fake platform, settings and clock, with both backends pointed at `server` and
// every reachability probe at closed local ports, so failures come back at once.
class AccountFixture : public ::testing::Test {
protected:
    void SetUp() override { settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets)); }

    void makeController(quint16 serverPort) {
        config = test::localConfig();
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(serverPort);
        config.vpnApiBase = base;
        config.accountApiBase = base;
        config.vpnServerAddress = QStringLiteral("127.0.0.1");
        const quint16 closed = closedPort();
        for (RelayEntry& relay : config.relay.relays) {
            relay.server = QStringLiteral("127.0.0.1");
            relay.port = closed;
        }
        timings.reachabilityConnectLimit = std::chrono::milliseconds(1500);
        controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
        auto engineOwned = std::make_unique<ScriptedTunnelEngine>();
        // Taken before the move: the controller owns the engine afterwards, and the pointer is
        // good only until makeController runs again.
        engine = engineOwned.get();
        controller->setTunnelEngine(std::move(engineOwned));
        auto accountOwned = std::make_unique<ScriptedAccountLink>();
        account = accountOwned.get();
        controller->setAccountLink(std::move(accountOwned));
    }

    void setConnected() { controller->mutableState().status = VpnStatus::Connected; }

    FakePlatform platform;
    FakeSecretStore secrets;
    ManualClock clock;
    Timings timings;
    BuildConfig config;
    std::unique_ptr<SettingsStore> settings;
    // Declared after the objects it is built from, so it is destroyed before them.
    std::unique_ptr<VpnController> controller;
    ScriptedTunnelEngine* engine = nullptr;
    ScriptedAccountLink* account = nullptr;
};

} // namespace test
