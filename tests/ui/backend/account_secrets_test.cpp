// A password and a token must never reach a file the program writes (its settings, the cores'
// configurations and logs, the subscription) nor the support report: a sign-in, the link step
// and failing requests against the devbackend program, with the real core stand-in beside this
// binary as the main core and as the bootstrap core, then every file and the report searched.
#include "account/account_service.h"
#include "account/device_link.h"
#include "account/sign_in.h"
#include "common/user_error.h"
#include "devbackend_process.h"
#include "engine/core_engine.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/local_config.h"
#include "support/manual_clock.h"
#include "support/scripted_services.h"
#include "update/diagnostics_report.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

// Sixteen hex digits, padded with zeros, follow the prefix: a random 255 would give
// "pw-00000000000000ff". A value this long and random does not turn up in a file by chance, so a
// hit in the search means a leak.
QString marker(const char* kind) {
    return QStringLiteral("%1%2")
        .arg(QLatin1String(kind))
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

// The system picks a free port, and the probe stops listening when it is destroyed on return. A
// later connection there is refused at once instead of waiting for a timeout.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class AccountSecretsTest : public ::testing::Test {
protected:
    // Also runs after a fatal assertion, hence the check for a controller that was not built yet.
    // Account work is left to finish first, then the tunnel is taken down, and the backend is
    // killed last so that it can still answer during both.
    void TearDown() override {
        if (controller) {
            test::runUntil(
                [this] { return !controller->state().accountBusy && !controller->state().linkBusy; }, 20s);
            test::await(controller->disconnect(), 30s);
            controller.reset();
        }
        backend.kill();
        backend.waitForFinished(3000);
    }

    QTemporaryDir dir;
    QProcess backend;
    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
};

