#include "platform/system_events.h"

#include "support/await.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#ifndef Q_OS_WIN

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>

using namespace std::chrono_literals;

namespace {

// logind's wake-up reaches the program as resumedFromSleep: a private bus stands in for the
// system bus, and a connection on it owns logind's name and sends its signal.
TEST(SystemEventsTest, LogindsWakeUpSignalBecomesResumedFromSleep) {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        GTEST_SKIP() << "no dbus-daemon";
    QProcess bus;
    bus.start(daemon, {"--session", "--nofork", "--print-address=1"});
    QByteArray address;
    ASSERT_TRUE(test::runUntil(
        [&] {
            address += bus.readAllStandardOutput();
            return address.contains('\n');
        },
        10s));
    address = address.trimmed();
    // Read by the first use of the system bus in this process, which is the one below.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);

    QDBusConnection logind = QDBusConnection::connectToBus(QString::fromUtf8(address), "fake-logind");
    ASSERT_TRUE(logind.isConnected());
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));

    const std::unique_ptr<SystemEvents> events = createSystemEvents();
    int resumed = 0;
    QObject::connect(events.get(), &SystemEvents::resumedFromSleep, [&] { ++resumed; });
    events->start();
    events->start(); // once is enough; a second start adds no second listener

    const auto prepareForSleep = [&](bool goingToSleep) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                         "org.freedesktop.login1.Manager", "PrepareForSleep");
        signal << goingToSleep;
        ASSERT_TRUE(logind.send(signal));
    };
    prepareForSleep(true);
    test::runFor(300ms);
    EXPECT_EQ(resumed, 0); // going to sleep is no news
    prepareForSleep(false);
    EXPECT_TRUE(test::runUntil([&] { return resumed > 0; }, 10s));
    test::runFor(200ms);
    EXPECT_EQ(resumed, 1);

    QDBusConnection::disconnectFromBus("fake-logind");
    bus.kill();
    bus.waitForFinished();
}

} // namespace

#endif
