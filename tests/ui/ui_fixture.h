/*
 * Builds the controller that screen tests observe, on fake storage, a manual clock and scripted
 * services. SetUp loads the settings first, since the controller is constructed with them, then
 * hands over the engine, account link and update jobs. A test alters the state through change,
 * which also notifies observers, and TearDown lets running work finish before the members are
 * destroyed.
 */
#pragma once

#include "common/build_config.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_services.h"

#include <QWidget>
#include <gtest/gtest.h>

namespace test {

// A real controller on scripted services, for screens to observe.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = await(SettingsStore::load(platform.appDataDir(), &secrets));
        controller = std::make_unique<VpnController>(*settings, platform, test::localConfig(), clock);
        auto e = std::make_unique<ScriptedTunnelEngine>();
        engine = e.get();
        controller->setTunnelEngine(std::move(e));
        auto a = std::make_unique<ScriptedAccountLink>();
        account = a.get();
        controller->setAccountLink(std::move(a));
        controller->setUpdateJobs(std::make_unique<CountingUpdateJobs>());
    }

    void TearDown() override {
        // The result is ignored, so work still running after 5 seconds does not fail the test by
        // itself.
        runUntil([this] { return controller->attemptsSettled() && !state().accountBusy; },
                 std::chrono::seconds(5));
        controller->stopMonitoring();
        runFor(std::chrono::milliseconds(5));
    }

    void signIn(bool withSubscription) {
        settings->set(keys::ssToken, QStringLiteral("token-1"));
        if (withSubscription) {
            settings->set(keys::personalSub, true);
            settings->set(keys::subUrl, QStringLiteral("https://sub.example/u/1"));
        }
    }

    VpnState& state() { return controller->mutableState(); }

    // Changes the state the way the controller's services do, then notifies.
    template <typename F> void change(F&& edit) {
        edit(state());
        controller->notify();
    }

    template <typename T> static T* find(const QWidget& root, const char* name) {
        T* found = root.findChild<T*>(QString::fromLatin1(name));
        // A missing child records a failure without stopping the test, and null is returned, so
        // the caller must check before using it.
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }

    FakePlatform platform;
    FakeSecretStore secrets;
    ManualClock clock;
    // Members are destroyed in reverse order, so the controller goes before the settings, clock
    // and platform it was given.
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    ScriptedTunnelEngine* engine = nullptr;
    ScriptedAccountLink* account = nullptr;
};

} // namespace test
