/*
 * Runs CoreProcess against small shell scripts, so that start, crash, restart and stop are seen
 * with real child processes. A test writes a script into its own temporary folder, hands its path
 * and the fake platform to CoreProcess, and collects the emitted event strings in one list where
 * they matter. Events and child exits arrive through the Qt event loop, so the tests wait with
 * test::await, runUntil and runFor instead of sleeping.
 */
#include "engine/core_process.h"

#include "common/user_error.h"
#include "support/await.h"
#include "support/fake_platform.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class CoreProcessTest : public ::testing::Test {
protected:
    // A stand-in core: a shell script with the given body.
    QString script(const QString& name, const QByteArray& body) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // Creates the folder but not config.json: the scripts don't read it, yet the folder must exist
    // because the child is run inside it.
    QString config() {
        QDir().mkpath(dir.filePath("work"));
        return dir.filePath("work/config.json");
    }

    QTemporaryDir dir;
    test::FakePlatform platform;
    QStringList events;
};

TEST_F(CoreProcessTest, StartsWithTheFourArgumentsInTheConfigFolderAfterKillingLeftovers) {
    // args.txt is written before cwd.txt, so once cwd.txt exists the arguments are there to read.
    // The sleep keeps the child alive for the isRunning check.
    const QString exe = script("fake-core", "printf '%s\\n' \"$@\" > args.txt; pwd > cwd.txt; sleep 30");
    CoreProcess core(platform, exe, 500ms);
    const QString cfg = config();
    test::await(core.start(cfg));
    EXPECT_TRUE(core.isRunning());
    EXPECT_EQ(platform.killed, QStringList{"fake-core"});
    ASSERT_TRUE(test::runUntil([&] { return QFile::exists(dir.filePath("work/cwd.txt")); }, 20s));
    test::runFor(50ms);
    QFile args(dir.filePath("work/args.txt"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll(), "run\n-c\n" + cfg.toUtf8() + "\n--disable-color\n");
    test::await(core.stop());
    EXPECT_FALSE(core.isRunning());
}

TEST_F(CoreProcessTest, ACrashIsReportedWithCodeAndTrimmedErrorOutput) {
    const QString exe = script("crashy", "echo '  FATAL[0000] start service: bind failed  ' >&2; exit 3");
    CoreProcess core(platform, exe);
    QObject::connect(&core, &CoreProcess::event, [&](const QString& e) { events << e; });
    test::await(core.start(config()));
    ASSERT_TRUE(test::runUntil([&] { return !events.isEmpty(); }, 20s));
    EXPECT_EQ(events, QStringList{"crashed:3:FATAL[0000] start service: bind failed"});
    EXPECT_FALSE(core.isRunning());
}

TEST_F(CoreProcessTest, ErrorOutputIsKeptOnlyUpToAboutFourThousandCharacters) {
    // The pauses make the three blocks arrive separately. The 3000 a's are below the limit, so the
    // b's are still taken whole, giving 6000; by then the limit is passed and the c's are dropped.
    // The limit decides whether a block is taken, it does not cut one.
    const QString exe = script("noisy", "printf '%3000s' | tr ' ' a >&2; sleep 0.3; printf '%3000s' | tr ' ' b >&2;"
                                        " sleep 0.3; printf '%3000s' | tr ' ' c >&2; sleep 0.3; exit 1");
    CoreProcess core(platform, exe);
    QObject::connect(&core, &CoreProcess::event, [&](const QString& e) { events << e; });
    test::await(core.start(config()));
    ASSERT_TRUE(test::runUntil([&] { return !events.isEmpty(); }, 20s));
    EXPECT_EQ(events[0], "crashed:1:" + QString(3000, 'a') + QString(3000, 'b'));
}

TEST_F(CoreProcessTest, StopEndsAStubbornChildWithoutACrashEvent) {
    const QString exe = script("stubborn", "trap '' TERM; while true; do sleep 0.05; done");
    CoreProcess core(platform, exe, 400ms);
    QObject::connect(&core, &CoreProcess::event, [&](const QString& e) { events << e; });
    test::await(core.start(config()));
    test::runFor(100ms); // let the trap be installed
    QElapsedTimer elapsed;
    elapsed.start();
    test::await(core.stop());
    // The child ignores TERM, so stop() has to use up its 400 ms grace before forcing the end; 350
    // leaves room for timer inaccuracy.
    EXPECT_GE(elapsed.elapsed(), 350);
    EXPECT_FALSE(core.isRunning());
    // Gives a late crash event time to arrive before the list is checked.
    test::runFor(100ms);
    EXPECT_TRUE(events.isEmpty());
    test::await(core.stop()); // idle: nothing happens
}

TEST_F(CoreProcessTest, RestartStopsTheOldChildQuietly) {
    const QString exe = script("sleeper", "sleep 30");
    CoreProcess core(platform, exe, 500ms);
    QObject::connect(&core, &CoreProcess::event, [&](const QString& e) { events << e; });
    test::await(core.start(config()));
    test::await(core.start(config()));
    EXPECT_TRUE(core.isRunning());
    test::await(core.stop());
    test::runFor(100ms);
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(CoreProcessTest, MissingExecutableFailsWithItsPath) {
    CoreProcess core(platform, dir.filePath("core/torvex-core"));
    try {
        test::await(core.start(config()));
        FAIL() << "expected a failure";
    } catch (const UserError& e) {
        EXPECT_EQ(e.text(), "Не найдено ядро: " + dir.filePath("core/torvex-core"));
    }
    EXPECT_FALSE(core.isRunning());
}

} // namespace
