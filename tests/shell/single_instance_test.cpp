#include "shell/single_instance.h"

#include "program_fixture.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLockFile>

using namespace std::chrono_literals;

namespace {

TEST(SingleInstanceTest, ALaterStartHandsItsLinksOverOneAtATimeAndWakesTheRunningOne) {
    QTemporaryDir dir;
    const QString state = dir.filePath("state/TORVEX");
    SingleInstance first(state);
    ASSERT_TRUE(first.claim());
    EXPECT_EQ(QFileInfo(state).permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::WriteOther),
              QFileDevice::Permissions());

    // Plays the running program: reads and deletes the file on every wake.
    QStringList received;
    int wakes = 0;
    QObject::connect(&first, &SingleInstance::woken, [&] {
        ++wakes;
        QFile file(first.pendingLinkPath());
        if (file.open(QIODevice::ReadOnly)) {
            received << QString::fromUtf8(file.readAll());
            file.remove();
        }
    });

    SingleInstance second(state);
    ASSERT_FALSE(second.claim());
    EXPECT_TRUE(
        test::await(second.handOver({"torvex://invite?code=AAA111", "torvex://invite?code=BBB222"}), 30s));
    EXPECT_EQ(received, (QStringList{"torvex://invite?code=AAA111", "torvex://invite?code=BBB222"}));
    EXPECT_EQ(wakes, 2);

    EXPECT_TRUE(test::await(second.handOver({}), 30s)); // a plain start only wakes it
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(received.size(), 2);
}

TEST(SingleInstanceTest, ALinkStaysInTheFileWhenTheRunningInstanceDoesNotAnswer) {
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    ASSERT_TRUE(first.claim());
    // A running instance that is busy and does not listen.
    QLocalServer::removeServer(first.serverName());
    QFile::remove(first.serverName());

    SingleInstance second(dir.path());
    ASSERT_FALSE(second.claim());
    second.answerLimit = 1s;
    EXPECT_FALSE(test::await(second.handOver({"torvex://invite?code=LATER1"}), 30s));
    QFile file(second.pendingLinkPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "torvex://invite?code=LATER1"); // its 2 s poll still finds it
}

// Where the name is open to every user (pipe names on Windows; a socket named in the shared
// temporary folder when the user's folder path is too long for a socket) it is a random key kept
// in the user's own folder, new at every claim: knowing the folder, or the name of an earlier run,
// is not enough to take the name before this user's program does.
TEST(SingleInstanceTest, AnOpenNameIsARandomKeyFromTheUsersFolderNewAtEveryClaim) {
    QTemporaryDir dir;
    const QString state = dir.filePath(QString(100, 'd') + "/TORVEX");
    QString earlier;
    {
        SingleInstance first(state);
        ASSERT_TRUE(first.claim());
        earlier = first.serverName();
        EXPECT_TRUE(earlier.startsWith("TORVEX-")) << earlier.toStdString();
        EXPECT_EQ(QFileInfo(first.keyPath()).permissions() &
                      (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                  QFileDevice::Permissions());
    }
    SingleInstance running(state);
    ASSERT_TRUE(running.claim());
    EXPECT_NE(running.serverName(), earlier);
    EXPECT_FALSE(running.serverName().contains(QString(100, 'd')));

    int wakes = 0;
    QObject::connect(&running, &SingleInstance::woken, [&] { ++wakes; });
    SingleInstance later(state);
    ASSERT_FALSE(later.claim());
    EXPECT_EQ(later.serverName(), running.serverName());
    EXPECT_TRUE(test::await(later.handOver({}), 30s));
    EXPECT_EQ(wakes, 1);
}

// Process ids come round again (after a restart of the system, or of Wine, which hands them out
// in the same order): a lock file left by a crashed instance may name the very id the next start
// gets, and must not look like a running instance then.
TEST(SingleInstanceTest, ALockLeftWithThisProcesssOwnIdIsTakenOver) {
    QTemporaryDir dir;
    {
        // What a crashed earlier process with this id left: Qt's own lock file content.
        QLockFile earlier(dir.filePath("elsewhere.lock"));
        ASSERT_TRUE(earlier.tryLock(0));
        QFile written(dir.filePath("elsewhere.lock"));
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        QFile left(dir.filePath("instance.lock"));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.write(written.readAll());
    }
    SingleInstance next(dir.path());
    EXPECT_TRUE(next.claim());
    // While it holds the lock, a second claim in this same process still finds it taken.
    SingleInstance second(dir.path());
    EXPECT_FALSE(second.claim());
}

// ---- the real program ----

TEST(ProgramTest, ASecondStartHandsItsLinkToTheRunningInstanceAndEndsWithCodeZero) {
    test::ProgramHome home;
    test::Program first = test::startProgram(home);
    ASSERT_TRUE(test::runUntil(
        [&] { return home.lockOwner() == first.pid() && home.settings().contains("device_id"); }, 30s));

    test::Program second = test::startProgram(home, {"torvex://invite?code=HANDED-1"});
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(test::runUntil([&] { return home.settings().value("invite_code") == "HANDED-1"; }, 30s))
        << QJsonDocument(home.settings()).toJson().constData();
    EXPECT_FALSE(QFile::exists(home.pendingLinkPath()));

    test::Program plain = test::startProgram(home);
    EXPECT_EQ(plain.waitForExit(), 0);
    EXPECT_EQ(first.process->state(), QProcess::Running);
    EXPECT_EQ(home.lockOwner(), first.pid());
}

TEST(ProgramTest, ALockLeftByAKilledInstanceDoesNotBlockTheNextStart) {
    test::ProgramHome home;
    test::Program crashed = test::startProgram(home);
    ASSERT_TRUE(test::runUntil([&] { return home.lockOwner() == crashed.pid(); }, 30s));
    crashed.signal(SIGKILL);
    crashed.waitForExit();
    ASSERT_TRUE(QFile::exists(home.lockPath()));

    test::Program next = test::startProgram(home);
    ASSERT_TRUE(test::runUntil([&] { return home.lockOwner() == next.pid(); }, 30s));
    // It serves later starts again, over the socket the killed one left behind.
    test::Program later = test::startProgram(home);
    EXPECT_EQ(later.waitForExit(), 0);
    EXPECT_EQ(next.process->state(), QProcess::Running);
}

TEST(ProgramTest, TermIntAndHupRunTheExitSequenceAndARepeatIsHarmless) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        test::ProgramHome home;
        test::Program program = test::startProgram(home);
        // Start-up has passed the autostart step, so the handlers are in place.
        ASSERT_TRUE(
            test::runUntil([&] { return home.settings().value("autostart_configured").toBool(); }, 30s));
        ASSERT_FALSE(home.settings().contains("want_connected"));
        program.signal(number);
        program.signal(number);
        EXPECT_EQ(program.waitForExit(), 0);
        // The exit sequence stored the intent it read (absent counts as true).
        EXPECT_TRUE(home.settings().value("want_connected").toBool());
        EXPECT_FALSE(QFile::exists(home.lockPath()));
    }
}

} // namespace
