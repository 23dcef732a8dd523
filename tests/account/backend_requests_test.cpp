/*
 * Checks how requests reach the account backend and what is left behind when they fail: the direct
 * POST while connected, the bootstrap route while disconnected, the decoding of replies, the
 * renewal of an old token and the reachability line. The controller is built on the port of a
 * scripted server, the connection state selects the route, and the assertions then read the
 * recorded requests, the settings and the controller's state. The bootstrap tests skip themselves
 * when the core binary is absent, and the backlog test needs POSIX sockets.
 */
#include "account/backend_requests.h"

#include "account/device_link.h"
#include "account_fixture.h"
#include "engine/relay_bootstrap.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <QTcpServer>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

using Reply = test::ScriptedHttpServer::Reply;
using Request = test::ScriptedHttpServer::Request;

TEST(BackendDescriptions, AreCutTo160CharactersWithoutTheExceptionPrefix) {
    // One character over the limit, so the cut has to drop exactly one; the 160-character case
    // must come back whole.
    const QString long161(161, QLatin1Char('x'));
    struct Case {
        QString in;
        QString out;
    };
    // In the last case the 11-character prefix has to go before the cut. Cutting first would leave
    // only 149 of the 161 letters.
    const QList<Case> cases = {
        {long161, QString(160, QLatin1Char('x'))},
        {QString(160, QLatin1Char('y')), QString(160, QLatin1Char('y'))},
        {"Exception: Connection refused", "Connection refused"},
        {"Exception: " + long161, QString(160, QLatin1Char('x'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cutDescription(c.in).toStdString(), c.out.toStdString());
}

class BackendRequestsTest : public test::AccountFixture {};

TEST_F(BackendRequestsTest, ConnectedRequestIsOneDirectJsonPost) {
    test::ScriptedHttpServer server(
        [](const Request&, Reply reply) { reply.send(200, R"({"status":"ok","n":1})"); });
    makeController(server.port());
    setConnected();
    // The ordered type keeps the order of insertion, which lets the body be compared as plain text
    // below.
    ordered_json fields;
    fields["token"] = "tk";
    fields["device_id"] = "dev";

    const auto answer = test::await(postVpnApi(*controller, "/api/devices", fields));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"status":"ok","n":1})");
    // A single recorded request also shows that nothing was retried or sent by a second route.
    ASSERT_EQ(server.requests.size(), 1);
    const Request& request = server.requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/devices");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"token":"tk","device_id":"dev"})");
    EXPECT_EQ(request.header("Authorization"), ""); // the token travels only in the body
}

TEST_F(BackendRequestsTest, OnlyStatus200WithAStrictUtf8ObjectCounts) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
    };
    // In the bad UTF-8 case 0xC3 opens a two-byte sequence, but 0x28 cannot continue it. The body
    // looks like an object and must still be refused, not repaired. The 201 case shows that other
    // success codes do not count either.
    const QList<Case> cases = {
        {"array", 200, "[]"},
        {"not JSON", 200, "<html>"},
        {"bad UTF-8", 200, "{\"a\":\"\xC3\x28\"}"},
        {"object with 500", 500, R"({"status":"ok"})"},
        {"object with 201", 201, R"({"status":"ok"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedHttpServer server([&c](const Request&, Reply reply) { reply.send(c.status, c.body); });
        // The server gets a new port in each pass, so the controller has to be rebuilt for it.
        makeController(server.port());
        setConnected();
        controller->mutableState().lastBackendFailure = QStringLiteral("earlier");
        EXPECT_FALSE(test::await(postVpnApi(*controller, "/api/devices", ordered_json::object())));
        // A failure while connected leaves the diagnosis of an earlier offline failure alone.
        EXPECT_EQ(controller->state().lastBackendFailure.value_or(""), "earlier");
    }
}

