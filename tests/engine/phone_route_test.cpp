/*
 * Checks how a phone's SOCKS5 proxy is recognised and how the shared LAN password is derived.
 * probePhoneProxy is run first against ScriptedPeer, which answers with fixed bytes and records
 * what it was sent, and then against a real microsocks process. detectPhone puts the platform's
 * default gateway in front of that probe, so its tests only change the gateway and the password.
 * The limits from shortTimings keep the cases that end by time-out short.
 */
#include "engine/phone_route.h"

#include "common/build_config.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/child_processes.h"
#include "support/silent_port.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const LanCredentials kCredentials{QStringLiteral("torvex"), QStringLiteral("0123456789abcdef01234567")};
// SOCKS5 greeting: version 5, one method offered, method 2 (user name and password).
const QByteArray kGreeting("\x05\x01\x02", 3);
// Login message: version 1, name length 6, name, password length 0x18 = 24, password, which makes
// 33 bytes. The length byte stands in a literal of its own because a hex escape would swallow the
// digits the password begins with.
const QByteArray kLogin =
    QByteArray("\x01\x06", 2) + "torvex" + QByteArray("\x18", 1) + "0123456789abcdef01234567";

Timings shortTimings() {
    Timings t;
    t.phoneConnectLimit = 500ms;
    t.phoneReadLimit = 300ms;
    return t;
}

// Port 0 lets the system choose. The probe closes on return, so the port is free at that moment
// but not reserved, and another process may take it.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A SOCKS5 peer that answers with scripted bytes once it has received a given number of bytes.
// Each answer is a list of segments sent 100 ms apart; an empty answer closes the connection.
class ScriptedPeer {
public:
    // afterBytes counts from the start of the connection, not from the previous answer: the reply
    // to the login is due at 3 + 33 = 36 bytes.
    struct Answer {
        qsizetype afterBytes;
        QList<QByteArray> segments;
    };

    explicit ScriptedPeer(QList<Answer> answers) : m_answers(std::move(answers)) {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            m_socket = socket;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                received += socket->readAll();
                answerDue(socket);
            });
            // The signal also fires when the peer itself hangs up, so m_closedHere tells the two
            // cases apart.
            QObject::connect(socket, &QTcpSocket::disconnected, socket,
                             [this] { closedByClient = !m_closedHere; });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    QByteArray received;
    bool closedByClient = false;

private:
    void answerDue(QTcpSocket* socket) {
        // A loop, because one arrival may make several answers due. Answers are used up in order,
        // and bytes that come after the last one are only recorded.
        while (!m_answers.isEmpty() && received.size() >= m_answers.first().afterBytes) {
            const Answer answer = m_answers.takeFirst();
            if (answer.segments.isEmpty()) {
                // Set before the disconnect, since the disconnected signal may fire during that
                // call.
                m_closedHere = true;
                socket->disconnectFromHost();
                return;
            }
            for (qsizetype i = 0; i < answer.segments.size(); ++i) {
                const QByteArray bytes = answer.segments[i];
                QPointer<QTcpSocket> target(socket);
                // Segment i leaves after i * 100 ms, so the second of two comes 100 ms after the
                // first. The bytes are captured by copy because the answer is gone by the time the
                // timer fires, and the socket as context drops the timer if it is deleted first.
                QTimer::singleShot(int(i) * 100, socket, [target, bytes] {
                    if (target) {
                        target->write(bytes);
                        target->flush();
                    }
                });
            }
        }
    }

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QList<Answer> m_answers;
    bool m_closedHere = false;
};

struct ProbeCase {
    const char* name;
    QList<ScriptedPeer::Answer> answers;
    bool accepted;
    QByteArray expectedReceived;
    bool onlyPrefix = false; // the probe may end before its last write has left
};

class PhoneProbeCases : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(PhoneProbeCases, AnswersOfThePeerDecide) {
    const ProbeCase& c = GetParam();
    ScriptedPeer peer(c.answers);
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(test::await(probePhoneProxy("127.0.0.1", kCredentials, peer.port(), shortTimings())),
              c.accepted);
    // Each read waits at most its limit: two reads at most, plus the scripted pauses (with room for
    // a loaded machine).
    EXPECT_LT(took.elapsed(), 8000);
    // With both answers in one segment the probe can decide before its login has gone out, so
    // anything from the 3 greeting bytes up to all 36 is accepted.
    if (c.onlyPrefix)
        EXPECT_TRUE(c.expectedReceived.startsWith(peer.received) && peer.received.startsWith(kGreeting))
            << peer.received.toHex(' ').toStdString();
    else
        EXPECT_EQ(peer.received.toHex(' '), c.expectedReceived.toHex(' '));
    // Here closedByClient stays false, and waiting for it would only run into the 20 s limit.
    if (!c.answers.isEmpty() && c.answers.last().segments.isEmpty())
        return; // the peer itself closed
    EXPECT_TRUE(test::runUntil([&] { return peer.closedByClient; }, 20s))
        << "the probe left its connection open";
}

