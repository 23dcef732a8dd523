// Faults of the whole program: the real binary, devcore as its core, devbackend as the provider.
#include "program_fixture.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

constexpr quint16 kControlApiPort = 19190;

// `./dev.sh stress` raises the counts; the suite runs a few rounds.
int countFromEnvironment(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

class ConnectedProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(backend.base().isEmpty()) << "devbackend did not start";
        home.useBackend(backend.base());
        // The demo's invite links the device, the subscription arrives and the tunnel comes up.
        program = test::startProgram(home, {"torvex://invite?code=DEMO-INVITE-1"});
        ASSERT_TRUE(waitForOneCore()) << "the program did not connect";
    }

    void TearDown() override {
        // A program ended by force leaves its core behind; the next test needs the fixed ports.
        program = test::Program();
        for (qint64 pid : home.corePids(true))
            ::kill(pid_t(pid), SIGKILL);
        test::runUntil([&] { return home.corePids(true).isEmpty(); }, 10s);
    }

    // Waits until exactly one core runs and the program is connected to it, while checking at
    // every look that there are never two. Connected shows from outside as the traffic stream
    // held open beside other requests: while it connects, the program polls one request at a time.
    bool waitForOneCore(qint64 other = 0) {
        return test::runUntil(
            [&] {
                const QList<qint64> cores = home.corePids();
                maxCores = std::max(maxCores, int(cores.size()));
                if (cores.size() > 1 && seenTogether.isEmpty()) {
                    for (qint64 pid : cores) {
                        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
                        cmdline.open(QIODevice::ReadOnly);
                        seenTogether += QString::number(pid) + ": " +
                                        QString::fromUtf8(cmdline.readAll().replace('\0', ' ')) + "\n";
                    }
                }
                return cores.size() == 1 && cores.first() != other &&
                       test::connectionsTo(program.pid(), kControlApiPort) >= 2;
            },
            120s); // a sanitizer build on a busy machine is slow to link, sync and connect
    }

    test::ProgramHome home;
    test::Backend backend{home};
    test::Program program;
    int maxCores = 0;
    QString seenTogether; // the command lines of two cores seen at once
};

TEST_F(ConnectedProgramTest, TermWhileConnectedStopsTheCoresAndKeepsTheIntentToBeConnected) {
    program.signal(SIGTERM);
    program.signal(SIGTERM); // a second request while the first runs changes nothing
    EXPECT_EQ(program.waitForExit(), 0) << program.process->readAllStandardError().toStdString();
    EXPECT_TRUE(home.corePids(true).isEmpty()); // neither the main core nor a bootstrap run
    EXPECT_TRUE(home.settings().value("want_connected").toBool());
    EXPECT_EQ(maxCores, 1) << seenTogether.toStdString();
}

TEST_F(ConnectedProgramTest, ACoreKilledAgainAndAgainIsRestartedEveryTimeAndNeverTwice) {
    const int kills = countFromEnvironment("TORVEX_STRESS_CORE_KILLS", 5);
    for (int round = 0; round < kills; ++round) {
        // The program may be restarting its core for reasons of its own; kill the one that serves.
        ASSERT_TRUE(waitForOneCore()) << "round " << round;
        const qint64 core = home.corePids().value(0);
        ASSERT_NE(core, 0);
        ::kill(pid_t(core), SIGKILL);
        ASSERT_TRUE(waitForOneCore(core)) << "no recovery after kill " << round + 1;
        ASSERT_EQ(maxCores, 1) << "two cores at once after kill " << round + 1 << ":\n"
                               << seenTogether.toStdString();
    }
    EXPECT_EQ(program.process->state(), QProcess::Running);
}

} // namespace