TEST_F(BackendRequestsTest, AccountRepliesAreDecodedByCharsetAndNonObjectsAreEmpty) {
    struct Case {
        const char* name;
        QByteArray body;
        QByteArray contentType;
        std::string expected;
    };
    // D0 B6 is "ж" in UTF-8. A lone E9 is "é" in Latin-1 but broken UTF-8, so the last case passes
    // only if a missing content type selects Latin-1.
    const QList<Case> cases = {
        {"array", "[]", "application/json", "{}"},
        {"json without charset is UTF-8", "{\"e\":\"\xD0\xB6\"}", "application/json", "{\"e\":\"ж\"}"},
        {"latin1 without content type", "{\"e\":\"\xE9\"}", "", "{\"e\":\"é\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedHttpServer server(
            [&c](const Request&, Reply reply) { reply.send(200, c.body, c.contentType); });
        makeController(server.port());
        const AccountReply reply =
            test::await(postAccountJson(*controller, "/api/auth/login", ordered_json::object(), 2s));
        // The status is kept even when the body is no object, unlike postVpnApi, which gives up
        // the whole answer.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.object.dump(), c.expected);
    }
}

// The renewal of the stored token at the start of the link step.
class TokenRenewalTest : public test::AccountFixture {
protected:
    // Leaves ssTokenAt as it is, so the test decides how old the token counts. The handler
    // captures by value because it outlives this call.
    void start(int refreshStatus, QByteArray refreshBody) {
        server = std::make_unique<test::ScriptedHttpServer>([=](const Request& request, Reply reply) {
            if (request.path() == "/api/auth/refresh")
                reply.send(refreshStatus, refreshBody);
            else
                reply.send(200, R"({"status":"not_approved"})");
        });
        makeController(server->port());
        setConnected();
        settings->set(keys::ssToken, QStringLiteral("old-token"));
    }
    int refreshes() const {
        // Counts by path, because link requests land in the same log.
        return int(std::count_if(server->requests.begin(), server->requests.end(),
                                 [](const Request& r) { return r.path() == "/api/auth/refresh"; }));
    }
    std::unique_ptr<test::ScriptedHttpServer> server;
};

TEST_F(TokenRenewalTest, ExactlyTwelveHoursIsFreshOneMinuteMoreIsRenewed) {
    start(200, R"({"token":"new-token"})");
    // The limit itself still counts as fresh: an age of 43,200 s sends no renewal, 43,260 s does.
    settings->set(keys::ssTokenAt, clock.current.addSecs(-12 * 3600));
    test::await(linkDevice(*controller, true));
    EXPECT_EQ(refreshes(), 0);
    EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "old-token");

    settings->set(keys::ssTokenAt, clock.current.addSecs(-12 * 3600 - 60));
    test::await(linkDevice(*controller, true));
    ASSERT_EQ(refreshes(), 1);
    // Request 0 is the link call of the first step, request 1 the renewal, and the last one the
    // link call of the second step.
    const Request& refresh = server->requests[1];
    EXPECT_EQ(refresh.method, "POST");
    EXPECT_EQ(refresh.header("Authorization"), "Bearer old-token");
    EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "new-token");
    EXPECT_EQ(settings->get(keys::ssTokenAt).value_or(QDateTime()), clock.current);
    // The link request that follows carries the renewed token.
    EXPECT_EQ(test::bodyOf(server->requests.last())["token"], "new-token");
}

TEST_F(TokenRenewalTest, WithoutAStoredTimeTheTokenIsRenewed) {
    start(200, R"({"token":"new-token"})");
    // No time was stored with the token, so its age is unknown and must count as too old, not as
    // fresh.
    test::await(linkDevice(*controller, true));
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "new-token");
}

