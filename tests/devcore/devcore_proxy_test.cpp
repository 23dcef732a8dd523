// Traffic through the mixed inbounds of a running devcore, and what the control API counts of it.
#include "devcore_fixture.h"

namespace {

using namespace devcore_test;

// Runs one core with five mixed inbounds for each test. Two of them loop back into the same core:
// "via-socks" goes out through "to-auth" to the inbound "auth", and "via-http" through "to-in" to
// the inbound "in". This tests the socks and http outbounds without a second proxy.
class DevcoreProxy : public ::testing::Test {
protected:
    void SetUp() override {
        // Ports, API client and document have to change together on each attempt, or the tests
        // would talk to ports of a start that failed.
        auto makeConfig = [&] {
            // A new Ports runs its member initializers again and so picks five new numbers.
            ports = Ports{};
            apiPort = freePort();
            api = Api{apiPort, QString()};
            return makeDocument();
        };
        // A fatal failure in SetUp keeps the test body from running against a core that is not
        // there.
        ASSERT_TRUE(core.startRetrying(makeConfig)) << core.standardError().toStdString();
    }

    ordered_json makeDocument() const {
        auto mixed = [](const char* tag, quint16 port) {
            return ordered_json{
                {"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
        };
        ordered_json withUsers = mixed("auth", ports.auth);
        // Basic credentials are split at the first colon, so "u:p w:1" must give user "u" and
        // password "p w:1". The space and the colon are there to test this.
        withUsers["users"] = {{{"username", "u"}, {"password", "p w:1"}}};
        // The rules match on inbound tags, so a tag has to be the same in both places. A request
        // to "via-socks" matches the first rule and arrives at "auth"; no rule names "auth", so
        // "final" sends it on directly.
        return ordered_json{
            {"inbounds",
             {mixed("in", ports.open), withUsers, mixed("via-socks", ports.viaSocks),
              mixed("via-http", ports.viaHttp), mixed("blocked", ports.blocked)}},
            {"outbounds",
             {{{"type", "direct"}, {"tag", "direct"}},
              {{"type", "block"}, {"tag", "block"}},
              {{"type", "socks"},
               {"tag", "to-auth"},
               {"server", "127.0.0.1"},
               {"server_port", ports.auth},
               {"version", "5"},
               {"username", "u"},
               {"password", "p w:1"}},
              {{"type", "http"}, {"tag", "to-in"}, {"server", "127.0.0.1"}, {"server_port", ports.open}}}},
            {"route",
             {{"rules",
               {{{"inbound", {"via-socks"}}, {"outbound", "to-auth"}},
                {{"inbound", {"via-http"}}, {"outbound", "to-in"}},
                {{"inbound", {"blocked"}}, {"outbound", "block"}}}},
              {"final", "direct"}}},
            {"experimental",
             {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}}}}}};
    }

    struct Ports {
        quint16 open = freePort(), auth = freePort(), viaSocks = freePort(), viaHttp = freePort(),
                blocked = freePort();
    } ports;
    quint16 apiPort = 0;
    Devcore core;
    // Port 0 holds until makeConfig in SetUp puts in a client for the chosen port.
    Api api{0, QString()};
    // 307,200 bytes. The tests compare against the same 300 * 1024, so the sizes must change
    // together.
    WebServer web{QByteArray(300 * 1024, 'b')};
};

TEST_F(DevcoreProxy, CarriesHttpAndSocksRequests) {
    struct Case {
        const char* name;
        QNetworkProxy proxy;
        bool passes;
    };
    // Built after SetUp, since the ports are final only once the core has started.
    const Case cases[] = {
        {"plain HTTP", httpProxy(ports.open), true},
        {"SOCKS5", socksProxy(ports.open), true},
        {"SOCKS5 with user", socksProxy(ports.auth, "u", "p w:1"), true},
        {"SOCKS5 wrong password", socksProxy(ports.auth, "u", "nope"), false},
        {"SOCKS5 without user", socksProxy(ports.auth), false},
        {"HTTP with user", QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", ports.auth, "u", "p w:1"),
         true},
        {"HTTP without user", httpProxy(ports.auth), false},
        {"through a socks outbound with user", httpProxy(ports.viaSocks), true},
        {"through an http outbound", socksProxy(ports.viaHttp), true},
        {"block outbound", httpProxy(ports.blocked), false},
    };
    int served = 0;
    for (const Case& c : cases) {
        // Each call makes its own network manager, so a connection or login from one case cannot
        // help the next one pass.
        const HttpResult result = httpRequest("GET", QUrl(web.url()), {}, {}, c.proxy);
        if (c.passes) {
            EXPECT_EQ(result.status, 200) << c.name;
            EXPECT_EQ(result.body.size(), 300 * 1024) << c.name;
            ++served;
        } else {
            // How a refusal shows depends on the proxy protocol: an HTTP error status, or 0 when
            // no HTTP reply came. So the check is just that it is not 200.
            EXPECT_NE(result.status, 200) << c.name;
        }
    }
    // Six of the ten cases pass, so six requests are expected; a higher count would mean that a
    // refused one still got through.
    EXPECT_EQ(web.requests(), served);
    // The plain-HTTP request reached the server in origin form, without the proxy's own headers.
    EXPECT_TRUE(web.seen().contains("GET /page?x=1 HTTP/1.1\r\n"));
    // The server's record covers all cases, including those that sent credentials to a proxy on
    // the way.
    EXPECT_FALSE(web.seen().contains("Proxy-Authorization"));
}

