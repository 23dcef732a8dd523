/*
 * Runs the real update service against a local HTTP server process, while the tunnel engine,
 * account link, platform, secret store and clock are test doubles. A JSON document in a temporary
 * folder decides what the server offers; the service publishes its results in the controller's
 * state, where the tests read them. The hand-over ends in two callbacks that record the moment
 * instead of launching an installer or quitting. Order matters in SetUp: the state file must exist
 * before the server starts, and the server must have printed its port before the controller gets
 * its configuration.
 */
#pragma once

#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_services.h"
#include "update/update_service.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace update_test {

using namespace std::chrono_literals;
using nlohmann::json;

// devbackend as a child process on a state document in its own folder.
class Backend {
public:
    ~Backend() { stop(); }

    QString folder() const { return m_dir.path(); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // A failed ASSERT leaves just this helper, not the calling test. The file is closed on return,
    // so setState can ask for a reload straight afterwards.
    void writeFile(const QString& name, const QByteArray& bytes) {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Writes the state and (re)loads it.
    void setState(const json& state) {
        writeFile(QStringLiteral("state.json"), QByteArray::fromStdString(state.dump()));
        if (m_process.state() == QProcess::Running)
            get("/control/reload");
    }
    // Needs state.json in place, so setState comes first. The server's first output line is
    // awaited because it carries the port.
    void start() {
        m_process.start(QStringLiteral(DEVBACKEND_BINARY), {QStringLiteral("--state"), path("state.json")});
        ASSERT_TRUE(test::runUntil([&] { return m_process.canReadLine(); }, 10s))
            << m_process.readAllStandardError().data();
        const QByteArray line = m_process.readLine().trimmed();
        ASSERT_TRUE(line.startsWith("listening http://127.0.0.1:")) << line.data();
        m_base = QString::fromUtf8(line.mid(10));
    }
    void stop() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QString base() const { return m_base; }

    QByteArray get(const QByteArray& path) {
        QNetworkAccessManager client;
        client.setProxy(QNetworkProxy::NoProxy);
        std::unique_ptr<QNetworkReply> reply(
            client.get(QNetworkRequest(QUrl(m_base + QString::fromLatin1(path)))));
        EXPECT_TRUE(test::runUntil([&] { return reply->isFinished(); }, 10s));
        return reply->readAll();
    }
    // How often devbackend was asked for `path`.
    int requests(const char* path) {
        // Parsing without exceptions turns a bad answer into a non-object, reported as -1 so that
        // it can't pass for "never asked", which is 0.
        const json state = json::parse(get("/control/state").toStdString(), nullptr, false);
        if (!state.is_object() || !state.contains("requests"))
            return -1;
        return state["requests"].value(path, 0);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_base;
};

// Lays the given keys over a default offer: {"build": 30} changes the build and keeps version
// 1.0.30 and setup.bin. An empty object gives the plain offer of build 31, one above the running
// build 30.
inline json updateState(json update) {
    json u{{"build", 31}, {"version", "1.0.30"}, {"installer", "setup.bin"}};
    for (auto& [key, value] : update.items())
        u[key] = value;
    return json{{"accounts", json::array()}, {"update", u}};
}

// A controller with scripted engine and account, the real update service against devbackend.
class UpdateServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend.writeFile(QStringLiteral("setup.bin"), installerBytes);
        backend.setState(updateState(json::object()));
        backend.start();
        settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        BuildConfig config = test::localConfig();
        config.updateSiteBase = backend.base();
        controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
        auto e = std::make_unique<test::ScriptedTunnelEngine>();
        engine = e.get();
        controller->setTunnelEngine(std::move(e));
        controller->setAccountLink(std::make_unique<test::ScriptedAccountLink>());
        makeService({});
        // Added last, so the notifications of the set-up itself are not counted.
        listener = controller->addListener([this] {
            ++notifications;
            progressSeen << controller->state().updateProgress;
        });
    }
    // progressSeen is destroyed before the controller, so a listener left in place could write to
    // a dead list.
    void TearDown() override { controller->removeListener(listener); }

    // May be called again for other options. The callbacks read `service` and `engine` through the
    // fixture when they run, so they follow the replacement.
    void makeService(std::optional<QString> launcher, bool installsUpdates = true) {
        UpdateService::Options options;
        options.launcherPath = launcher;
        options.installsUpdates = installsUpdates;
        options.runningExecutable = QStringLiteral("/opt/torvex/torvex");
        options.downloadFolder = temp.path();
        options.startDetached = [this](const QString& program, const QStringList& arguments) {
            started << (QStringList{program} + arguments);
            // What the installer finds at hand-over time.
            QFile installer(program);
            if (installer.open(QIODevice::ReadOnly))
                installerAtStart = installer.readAll();
            QFile pending(service->pendingFilePath());
            if (pending.open(QIODevice::ReadOnly))
                pendingAtStart = pending.readAll();
            engineRunningAtStart = engine->coreRunning;
            return startSucceeds;
        };
        options.exitProgram = [this]() -> QCoro::Task<> {
            ++exits;
            co_return;
        };
        auto s = std::make_unique<UpdateService>(*controller, options);
        service = s.get();
        controller->setUpdateJobs(std::move(s));
    }

    VpnState& state() { return controller->mutableState(); }
    QString installerPath(int build = 31) const {
        return QDir(temp.path()).filePath(QStringLiteral("torvex-update-%1").arg(build));
    }
    // An interactive check publishes the offer without installing it, which leaves the install to
    // the test.
    void offer() {
        test::await(service->runUpdateCheck(true));
        ASSERT_TRUE(state().updateInfo.has_value());
    }

    QByteArray installerBytes = QByteArray("#!/bin/sh\necho installer\n") + QByteArray(300 * 1024, 'x');
    Timings timings; // a test's constructor may shorten them before SetUp
    Backend backend;
    QTemporaryDir temp;
    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    // Owned by the controller, like `service` below.
    test::ScriptedTunnelEngine* engine = nullptr;
    UpdateService* service = nullptr;
    QMetaObject::Connection listener;
    int notifications = 0;
    // One entry per notification, whatever changed, so equal values may repeat.
    QList<std::optional<double>> progressSeen;

    bool startSucceeds = true;
    QList<QStringList> started;
    QByteArray installerAtStart;
    QByteArray pendingAtStart;
    // Starts true, so false proves that the start callback ran and found the core stopped.
    bool engineRunningAtStart = true;
    int exits = 0;
};

} // namespace update_test