TEST_F(TokenRenewalTest, ServerErrorKeepsTheTokenAndRestartsThePeriod) {
    start(500, R"({"error":"internal"})");
    settings->set(keys::ssTokenAt, clock.current.addDays(-3));
    test::await(linkDevice(*controller, true));
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "old-token");
    // A renewal that failed on the server's side also stamps the time, so a backend in trouble is
    // not asked again by each link step.
    EXPECT_EQ(settings->get(keys::ssTokenAt).value_or(QDateTime()), clock.current);

    // Eleven hours after the new stamp is still inside the period. Without that stamp the token
    // would be three days and eleven hours old and a second renewal would go out.
    clock.current = clock.current.addSecs(11 * 3600);
    test::await(linkDevice(*controller, true));
    EXPECT_EQ(refreshes(), 1);
}

TEST_F(TokenRenewalTest, RejectedTokenStopsTheLinkStepAndStays) {
    for (const int status : {401, 403}) {
        SCOPED_TRACE(status);
        start(status, R"({"error":"invalid_token"})");
        // The settings outlive the server and controller of a pass, so what the 401 pass stored
        // must not decide the 403 pass.
        settings->remove(keys::ssTokenAt);
        settings->remove(keys::ssStatus);
        test::await(linkDevice(*controller, true));
        EXPECT_EQ(settings->get(keys::ssStatus).value_or(""), "login_required");
        EXPECT_EQ(settings->get(keys::ssToken).value_or(""), "old-token");
        // Unlike the 500 case, a rejection must not start a new fresh period.
        EXPECT_FALSE(settings->get(keys::ssTokenAt));
        ASSERT_EQ(server->requests.size(), 1); // no link request after the rejection
    }
}

TEST_F(TokenRenewalTest, NoAnswerKeepsTheOldToken) {
    makeController(test::closedPort());
    settings->set(keys::ssToken, QStringLiteral("old-token"));
    // An unreachable backend is no rejection: the caller gets back the token it passed in and can
    // go on with it. The "none" would show an empty result.
    EXPECT_EQ(test::await(refreshSession(*controller, "old-token")).value_or("none"), "old-token");
}

// While disconnected the request goes through the bootstrap run of the main core.
class BackendBootstrapTest : public test::AccountFixture {
protected:
    QString core() const {
#ifdef DEVCORE_BINARY
        return QStringLiteral(DEVCORE_BINARY);
#else
        // Without DEVCORE_BINARY there is no path to a core, and the tests of this fixture that
        // need one skip themselves.
        return {};
#endif
    }
};

TEST_F(BackendBootstrapTest, TunnelAnswerIsReturned) {
    if (!QFileInfo::exists(core()))
        GTEST_SKIP() << "devcore is not built";
    test::ScriptedHttpServer server(
        [](const Request&, Reply reply) { reply.send(200, R"({"status":"ok"})"); });
    makeController(server.port());
    const auto answer =
        test::await(postVpnApi(*controller, "/api/devices", ordered_json::object(), core()), 20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"status":"ok"})");
    // An answer through the tunnel must leave no diagnosis, which would otherwise be shown for a
    // request that worked.
    EXPECT_FALSE(controller->state().lastBackendFailure);
}