TEST_F(DevcoreProxy, AnswersTheHttpProxyChallenges) {
    // Without credentials: 407 with a Basic challenge; a refused route: 403, not a dead connection.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, ports.auth);
    ASSERT_TRUE(socket.waitForConnected(3000));
    // Written by hand on a plain socket, so that no client library answers the challenge before
    // the test sees it.
    socket.write("CONNECT 127.0.0.1:" + QByteArray::number(web.port()) + " HTTP/1.1\r\n\r\n");
    QByteArray reply;
    test::runUntil([&] {
        reply += socket.readAll();
        return reply.contains("\r\n\r\n");
    });
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 407")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("Proxy-Authenticate: Basic")) << reply.toStdString();

    Tunnel blocked;
    // open() is false for every answer but 200; the status line it leaves behind shows which
    // refusal it was.
    EXPECT_FALSE(blocked.open(ports.blocked, QStringLiteral("127.0.0.1:%1").arg(web.port())));
    EXPECT_TRUE(blocked.status.startsWith("HTTP/1.1 403")) << blocked.status.toStdString();
}

TEST_F(DevcoreProxy, CountsTrafficPerSecondAndInTotal) {
    QNetworkAccessManager manager;
    QNetworkRequest streamRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/traffic").arg(apiPort)));
    // This reply goes on for as long as the core sends samples, so httpRequest, which waits for
    // the end, would not do here.
    std::unique_ptr<QNetworkReply> stream(manager.get(streamRequest));
    QByteArray lines;
    QObject::connect(stream.get(), &QNetworkReply::readyRead, [&] { lines += stream->readAll(); });
    // The first sample shows that the stream is running before there is traffic to count.
    ASSERT_TRUE(test::runUntil([&] { return lines.contains('\n'); }, 20s)); // one line a second, idle or not

    Tunnel tunnel;
    ASSERT_TRUE(tunnel.open(ports.open, QStringLiteral("127.0.0.1:%1").arg(web.port())));
    // 27 bytes: 16 for the request line, 9 for the Host line and 2 for the blank line. The upload
    // counts below must come to exactly this, without the CONNECT head.
    const QByteArray request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    tunnel.socket->write(request);
    QByteArray page;
    ASSERT_TRUE(test::runUntil([&] {
        page += tunnel.socket->readAll();
        return page.size() >= 300 * 1024;
    }));

    // Sum the per-second samples until the page has shown up in them.
    qint64 up = 0, down = 0;
    // Offset just past the last sample parsed. If a newline is at 20, the next search starts at
    // 21, and an unfinished line waits for its rest.
    qsizetype consumed = 0;
    // The result is not checked here, because the comparisons after it fail with the actual
    // numbers if the page never shows up.
    test::runUntil(
        [&] {
            qsizetype end;
            while ((end = lines.indexOf('\n', consumed)) >= 0) {
                const json sample = json::parse(lines.mid(consumed, end - consumed).toStdString());
                EXPECT_TRUE(sample["up"].is_number_integer() && sample["down"].is_number_integer());
                up += sample["up"].get<qint64>();
                down += sample["down"].get<qint64>();
                consumed = end + 1;
            }
            return down >= page.size();
        },
        20s);
    EXPECT_EQ(up, request.size());
    // The tunnel carries raw bytes, so the count takes in the web server's response head as well
    // as the body.
    EXPECT_EQ(down, page.size());

    const json connections = api.call("GET", "/connections").parsed();
    // The totals run from the start of the core, and the fixture starts a new one for each test,
    // so they hold this one tunnel.
    EXPECT_EQ(connections["uploadTotal"], request.size());
    EXPECT_EQ(connections["downloadTotal"], page.size());
    // The web server closed its side, so the tunnel is gone from the list.
    ASSERT_TRUE(tunnel.closedByPeer(20s));
    EXPECT_TRUE(
        test::runUntil([&] { return api.call("GET", "/connections").parsed()["connections"].empty(); }, 20s));
}

TEST_F(DevcoreProxy, ListsOpenConnections) {
    Tunnel tunnel;
    // A name instead of an address, so that the test can check that the host is listed as the
    // client gave it.
    ASSERT_TRUE(tunnel.open(ports.viaSocks, QStringLiteral("localhost:%1").arg(web.port())));
    // The tunnel through the socks outbound shows up twice: at "via-socks" and again at "auth".
    json list;
    // The two entries need not appear at the same moment, so the list is fetched again until both
    // are there.
    ASSERT_TRUE(test::runUntil(
        [&] {
            list = api.call("GET", "/connections").parsed()["connections"];
            return list.size() == 2;
        },
        3s));
    // Without this flag the loop would pass even if no entry came from "via-socks".
    bool sawOuter = false;
    for (const json& connection : list) {
        // Holds for both entries, since the second hop is asked for the same target as the first.
        EXPECT_EQ(connection["metadata"]["destinationPort"], std::to_string(web.port()));
        EXPECT_TRUE(connection["id"].is_string());
        if (connection["metadata"]["type"] == "mixed/via-socks") {
            sawOuter = true;
            EXPECT_EQ(connection["metadata"]["host"], "localhost");
            EXPECT_EQ(connection["chains"], json({"to-auth"}));
        }
    }
    EXPECT_TRUE(sawOuter);
    // No request was sent through the tunnel, so the web server has no cause to close it, and the
    // close seen below comes from this call.
    EXPECT_EQ(api.call("DELETE", "/connections").status, 204);
    EXPECT_TRUE(tunnel.closedByPeer(20s));
}

} // namespace