// The password, the token and the subscription link are each made unique, used in successful and
// failing steps, and then looked for in the report and on disk.
TEST_F(AccountSecretsTest, NoPasswordTokenOrSubscriptionLinkInAnyFileOrTheReport) {
    const QString password = marker("pw-");
    const QString subscription = marker("sub");
    // In these nested braces a list made up of pairs that start with a string becomes a JSON
    // object. The additional braces around the account and around the outbound make each of them
    // an array with one object.
    nlohmann::ordered_json state{
        {"accounts",
         {{{"email", "mark@example.org"},
           {"password", password.toStdString()},
           {"status", "active"},
           {"limit", 5},
           {"owner", true},
           {"subscription", subscription.toStdString()},
           {"lan_seed", "seed-of-mark"}}}},
        {"subscriptions",
         {{subscription.toStdString(),
           {{"outbounds",
             {{{"type", "socks"}, {"tag", "A"}, {"server", "127.0.0.1"}, {"server_port", closedPort()}}}}}}}},
        // Requests that carry the token and fail.
        {"failures", {{"/api/devices", {{"status", 500}}}, {"/api/invite", {{"status", 502}}}}}};
    const QString base = test::startDevbackend(backend, QStringLiteral(DEVBACKEND_BINARY),
                                               dir.filePath(QStringLiteral("state.json")),
                                               QByteArray::fromStdString(state.dump()));
    ASSERT_FALSE(base.isEmpty());

    settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
    BuildConfig config = test::localConfig();
    config.accountApiBase = base;
    config.vpnApiBase = base;
    // One port serves all relays, since nothing listens on it; no relay can then carry a request
    // off this machine.
    const quint16 closed = closedPort();
    for (RelayEntry& relay : config.relay.relays)
        relay.port = closed;
    Timings timings;
    // Far longer than the longest wait below, 120 s, so a timed retry does not mix with the
    // requests made here.
    timings.accountRetry = 1h;
    timings.reachabilityConnectLimit = 1500ms;
    controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);
    // The real engine is needed here, because the configurations and the log it leaves behind are
    // among the files searched.
    controller->setTunnelEngine(
        std::make_unique<CoreEngine>(*controller, CoreEngine::defaultCoreExecutable(QString())));
    controller->setAccountLink(std::make_unique<AccountService>(*controller));
    controller->setUpdateJobs(std::make_unique<test::CountingUpdateJobs>());
    test::await(controller->initialize(false), 30s);

    // A sign-in that fails, with the password, then one that works: the link step and the tunnel follow.
    QString refused;
    try {
        // The right password with an unknown address: the refusal must not carry the password into
        // a message or a log either.
        test::await(signIn(*controller, QStringLiteral("nobody@example.org"), password, false), 30s);
    } catch (const UserError& e) {
        refused = e.text();
    }
    EXPECT_EQ(refused, QStringLiteral("Неверный email или пароль"));
    test::await(signIn(*controller, QStringLiteral("mark@example.org"), password, false), 120s);
    // Nothing below is worth searching unless the core really ran, so a tunnel that fails to come
    // up ends the test.
    ASSERT_TRUE(test::runUntil([&] { return controller->state().status == VpnStatus::Connected; }, 90s))
        << controller->state()
               .lastError.value_or(controller->state().accountError.value_or(""))
               .toStdString();
    // The backend issues the token, so it cannot be chosen like the other two. The prefix check
    // proves that a real token, not the empty fallback, is searched for.
    const QString token = settings->get(keys::ssToken).value_or(QString());
    ASSERT_TRUE(token.startsWith(QLatin1String("tok-"))) << token.toStdString();
    ASSERT_TRUE(settings->subUrl().contains(subscription));

    // Requests with the token that the backend refuses.
    EXPECT_FALSE(test::await(listDevices(*controller), 30s).has_value());
    QString failure;
    try {
        test::await(createAddDeviceLink(*controller), 30s);
    } catch (const UserError& e) {
        failure = e.text();
    }
    EXPECT_FALSE(failure.isEmpty());
    controller->mutableState().lastError = failure; // as a failed step would leave it for the report

    const QString report = test::await(buildDiagnosticsReport(*controller), 60s);
    // Without the core's log in it the report could pass the search by leaving out its riskiest
    // part.
    EXPECT_TRUE(report.contains(QStringLiteral("--- журнал ядра")));
    // The order matters: the tunnel ends and the settings are flushed before the files are read,
    // so the search sees their final content.
    test::await(controller->disconnect(), 30s);
    settings->flush();

    // Returns the secrets it found instead of a yes or no, so that a failure names them. Case is
    // ignored, because a marker printed in capitals would be a leak as well.
    const auto leaks = [&](const QString& text) {
        QStringList found;
        for (const QString& secret : {password, token, subscription})
            if (text.contains(secret, Qt::CaseInsensitive))
                found << secret;
        return found;
    };
    EXPECT_TRUE(leaks(report).isEmpty()) << leaks(report).join(", ").toStdString() << " in\n"
                                         << report.toStdString();

    // Every file the program wrote; the subscription link alone is kept on purpose (in the settings).
    const QString root = QFileInfo(platform.appDataDir()).path();
    QStringList files;
    // Hidden and system entries have to be asked for, as the iterator leaves them out by default.
    QDirIterator entries(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        files << QDir(root).relativeFilePath(path);
        QFile written(path);
        // A file that cannot be read fails the test; skipping it would leave a place unsearched.
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString text = QString::fromUtf8(written.readAll());
        EXPECT_FALSE(text.contains(password)) << "the password in " << path.toStdString();
        EXPECT_FALSE(text.contains(token)) << "the token in " << path.toStdString();
    }
    // Guards against an empty success: these files must have been among those searched, or the
    // loop above proved nothing about them.
    for (const char* expected : {"appdata/settings.json", "appdata/config.json", "appdata/subscription.json",
                                 "appdata/bootstrap/config.json", "appdata/core/core.log"})
        EXPECT_TRUE(files.contains(QString::fromLatin1(expected))) << expected << " not written; files:\n"
                                                                   << files.join('\n').toStdString();
}

} // namespace
