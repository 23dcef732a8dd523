#include "engine/control_api_client.h"

#include "support/await.h"
#include "support/scripted_http_server.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using test::ScriptedHttpServer;

namespace {

Timings fastTimings() {
    Timings t;
    t.controlVersionLimit = 300ms;
    t.controlReadLimit = 300ms;
    t.controlDelayLimit = 400ms;
    t.trafficRetry = 300ms;
    return t;
}

std::shared_ptr<ControlApiClient> clientFor(const ScriptedHttpServer& server, const QString& secret = "s3cret") {
    return std::make_shared<ControlApiClient>(secret, "http://probe.example/generate_204", fastTimings(),
                                              server.port());
}

TEST(ControlApiClientTest, CoreAnswersOnlyWithStatus200AndTheBearerSecret) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Reply reply) {
        if (r.header("Authorization") == "Bearer s3cret")
            reply.send(200, R"({"version":"1.12.0"})");
        else
            reply.send(401, R"({"message":"Unauthorized"})");
    });
    EXPECT_TRUE(test::await(clientFor(server)->isCoreAnswering()));
    EXPECT_FALSE(test::await(clientFor(server, "wrong")->isCoreAnswering()));
    EXPECT_EQ(server.requests.first().target, "/version");

    ScriptedHttpServer silent([](const auto&, auto) {}); // never answers
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(test::await(clientFor(silent)->isCoreAnswering()));
    EXPECT_GE(elapsed.elapsed(), 250);

    const quint16 closedPort = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }();
    auto refused = std::make_shared<ControlApiClient>("s", "http://p/generate_204", fastTimings(), closedPort);
    EXPECT_FALSE(test::await(refused->isCoreAnswering()));
}

TEST(ControlApiClientTest, CurrentMemberReadsNow) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Reply reply) {
        if (r.path() == "/proxies/auto")
            reply.send(200, R"({"type":"URLTest","now":"Reality","all":["Reality"]})");
        else if (r.path() == "/proxies/relay")
            reply.send(200, R"({"type":"Selector","now":5})");
        else if (r.path() == "/proxies/cdn") // a URL-test group before its first check
            reply.send(200, R"({"type":"URLTest","now":"","all":["CDN"]})");
        else
            reply.send(404, R"({"message":"Resource not found"})");
    });
    auto client = clientFor(server);
    EXPECT_EQ(test::await(client->currentMember("auto")), "Reality");
    EXPECT_EQ(test::await(client->currentMember("relay")), std::nullopt);
    EXPECT_EQ(test::await(client->currentMember("cdn")), std::nullopt);
    EXPECT_EQ(test::await(client->currentMember("nope")), std::nullopt);
}

TEST(ControlApiClientTest, DelayPathIsEncodedOnceAndCarriesTheProbe) {
    ScriptedHttpServer server([](const auto&, ScriptedHttpServer::Reply reply) { reply.send(200, R"({"delay":87})"); });
    EXPECT_EQ(test::await(clientFor(server)->measureDelay("Relay-Москва #1/a b")), 87);
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(server.requests[0].target,
              "/proxies/Relay-%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0%20%231%2Fa%20b/delay"
              "?url=http%3A%2F%2Fprobe.example%2Fgenerate_204&timeout=6000");
}

TEST(ControlApiClientTest, DelayTriesTwiceBeforeGivingUp) {
    int calls = 0;
    ScriptedHttpServer server([&](const auto&, ScriptedHttpServer::Reply reply) {
        if (++calls == 2)
            reply.send(200, R"({"delay":150})");
        // the first attempt never gets an answer
    });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(test::await(clientFor(server)->measureDelay("auto")), 150);
    EXPECT_GE(elapsed.elapsed(), 380); // after the first attempt's limit
    EXPECT_EQ(calls, 2);

    int failures = 0;
    ScriptedHttpServer failing([&](const auto&, ScriptedHttpServer::Reply reply) {
        ++failures;
        reply.send(504, R"({"message":"Timeout"})");
    });
    EXPECT_EQ(test::await(clientFor(failing)->measureDelay("auto")), 0);
    EXPECT_EQ(failures, 2);

    ScriptedHttpServer garbage([](const auto&, ScriptedHttpServer::Reply reply) { reply.send(200, "<html>", "text/html"); });
    EXPECT_EQ(test::await(clientFor(garbage)->measureDelay("auto")), 0);
}