// Answers containing a zero byte are built with an explicit length, because a plain literal would
// end at the zero. An empty list of answers is a silent peer, while an answer with an empty list
// of segments hangs up. The names become part of the test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PhoneRoute, PhoneProbeCases,
    ::testing::Values(ProbeCase{"Accepted",
                                {{3, {"\x05\x02"}}, {3 + kLogin.size(), {QByteArray("\x01\x00", 2)}}},
                                true,
                                kGreeting + kLogin},
                      ProbeCase{"NoAuthenticationMethodIsNotAccepted",
                                {{3, {QByteArray("\x05\x00", 2)}}},
                                false,
                                kGreeting},
                      ProbeCase{"OtherVersionIsNotAccepted", {{3, {"\x04\x02"}}}, false, kGreeting},
                      ProbeCase{"RejectedPassword",
                                {{3, {"\x05\x02"}}, {3 + kLogin.size(), {"\x01\x01"}}},
                                false,
                                kGreeting + kLogin},
                      ProbeCase{"GreetingAnswerInTwoSegments",
                                {{3, {"\x05", "\x02"}}, {3 + kLogin.size(), {QByteArray("\x01\x00", 2)}}},
                                true,
                                kGreeting + kLogin},
                      // Both answers at once: the bytes beyond the first two are the second read's.
                      ProbeCase{"BothAnswersInOneSegment",
                                {{3, {QByteArray("\x05\x02\x01\x00", 4)}}},
                                true,
                                kGreeting + kLogin,
                                true},
                      ProbeCase{"SilentPeerTimesOut", {}, false, kGreeting},
                      ProbeCase{"HalfAnAnswerTimesOut", {{3, {"\x05"}}}, false, kGreeting},
                      ProbeCase{"PeerClosesAfterTheGreeting", {{3, {}}}, false, kGreeting}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(PhoneRoute, RefusedOrUnreachableProxyIsNoPhone) {
    // Nothing listens on a port that was just released, so the connection is refused.
    EXPECT_FALSE(test::await(probePhoneProxy("127.0.0.1", kCredentials, freePort(), shortTimings())));
    QElapsedTimer took;
    took.start();
    // A peer that never answers the handshake is ended by the connect limit.
    const test::SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    EXPECT_FALSE(test::await(probePhoneProxy("127.0.0.1", kCredentials, silent.port(), shortTimings())));
    EXPECT_LT(took.elapsed(), 8000); // the limit ended it, not the system's own connect time-out
}

// The phone's proxy played by a real SOCKS5 server with user/password authentication.
class PhoneRouteMicrosocks : public ::testing::Test {
protected:
    void SetUp() override {
        // The port was free when it was chosen; a start that lost it to another process is tried
        // again on a new one.
        for (int attempt = 0; attempt < 8 && port == 0; ++attempt) {
            const quint16 candidate = freePort();
            socks.start("microsocks", {"-i", "127.0.0.1", "-p", QString::number(candidate), "-u", "torvex",
                                       "-P", kCredentials.password});
            ASSERT_TRUE(socks.waitForStarted(5000)) << "microsocks is not installed";
            // A started process may not listen yet, or may end because its port was taken. Waiting
            // for either outcome avoids probing too early and avoids sitting out the full 20 s
            // after a failed bind.
            test::runUntil(
                [&] {
                    return socks.state() == QProcess::NotRunning ||
                           test::processListensOn(socks.processId(), candidate);
                },
                20s);
            if (socks.state() == QProcess::Running && test::processListensOn(socks.processId(), candidate)) {
                port = candidate;
            } else {
                // The same QProcess is started again on the next attempt, which needs the old
                // child to be gone.
                socks.kill();
                socks.waitForFinished(3000);
            }
        }
        ASSERT_NE(port, 0) << "microsocks did not start";
    }
    void TearDown() override {
        socks.kill();
        socks.waitForFinished(3000);
    }
    QProcess socks;
    quint16 port = 0;
};

TEST_F(PhoneRouteMicrosocks, AcceptsTheRightPasswordOnly) {
    EXPECT_TRUE(test::await(probePhoneProxy("127.0.0.1", kCredentials, port)));
    // Only one credential is wrong in each of the two refused calls, so the name and the password
    // are both shown to matter.
    EXPECT_FALSE(test::await(probePhoneProxy("127.0.0.1", {"torvex", "ffffffffffffffffffffffff"}, port)));
    EXPECT_FALSE(test::await(probePhoneProxy("127.0.0.1", {"other", kCredentials.password}, port)));
}

TEST_F(PhoneRouteMicrosocks, DetectPhoneProbesTheDefaultGateway) {
    test::FakePlatform platform;
    // No gateway has been set yet, so there is no host to probe, although the proxy is running.
    EXPECT_EQ(test::await(detectPhone(platform, kCredentials, port)), std::nullopt);

    platform.gateway = QStringLiteral("127.0.0.1");
    EXPECT_EQ(test::await(detectPhone(platform, kCredentials, port)), PhoneHost{"127.0.0.1"});

    // The same gateway with another account's password is no phone of ours.
    EXPECT_EQ(test::await(detectPhone(platform, {"torvex", "ffffffffffffffffffffffff"}, port)), std::nullopt);
}

TEST(PhoneRoute, PasswordComesFromTheTrimmedSeedElseTheBackendAddress) {
    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    auto settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
    BuildConfig config = BuildConfig::defaults();
    config.vpnApiBase = QStringLiteral("https://api.example/v1");

    // sha256("torvex-lan:1" + seed), first 24 hex digits; the phone application derives the same.
    EXPECT_EQ(lanCredentials(*settings, config), (LanCredentials{"torvex", "54d871e88544bbae087a7535"}));
    // The spaces and the line break around abc must not reach the hash. Until this line no seed is
    // stored, and the backend address set above takes its place.
    settings->set(keys::lanSeed, QStringLiteral("  abc\n"));
    EXPECT_EQ(lanCredentials(*settings, config), (LanCredentials{"torvex", "9d58993bce8328e9941cc571"}));
}

} // namespace