TEST_F(BackendBootstrapTest, EveryRouteFailingLeavesTheDiagnosticLines) {
    if (!QFileInfo::exists(core()))
        GTEST_SKIP() << "devcore is not built";
    test::ScriptedHttpServer server(
        [](const Request&, Reply reply) { reply.send(503, "busy", "text/plain"); });
    makeController(server.port());
    // One relay entry answers the reachability connect.
    QTcpServer relay;
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    config.relay.relays[1].port = relay.serverPort();
    // Built again so that the constructor sees the relay that listens. The scripted engine and
    // account link go with the old controller, so the fixture's pointers to them must not be used
    // after this.
    controller = std::make_unique<VpnController>(*settings, platform, config, clock, timings);

    EXPECT_FALSE(test::await(postVpnApi(*controller, "/api/devices", ordered_json::object(), core()), 20s));
    const QStringList lines = controller->state().lastBackendFailure.value_or("").split('\n');
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    QStringList tunnels = lines.mid(0, 5);
    // The tunnel lines may come in whatever order the attempts ended. Ports 46809 to 46813 have
    // equally many digits, so sorting as text is sorting by number.
    tunnels.sort();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(tunnels[i].toStdString(),
                  QStringLiteral("туннель :%1: HTTP 503").arg(46809 + i).toStdString());

    const QString tcp = lines[5];
    EXPECT_TRUE(tcp.startsWith("TCP до сервера: 443 ")) << tcp.toStdString();
    const QStringList results = tcp.mid(QStringLiteral("TCP до сервера: ").size()).split(", ");
    // Three ports of the server address come first, then the three relay entries in the order of
    // the config.
    ASSERT_EQ(results.size(), 6) << tcp.toStdString();
    // Only the port is checked for these three, because the test does not control what listens on
    // them on this machine.
    EXPECT_TRUE(results[0].startsWith("443 ")) << results[0].toStdString();
    EXPECT_TRUE(results[1].startsWith("2053 ")) << results[1].toStdString();
    EXPECT_TRUE(results[2].startsWith("2096 ")) << results[2].toStdString();
    const QString closed = QStringLiteral("РФ 127.0.0.1:%1 ").arg(config.relay.relays[0].port);
    EXPECT_TRUE(results[3].startsWith(closed)) << results[3].toStdString();
    EXPECT_FALSE(results[3].contains(" ок ")) << results[3].toStdString();
    // Relay 1 is the one that listens, so its result must carry the success word and a time in
    // milliseconds, while relay 0 above must not.
    const QRegularExpression reached(
        QStringLiteral("^РФ 127\\.0\\.0\\.1:%1 ок \\d+мс$").arg(relay.serverPort()));
    EXPECT_TRUE(reached.match(results[4]).hasMatch()) << results[4].toStdString();
}

#ifndef _WIN32
// A listening socket whose accept queue is full: further connects hang until their limit.
class FullBacklog {
public:
    FullBacklog() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port in the address is zero, so bind picks a free one and getsockname reads it back.
        // If one of the calls fails, `port` stays 0 and the test stops on that.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        // Nobody accepts these connections, so they stay in the queue and fill it. The wait is
        // capped because the second one may already hang.
        for (int i = 0; i < 2; ++i) {
            auto* filler = new QTcpSocket;
            filler->connectToHost(QHostAddress::LocalHost, port);
            filler->waitForConnected(300);
            m_fillers.emplace_back(filler);
        }
    }
    ~FullBacklog() { ::close(m_fd); }
    quint16 port = 0;

private:
    int m_fd = -1;
    // Keeps the filling sockets open as long as the listener is in use.
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

TEST(BackendReachability, SilentConnectIsToldAsTimeout) {
    FullBacklog silent;
    ASSERT_NE(silent.port, 0);
    BuildConfig config;
    config.vpnServerAddress = QStringLiteral("127.0.0.1");
    const RelayEntry entry{QStringLiteral("127.0.0.1"), silent.port, {}, {}, {}};
    // At a limit of 1 s each, three silent relays would need 3 s one after another. The bound of
    // 2500 ms below tells that apart from connects made together.
    config.relay.relays = {entry, entry, entry};
    QElapsedTimer elapsed;
    elapsed.start();
    const QString line = test::await(tcpReachabilityLine(config, 1s), 10s);
    const QString relay = QStringLiteral("РФ 127.0.0.1:%1 ").arg(silent.port);
    // Where the system completes connects in spite of the full queue, no timeout can be provoked.
    if (line.contains(relay + "ок"))
        GTEST_SKIP() << "this system accepts beyond the backlog: " << line.toStdString();
    EXPECT_TRUE(line.endsWith(", " + relay + "таймаут, " + relay + "таймаут, " + relay + "таймаут"))
        << line.toStdString();
    // The connects run at once: three silent ones take one limit, not three.
    EXPECT_LT(elapsed.elapsed(), 2500);
}
#endif

} // namespace
