// The whole update path with devbackend as the update site and a small shell script as the
// installer: in this process through the main screen's banner, and with the real program.
#include "ui/app_root.h"
#include "ui/components/themed_button.h"
#include "ui/main/update_banner.h"
#include "update_fixture.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QWidget>
#include <csignal>

using namespace update_test;

// The installer is a shell script: these run where one can be executed.
#ifdef Q_OS_UNIX
namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program's service addresses: the update site on the test's backend, every other one on a
// closed port.
bool writeEndpoints(const QString& path, const QString& updateSite) {
    const QString closed = QStringLiteral("http://127.0.0.1:9");
    const json endpoints{{"UPDATE_SITE_BASE", updateSite.toStdString()},
                         {"ACCOUNT_API_BASE", closed.toStdString()},
                         {"VPN_API_BASE", closed.toStdString()},
                         {"VPN_WEB_BASE", closed.toStdString()},
                         {"GEO_LOOKUP_URL", closed.toStdString()},
                         {"PROBE_URL", (closed + "/generate_204").toStdString()}};
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray::fromStdString(endpoints.dump())) > 0;
}

// The real program in a home of its own, with those addresses and no desktop session.
QProcessEnvironment programEnvironment(const QString& home, const QString& tmp, const QString& endpoints) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_STATE_HOME", home + "/state");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("TMPDIR", tmp);
    env.insert("TORVEX_ENDPOINTS", endpoints);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    return env;
}

// An installer that records its arguments and the hand-over file, waits until the test lets it
// go on (the old program has ended), then starts the program it was told to replace.
QByteArray installerScript(const QString& record, const QString& pendingFile) {
    return QStringLiteral(R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a" >> '%1/args'; done
cp '%2' '%1/pending.json' 2>/dev/null
i=0
while [ ! -e '%1/go' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
if [ -e '%1/restart' ]; then
    "${1#--replace=}" > '%1/second.log' 2>&1 < /dev/null &
    echo $! > '%1/second.pid'
fi
: > '%1/done'
)")
        .arg(record, pendingFile)
        .toUtf8();
}

TEST_F(UpdateServiceTest, BannerButtonDownloadsVerifiesAndStartsTheInstaller) {
    QTemporaryDir record;
    const QByteArray script =
        installerScript(record.path(), QDir(platform.localDataDir()).filePath("update-pending.json"));
    backend.writeFile(QStringLiteral("installer.sh"), script);
    backend.setState(updateState({{"installer", "installer.sh"}}));

    // The real detached start this time.
    UpdateService::Options options;
    options.runningExecutable = QStringLiteral("/opt/torvex/torvex");
    options.downloadFolder = temp.path();
    options.exitProgram = [this]() -> QCoro::Task<> {
        ++exits;
        co_return;
    };
    auto real = std::make_unique<UpdateService>(*controller, options);
    UpdateService* update = real.get();
    controller->setUpdateJobs(std::move(real));

    AppRoot root(*controller);
    root.resize(420, 760);
    root.show();
    test::await(update->runUpdateCheck(true));
    auto* banner = root.findChild<UpdateBanner*>(QStringLiteral("updateBanner"));
    ASSERT_TRUE(banner && banner->isVisibleTo(&root));
    EXPECT_EQ(banner->title(), QStringLiteral("Доступна версия 1.0.30"));

    banner->button()->click();
    ASSERT_TRUE(test::runUntil([&] { return exits == 1; }, 20s))
        << state().updateMessage.value_or("").toStdString();
    QFile(record.filePath("go")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(test::runUntil([&] { return QFile::exists(record.filePath("done")); }, 20s));
    EXPECT_EQ(readAll(record.filePath("args")), QByteArray("--replace=/opt/torvex/torvex\n"));
    const json pending = json::parse(readAll(record.filePath("pending.json")).toStdString(), nullptr, false);
    EXPECT_EQ(pending.value("toBuild", 0), 31);
    EXPECT_EQ(pending.value("fromBuild", 0), 30);
    EXPECT_EQ(readAll(installerPath()), script);
}

// The real program: a periodic check finds build 31 and installs it by itself (no game runs),
// the program exits with its settings intact, the installer starts it again, and that run
// reports the failure (the same build came back) and does not install build 31 again.
TEST(UpdateEndToEndTest, RealProgramInstallsRestartsAndReportsTheFailedUpdate) {
    QTemporaryDir root;
    const QString home = root.filePath("home");
    const QString tmp = root.filePath("tmp");
    const QString record = root.filePath("record");
    for (const QString& dir : {home, tmp, record, home + "/data/TORVEX", home + "/state", home + "/config"})
        ASSERT_TRUE(QDir().mkpath(dir));
    const QString pendingFile = home + "/state/TORVEX/update-pending.json";
    const QString settingsFile = home + "/data/TORVEX/settings.json";

    Backend backend;
    const QByteArray script = installerScript(record, pendingFile);
    backend.writeFile("installer.sh", script);
    backend.setState(updateState({{"installer", "installer.sh"}}));
    backend.start();

    const json seeded{{"device_id", "device-e2e"},   {"ss_email", "ann@example.org"}, {"ss_status", "active"},
                      {"want_connected", true},      {"auto_connect", false},         {"proxy_port", 2080},
                      {"autostart_configured", true}};
    {
        QFile file(settingsFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(seeded.dump()));
    }
    ASSERT_TRUE(writeEndpoints(root.filePath("endpoints.json"), backend.base()));

    QProcessEnvironment env = programEnvironment(home, tmp, root.filePath("endpoints.json"));
    // Here the installer path stands in for the Windows one, where the program updates itself.
    env.insert("TORVEX_SELF_UPDATE", "1");
    QFile(record + "/restart").open(QIODevice::WriteOnly);

    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(TORVEX_BINARY), {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // The first check runs 15 s after start; then download, hand-over and exit.
    const bool ended = test::runUntil([&] { return first.state() == QProcess::NotRunning; }, 60s);
    if (!ended) {
        first.kill();
        first.waitForFinished(5000);
        FAIL() << "the program did not install and exit";
    }
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);

    const QString target = QFileInfo(QStringLiteral(TORVEX_BINARY)).canonicalFilePath();
    ASSERT_TRUE(test::runUntil([&] { return QFile::exists(record + "/pending.json"); }, 20s));
    EXPECT_EQ(readAll(record + "/args"), ("--replace=" + target + "\n").toUtf8());
    const json pending = json::parse(readAll(record + "/pending.json").toStdString(), nullptr, false);
    EXPECT_EQ(pending.dump(), json({{"fromBuild", 30},
                                    {"toBuild", 31},
                                    {"toVersion", "1.0.30"},
                                    {"log", (home + "/state/TORVEX/update.log").toStdString()}})
                                  .dump());
    // Downloaded into this user's own data folder, not the shared temporary one.
    EXPECT_EQ(readAll(home + "/data/TORVEX/updates/torvex-update-31"), script);
    EXPECT_FALSE(QFile::exists(tmp + "/torvex-update-31"));
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 1);

    const json settings = json::parse(readAll(settingsFile).toStdString(), nullptr, false);
    ASSERT_TRUE(settings.is_object());
    for (const auto& [key, value] : seeded.items())
        EXPECT_EQ(settings.value(key, json()), value) << key;

    // Let the installer start the program again; it reads and removes the hand-over file.
    QFile(record + "/go").open(QIODevice::WriteOnly);
    ASSERT_TRUE(test::runUntil([&] { return QFile::exists(record + "/done"); }, 20s));
    const qint64 second = readAll(record + "/second.pid").trimmed().toLongLong();
    ASSERT_GT(second, 0);
    const auto stopSecond = [&] {
        if (QFileInfo::exists(QStringLiteral("/proc/%1").arg(second)))
            ::kill(pid_t(second), SIGKILL);
    };
    const bool consumed = test::runUntil([&] { return !QFile::exists(pendingFile); }, 20s);
    // Its periodic check sees build 31 again and leaves it: that build failed.
    const bool checked =
        test::runUntil([&] { return backend.requests("/download/torvex-latest.json") >= 2; }, 60s);
    const bool running = QFileInfo::exists(QStringLiteral("/proc/%1").arg(second));
    stopSecond();
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(running) << readAll(record + "/second.log").data();
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 1);
    EXPECT_EQ(readAll(record + "/args").count('\n'), 1);
}