// The core deletes an outbound's history when a test of it fails: no history is no delay.
TEST(ControlApiClientTest, LastDelaysTakesTheLastHistoryEntry) {
    struct Case {
        QByteArray body;
        QHash<QString, int> expected;
    };
    const Case cases[] = {
        {R"({"proxies":{"auto":{"history":[{"delay":300},{"delay":120}]},"Reality":{"history":[]},
            "direct":{"type":"Direct"},"TUIC":{"history":[{"time":"t","delay":0}]}}})",
         {{"auto", 120}, {"Reality", 0}, {"direct", 0}, {"TUIC", 0}}},
        {R"({"proxies":{"auto":{"history":[{"delay":120}]},"x":{"history":[{"delay":"fast"}]}}})", {}},
        {R"({"proxies":{"auto":{"history":[{"delay":120}]},"x":7}})", {}},
        {R"({"proxies":[]})", {}},
        {"not json", {}},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server([&](const auto&, ScriptedHttpServer::Reply reply) { reply.send(200, c.body); });
        EXPECT_EQ(test::await(clientFor(server)->lastDelays()), c.expected) << c.body.constData();
    }
}

TEST(ControlApiClientTest, SelectMemberPutsTheMemberName) {
    ScriptedHttpServer server([](const auto&, ScriptedHttpServer::Reply reply) { reply.send(204, {}); });
    test::await(clientFor(server)->selectMember("relay"));
    test::await(clientFor(server)->selectMember("udp-fast", "udp"));
    ASSERT_EQ(server.requests.size(), 2);
    EXPECT_EQ(server.requests[0].method, "PUT");
    EXPECT_EQ(server.requests[0].target, "/proxies/proxy");
    EXPECT_EQ(server.requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(server.requests[0].body.toStdString()), nlohmann::json({{"name", "relay"}}));
    EXPECT_EQ(server.requests[1].target, "/proxies/udp");
    EXPECT_EQ(server.requests[1].header("Authorization"), "Bearer s3cret");
}

// What the core answers to a switch it will not make (experimental/clashapi/proxies.go).
TEST(ControlApiClientTest, SelectMemberFailsWhenTheCoreRefuses) {
    struct Case {
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {400, R"({"message":"Must be a Selector"})"},
        {400, R"({"message":"Selector update error: not found"})"},
        {404, R"({"message":"Resource not found"})"},
        {500, {}},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server(
            [&](const auto&, ScriptedHttpServer::Reply reply) { reply.send(c.status, c.body); });
        auto client = clientFor(server);
        const auto outcome = [](std::shared_ptr<ControlApiClient> api) -> QCoro::Task<QString> {
            try {
                co_await api->selectMember("relay");
            } catch (const SelectRefused& e) {
                co_return QString::fromUtf8(e.what());
            } catch (...) {
                co_return QStringLiteral("<other failure>");
            }
            co_return QStringLiteral("<done>");
        };
        const QString text = test::await(outcome(client));
        EXPECT_TRUE(text.contains(QString::number(c.status))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.body))) << text.toStdString();
    }
}

TEST(ControlApiClientTest, ConnectionsNeedValidUtf8AndAnObject) {
    QByteArray body = R"({"connections":[],"uploadTotal":5,"downloadTotal":9})";
    ScriptedHttpServer server([&](const auto&, ScriptedHttpServer::Reply reply) { reply.send(200, body); });
    const auto connections = test::await(clientFor(server)->fetchConnections());
    ASSERT_TRUE(connections);
    EXPECT_EQ((*connections)["downloadTotal"], 9);
    body = "{\"connections\":\"\xff\"}";
    EXPECT_EQ(test::await(clientFor(server)->fetchConnections()), std::nullopt);
}

