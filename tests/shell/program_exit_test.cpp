// No core of the program outlives it, whatever is in flight when it ends, and a core that an
// earlier run left running is taken over or ended at the next start.
#include "program_fixture.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpSocket>

using namespace std::chrono_literals;

namespace {

constexpr quint16 kControlApiPort = 19190;

// The program on the demo's backend, with every core it starts taking `coreDelay` before it
// listens (devcore's slow start).
test::Program startSlowCores(const test::ProgramHome& home, const QStringList& arguments,
                             std::chrono::milliseconds coreDelay) {
    test::Program program;
    QProcessEnvironment env = home.environment();
    env.insert("TORVEX_DEVCORE_START_DELAY_MS", QString::number(coreDelay.count()));
    program.process->setProcessEnvironment(env);
    program.process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    program.process->start(TORVEX_BINARY, arguments);
    EXPECT_TRUE(program.process->waitForStarted());
    return program;
}

bool connected(const test::Program& program) {
    return test::connectionsTo(program.pid(), kControlApiPort) >= 2;
}

class ProgramExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(backend.base().isEmpty()) << "devbackend did not start";
        home.useBackend(backend.base());
    }

    test::ProgramHome home;
    test::Backend backend{home};
};

// The invite's backend request runs through a bootstrap core while not connected.
TEST_F(ProgramExitTest, ExitDuringABackendRequestLeavesNoBootstrapCore) {
    test::Program program = startSlowCores(home, {"torvex://invite?code=DEMO-INVITE-1"}, 6s);
    ASSERT_TRUE(test::runUntil([&] { return !home.corePids(true).isEmpty(); }, 60s));
    ASSERT_TRUE(home.corePids().isEmpty()); // the bootstrap core, not a main one
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0);
    EXPECT_TRUE(test::runUntil([&] { return home.corePids(true).isEmpty(); }, 2s));
}

TEST_F(ProgramExitTest, ExitDuringAConnectLeavesNoCore) {
    test::Program program = startSlowCores(home, {"torvex://invite?code=DEMO-INVITE-1"}, 2s);
    ASSERT_TRUE(test::runUntil([&] { return !home.corePids().isEmpty(); }, 90s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0);
    EXPECT_TRUE(test::runUntil([&] { return home.corePids(true).isEmpty(); }, 2s));
}

// Killed, the program cannot stop its cores itself: the system ends them with it.
TEST_F(ProgramExitTest, AKilledProgramTakesItsCoresWithIt) {
    test::Program program = test::startProgram(home, {"torvex://invite?code=DEMO-INVITE-1"});
    ASSERT_TRUE(test::runUntil([&] { return home.corePids().size() == 1 && connected(program); }, 120s));
    program.signal(SIGKILL);
    program.waitForExit();
    EXPECT_TRUE(test::runUntil([&] { return home.corePids(true).isEmpty(); }, 5s));
}

// A core left running by an earlier run (started here by hand, as a program that was killed
// without taking it along would leave it) is taken over when the tunnel is wanted, and ended
// when automatic connection is off.
TEST_F(ProgramExitTest, StartUpTakesOverALeftoverCoreOrEndsIt) {
    {
        test::Program first = test::startProgram(home, {"torvex://invite?code=DEMO-INVITE-1"});
        ASSERT_TRUE(test::runUntil([&] { return home.corePids().size() == 1 && connected(first); }, 120s));
        first.signal(SIGTERM);
        ASSERT_EQ(first.waitForExit(), 0);
    }
    ASSERT_TRUE(home.settings().value("want_connected").toBool());
    const QString core = QFileInfo(TORVEX_BINARY).absolutePath() + "/core/torvex-core";
    const auto startLeftover = [&](QProcess& leftover) {
        leftover.setProcessEnvironment(home.environment());
        leftover.setWorkingDirectory(home.appDataDir());
        leftover.start(core, {"run", "-c", home.appDataDir() + "/config.json", "--disable-color"});
        return leftover.waitForStarted() &&
               test::runUntil(
                   [] {
                       QTcpSocket probe;
                       probe.connectToHost(QHostAddress::LocalHost, kControlApiPort);
                       return probe.waitForConnected(200);
                   },
                   20s);
    };

    QProcess leftover;
    ASSERT_TRUE(startLeftover(leftover));
    const qint64 leftoverPid = leftover.processId();
    {
        test::Program second = test::startProgram(home);
        int most = 0;
        ASSERT_TRUE(test::runUntil(
            [&] {
                most = std::max(most, int(home.corePids().size()));
                return connected(second);
            },
            60s))
            << "the leftover core was not taken over";
        test::runFor(3s); // long enough for a start of its own to show
        EXPECT_EQ(home.corePids(), QList<qint64>{leftoverPid});
        EXPECT_EQ(most, 1);
        second.signal(SIGTERM);
        EXPECT_EQ(second.waitForExit(), 0);
        EXPECT_TRUE(test::runUntil([&] { return leftover.state() == QProcess::NotRunning; }, 5s))
            << "the taken-over core outlived the program";
    }

    // Automatic connection off: the next start ends the leftover instead.
    {
        QFile file(home.settingsPath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        settings.insert("auto_connect", false);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(settings).toJson());
    }
    QProcess another;
    ASSERT_TRUE(startLeftover(another));
    test::Program third = test::startProgram(home);
    EXPECT_TRUE(test::runUntil([&] { return another.state() == QProcess::NotRunning; }, 30s))
        << "a leftover core ran on under a disconnected program";
    test::runFor(1s);
    EXPECT_TRUE(home.corePids(true).isEmpty());
    third.signal(SIGTERM);
    EXPECT_EQ(third.waitForExit(), 0);
}

} // namespace