// The real program as a Linux user runs it: the package manager updates it, so its periodic checks
// never ask for the manifest, let alone download an installer.
TEST(UpdateEndToEndTest, RealProgramOnLinuxLeavesItsUpdatesToThePackageManager) {
    QTemporaryDir root;
    const QString home = root.filePath("home");
    ASSERT_TRUE(QDir().mkpath(home + "/data/TORVEX"));
    Backend backend;
    backend.writeFile("installer.sh", "#!/bin/sh\n");
    backend.setState(updateState({{"installer", "installer.sh"}, {"min_build", 31}}));
    backend.start();
    {
        QFile file(home + "/data/TORVEX/settings.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"device_id": "device-e2e", "auto_connect": false, "autostart_configured": true})");
    }
    ASSERT_TRUE(writeEndpoints(root.filePath("endpoints.json"), backend.base()));
    QProcessEnvironment env = programEnvironment(home, root.path(), root.filePath("endpoints.json"));
    env.remove("TORVEX_SELF_UPDATE");

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(TORVEX_BINARY), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    // Past the first periodic check, 15 s after start.
    test::runFor(18s);
    const bool running = program.state() == QProcess::Running;
    program.terminate();
    const bool ended = test::runUntil([&] { return program.state() == QProcess::NotRunning; }, 20s);
    if (!ended)
        program.kill();
    EXPECT_TRUE(running);
    EXPECT_TRUE(ended);
    EXPECT_EQ(backend.requests("/download/torvex-latest.json"), 0);
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 0);
    EXPECT_TRUE(QDir(root.path()).entryList({"torvex-update-*"}).isEmpty());
}

} // namespace
#endif