TEST(ControlApiClientTest, TrafficStreamResumesAfterItsBodyEndsAndStopsWhenCancelled) {
    QList<qint64> connectedAt;
    QElapsedTimer clock;
    clock.start();
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Reply reply) {
        EXPECT_EQ(r.path(), "/traffic");
        connectedAt << clock.elapsed();
        reply.startStream();
        reply.chunk("{\"up\":1,\"down\":10}\n\n{\"up\":2,");
        reply.chunk("\"down\":20}\n{\"up\":3,\"down\":30}\n");
        reply.end();
    });
    auto client = clientFor(server);
    QList<TrafficSample> samples;
    auto stream = client->trafficSamples([&](TrafficSample s) { samples << s; });
    ASSERT_TRUE(test::runUntil([&] { return connectedAt.size() == 2 && samples.size() == 6; }, 20s));
    EXPECT_EQ(samples[0].up, 1);
    EXPECT_EQ(samples[2].down, 30);
    EXPECT_GE(connectedAt[1] - connectedAt[0], 250); // the pause before a new request

    stream.reset();
    test::runFor(600ms);
    EXPECT_EQ(connectedAt.size(), 2);
}

TEST(ControlApiClientTest, TrafficStreamDropsABadLineAndRetries) {
    int connections = 0;
    ScriptedHttpServer server([&](const auto&, ScriptedHttpServer::Reply reply) {
        ++connections;
        reply.startStream();
        reply.chunk("{\"up\":1,\"down\":1}\n[1,2]\n{\"up\":9,\"down\":9}\n");
        // the body stays open: the client must drop it by itself
    });
    auto client = clientFor(server);
    QList<TrafficSample> samples;
    auto stream = client->trafficSamples([&](TrafficSample s) { samples << s; });
    ASSERT_TRUE(test::runUntil([&] { return connections >= 2; }, 20s));
    for (const TrafficSample& s : samples)
        EXPECT_EQ(s.up, 1); // nothing after the bad line
}

// The controller stops monitoring from inside a sample (a disconnect in an observer): the stream
// that called it is gone when the call returns, with more lines still in its buffer.
TEST(ControlApiClientTest, AListenerMayEndTheStreamFromInsideASample) {
    int connections = 0;
    ScriptedHttpServer server([&](const auto&, ScriptedHttpServer::Reply reply) {
        ++connections;
        reply.startStream();
        reply.chunk("{\"up\":1,\"down\":1}\n{\"up\":2,\"down\":2}\n{\"up\":3,\"down\":3}\n");
        reply.end();
    });
    auto client = clientFor(server);
    QList<TrafficSample> samples;
    std::unique_ptr<StreamSubscription> stream;
    stream = client->trafficSamples([&](TrafficSample s) {
        samples << s;
        stream.reset();
    });
    ASSERT_TRUE(test::runUntil([&] { return !samples.isEmpty(); }, 20s));
    test::runFor(600ms); // past the pause before a new request
    EXPECT_EQ(samples.size(), 1);
    EXPECT_EQ(connections, 1);
}

TEST(ControlApiClientTest, CloseEndsRequestsInFlight) {
    ScriptedHttpServer silent([](const auto&, auto) {});
    Timings slow = fastTimings();
    slow.controlReadLimit = 10s;
    auto client = std::make_shared<ControlApiClient>("s", "http://p/generate_204", slow, silent.port());
    auto pending = client->lastDelays();
    ASSERT_TRUE(test::runUntil([&] { return !silent.requests.isEmpty(); }, 20s));
    client->close();
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(test::await(std::move(pending), 9s).isEmpty());
    EXPECT_LT(elapsed.elapsed(), 5000); // not the 10 s read limit
    EXPECT_FALSE(test::await(client->isCoreAnswering()));
}

} // namespace
