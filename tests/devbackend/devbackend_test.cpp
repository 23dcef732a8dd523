// devbackend run as a program on a state document, spoken to over HTTP like the client does.
#include "support/await.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The tests lean on these entries. Ann has room for two devices and an invite already expired, Bob
// needs a second factor, and Cid has the right password but is not approved. File names such as
// "setup.bin" refer to files that SetUp writes next to this document.
const char* const kState = R"({
  "accounts": [
    {"email": "ann@example.org", "password": "password-1", "status": "active", "limit": 2,
     "owner": true, "subscription": "ann", "lan_seed": "seed-1"},
    {"email": "bob@example.org", "password": "password-2", "second_factor": "email", "code": "424242",
     "subscription": "ann"},
    {"email": "cid@example.org", "password": "password-3", "status": "not_approved"}
  ],
  "invites": {"OLDCODE1": {"account": "ann@example.org", "state": "expired"}},
  "subscriptions": {"ann": {"outbounds": [{"type": "socks", "tag": "A"}]}},
  "xray": {"ann": [{"tag": "cdn"}]},
  "rules": {"direct.json": "direct.json"},
  "update": {"build": 31, "version": "1.0.30", "installer": "setup.bin"},
  "cabinet_account": "ann@example.org",
  "failures": {"/api/broken": {"status": 503, "body": {"error": "down"}}, "/api/quiet": {"silence": true}}
})";

struct Reply {
    int status = 0; // 0: no answer in time
    QByteArray body;
    QByteArray location;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing here.
    json object() const { return json::parse(body.toStdString(), nullptr, false); }
};

// Starts a new devbackend process with its own folder for each test, so accounts, devices and
// invites changed by one test do not reach the next.
class DevBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The files must exist before the process starts, since the state document is named on its
        // command line.
        writeState(kState);
        writeFile("direct.json", R"({"domain_suffix":["ru"]})");
        writeFile("setup.bin", "installer bytes");
        process.start(DEVBACKEND_BINARY, {"--state", dir.filePath("state.json")});
        // The first line of output is the sign that the server is listening. If it does not come,
        // the program's error output goes into the failure message.
        ASSERT_TRUE(test::runUntil([&] { return process.canReadLine(); }, 10s))
            << process.readAllStandardError().data();
        const QByteArray line = process.readLine().trimmed();
        ASSERT_TRUE(line.startsWith("listening http://127.0.0.1:")) << line.data();
        // Skips the ten characters of "listening " and leaves the base address with its port.
        base = QString::fromUtf8(line.mid(10));
    }
    void TearDown() override {
        process.kill();
        // Waits for the process to be gone before its folder is deleted.
        process.waitForFinished(3000);
    }

    // Opening for writing empties an existing file, so a second call replaces the content. The
    // data is flushed when the QFile goes out of scope.
    void writeFile(const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    void writeState(const QByteArray& content) { writeFile("state.json", content); }

    // A null body sends nothing and no content type, while json::object() sends "{}". A path is
    // put behind the base address; a full address, as the server hands out, is used as it is. When
    // the limit passes, the result has status 0.
    Reply request(const QByteArray& method, const QString& url, const json& body = nullptr,
                  const QByteArray& bearer = {}, std::chrono::milliseconds limit = 5s) {
        QNetworkAccessManager client;
        QNetworkRequest req(QUrl(url.startsWith("http") ? url : base + url));
        // Redirects are not followed, so a 302 and its Location header stay visible to the test.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!body.is_null())
            req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!bearer.isEmpty())
            req.setRawHeader("Authorization", "Bearer " + bearer);
        std::unique_ptr<QNetworkReply> reply(client.sendCustomRequest(
            req, method, body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump())));
        if (!test::runUntil([&] { return reply->isFinished(); }, limit)) {
            reply->abort();
            return {};
        }
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
                reply->rawHeader("Location")};
    }
    // Refusals such as "device_limit" or "login_required" come with HTTP 200 and a status field in
    // the body, so the default of 200 fits them too. Another expected code must be passed in.
    json post(const QString& path, const json& body, int expectedStatus = 200) {
        const Reply reply = request("POST", path, body);
        EXPECT_EQ(reply.status, expectedStatus) << path.toStdString() << " " << reply.body.data();
        return reply.object();
    }
    // Works for accounts without a second factor; Bob's first answer holds no token, and the
    // conversion to a string would throw.
    std::string login(const char* email, const char* password) {
        return post("/api/auth/login", {{"email", email}, {"password", password}})["token"]
            .get<std::string>();
    }
    json linkWith(const std::string& token, const char* device) {
        return post("/api/link",
                    {{"token", token}, {"device_id", device}, {"name", "PC"}, {"platform", "windows"}});
    }

    // Members are destroyed in reverse order, so the process object goes before the folder it
    // works in.
    QTemporaryDir dir;
    QProcess process;
    QString base;
};

TEST_F(DevBackendTest, AccountServiceSignsInWithAndWithoutSecondFactorAndRegisters) {
    EXPECT_EQ(post("/api/auth/login", {{"email", "ann@example.org"}, {"password", "nope"}}, 401)["error"],
              "invalid_credentials");
    EXPECT_EQ(post("/api/auth/login", {{"email", "ann@example.org"}}, 400)["error"], "invalid_input");
    // The address matches in any letter case, and the account is reported in the spelling of the
    // state document.
    const std::string token = login("Ann@Example.org", "password-1");
    const Reply me = request("GET", "/api/auth/me", nullptr, QByteArray::fromStdString(token));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.object()["user"]["email"], "ann@example.org");
    const Reply renewed = request("POST", "/api/auth/refresh", nullptr, QByteArray::fromStdString(token));
    EXPECT_EQ(renewed.status, 200);
    EXPECT_TRUE(renewed.object()["token"].is_string());
    EXPECT_EQ(request("GET", "/api/auth/me", nullptr, "unknown").status, 401);
    EXPECT_EQ(request("POST", "/api/auth/refresh").status, 401);

    // The right password alone gives Bob a challenge and no token. The hint keeps only the first
    // letter before the "@".
    const json challenge =
        post("/api/auth/login", {{"email", "bob@example.org"}, {"password", "password-2"}});
    EXPECT_EQ(challenge["status"], "second_factor");
    EXPECT_EQ(challenge["method"], "email");
    EXPECT_EQ(challenge["hint"], "b***@example.org");
    EXPECT_FALSE(challenge.contains("token"));
    EXPECT_EQ(post("/api/auth/login/resend", {{"challenge", challenge["challenge"]}})["status"], "sent");
    // A wrong code does not use up the challenge, since the right one is accepted straight after
    // it.
    EXPECT_EQ(
        post("/api/auth/login/verify", {{"challenge", challenge["challenge"]}, {"code", "1"}}, 400)["error"],
        "invalid_code");
    EXPECT_TRUE(
        post("/api/auth/login/verify", {{"challenge", challenge["challenge"]}, {"code", "424242"}})["token"]
            .is_string());
    // Success does use it up, so the same right code now fails.
    EXPECT_EQ(post("/api/auth/login/verify", {{"challenge", challenge["challenge"]}, {"code", "424242"}},
                   400)["error"],
              "challenge_expired");

    // "short" has 5 characters and is refused, while "long-enough" with 11 is accepted for the
    // same address.
    EXPECT_EQ(post("/api/auth/register", {{"email", "new@example.org"}, {"password", "short"}}, 400)["error"],
              "invalid_input");
    EXPECT_TRUE(
        post("/api/auth/register", {{"email", "new@example.org"}, {"password", "long-enough"}})["token"]
            .is_string());
    EXPECT_EQ(
        post("/api/auth/register", {{"email", "ann@example.org"}, {"password", "long-enough"}}, 409)["error"],
        "email_taken");
}

TEST_F(DevBackendTest, LinkHandsOutTheSubscriptionAndKeepsTheDeviceLimit) {
    const std::string token = login("ann@example.org", "password-1");
    const json linked = linkWith(token, "dev-1");
    EXPECT_EQ(linked["status"], "active");
    EXPECT_EQ(linked["email"], "ann@example.org");
    EXPECT_EQ(linked["owner"], true);
    EXPECT_EQ(linked["lan_seed"], "seed-1");
    const QString subscription = QString::fromStdString(linked["subscription"].get<std::string>());
    EXPECT_TRUE(subscription.startsWith(base));
    // The subscription address is a stem to which the client adds ".json" or ".xray". The second
    // answer is the bare array from the "xray" entry.
    EXPECT_EQ(request("GET", subscription + ".json").object()["outbounds"][0]["tag"], "A");
    EXPECT_EQ(request("GET", subscription + ".xray").object()[0]["tag"], "cdn");

    EXPECT_EQ(linkWith(token, "dev-1")["status"], "active"); // a known device takes no new place
    EXPECT_EQ(linkWith(token, "dev-2")["status"], "active");
    // dev-1 and dev-2 fill Ann's limit of 2, so a third device is refused.
    const json full = linkWith(token, "dev-3");
    EXPECT_EQ(full["status"], "device_limit");
    EXPECT_EQ(full["limit"], 2);

    const json devices = post("/api/devices", {{"token", token}, {"device_id", "dev-2"}});
    EXPECT_EQ(devices["status"], "ok");
    EXPECT_EQ(devices["limit"], 2);
    ASSERT_EQ(devices["devices"].size(), 2u);
    // Devices are listed in the order they were linked, and the one named by device_id is marked
    // as current.
    EXPECT_EQ(devices["devices"][1]["current"], true);
    const json after =
        post("/api/device-remove", {{"token", token}, {"target", "dev-1"}, {"device_id", "dev-2"}});
    ASSERT_EQ(after["devices"].size(), 1u);
    EXPECT_EQ(after["devices"][0]["id"], "dev-2");
    // Unlinking takes away the device but not the token, which still gets an answer, now with an
    // empty list.
    post("/api/unlink", {{"token", token}, {"device_id", "dev-2"}});
    EXPECT_TRUE(post("/api/devices", {{"token", token}, {"device_id", "dev-2"}})["devices"].empty());

    // An unknown token and an account that is not approved are told apart, although Cid could log
    // in and get a token.
    EXPECT_EQ(linkWith("bad-token", "dev-1")["status"], "login_required");
    EXPECT_EQ(linkWith(login("cid@example.org", "password-3"), "dev-9")["status"], "not_approved");
}

TEST_F(DevBackendTest, InvitesBindOneDeviceAndReportTheirProblems) {
    const std::string token = login("ann@example.org", "password-1");
    const json made = post("/api/invite", {{"token", token}});
    ASSERT_EQ(made["status"], "ok");
    const QUrl url(QString::fromStdString(made["url"].get<std::string>()));
    EXPECT_EQ(url.scheme(), "torvex");
    // The code travels in the query of a link with the application's own scheme, not as a separate
    // field.
    const std::string code = QUrlQuery(url).queryItemValue("code").toStdString();
    ASSERT_FALSE(code.empty());

    const auto accept = [&](const std::string& c, const char* device) {
        return post("/api/invite-accept",
                    {{"code", c}, {"device_id", device}, {"name", "Phone"}, {"platform", "windows"}});
    };
    // The first device to accept a code takes it: inv-1 may repeat it, while inv-2 gets
    // "invite_used".
    EXPECT_EQ(accept(code, "inv-1")["status"], "active");
    EXPECT_EQ(accept(code, "inv-1")["status"], "active"); // the same device repeats its code
    EXPECT_EQ(accept(code, "inv-2")["status"], "invite_used");
    // "OLDCODE1" is marked as expired in the state document, while the next code is not known at
    // all, so the two get different answers.
    EXPECT_EQ(accept("OLDCODE1", "inv-3")["status"], "invite_expired");
    EXPECT_EQ(accept("NOSUCHCODE", "inv-3")["status"], "invite_invalid");
    // A device added by invite sees its account's devices without a token.
    EXPECT_EQ(post("/api/devices", {{"token", ""}, {"device_id", "inv-1"}})["devices"].size(), 1u);
    EXPECT_EQ(post("/api/invite", {{"token", login("cid@example.org", "password-3")}})["status"],
              "not_approved");
}

TEST_F(DevBackendTest, CabinetPageSendsTheBrowserBackToTheLoopbackWithAWorkingToken) {
    // Takes the same parameters as the client's sign-in page and comes back to the given port with
    // the state unchanged.
    const Reply page = request("GET", "/vpn/?app=windows&state=abc-_1&port=4567");
    EXPECT_EQ(page.status, 302);
    const QUrl back(QString::fromUtf8(page.location));
    EXPECT_EQ(back.host(), "127.0.0.1");
    EXPECT_EQ(back.port(), 4567);
    EXPECT_EQ(back.path(), "/torvex-login");
    const QUrlQuery query(back);
    EXPECT_EQ(query.queryItemValue("state"), "abc-_1");
    // Percent escapes are undone before the token is used as a bearer value. It has to work for
    // the account named in "cabinet_account".
    const QByteArray token = query.queryItemValue("token", QUrl::FullyDecoded).toUtf8();
    EXPECT_EQ(request("GET", "/api/auth/me", nullptr, token).object()["user"]["email"], "ann@example.org");
    // A port that is not a number gets a 400 and no redirect.
    EXPECT_EQ(request("GET", "/vpn/?app=windows&state=x&port=zero").status, 400);
}

TEST_F(DevBackendTest, FilesManifestFailureSwitchesAndReload) {
    EXPECT_EQ(request("GET", "/rules/direct.json").body, R"({"domain_suffix":["ru"]})");
    // Only names listed under "rules" are served.
    EXPECT_EQ(request("GET", "/rules/other.srs").status, 404);
    const json manifest = request("GET", "/download/torvex-latest.json").object();
    EXPECT_EQ(manifest["build"], 31);
    // The sum is worked out here from the bytes SetUp wrote, so the manifest has to describe the
    // real file.
    EXPECT_EQ(manifest["windows"]["sha256"],
              QCryptographicHash::hash("installer bytes", QCryptographicHash::Sha256).toHex().toStdString());
    // "installer bytes" is 9 + 1 + 5 = 15 bytes long.
    EXPECT_EQ(manifest["windows"]["size"], 15);
    const Reply installer =
        request("GET", QString::fromStdString(manifest["windows"]["url"].get<std::string>()));
    EXPECT_EQ(installer.body, "installer bytes");

    const Reply broken = request("POST", "/api/broken", json::object());
    EXPECT_EQ(broken.status, 503);
    EXPECT_EQ(broken.object()["error"], "down");
    // A silent path does not answer, so the short limit of 400 ms keeps the test quick, and status
    // 0 stands for no reply.
    EXPECT_EQ(request("POST", "/api/quiet", json::object(), {}, 400ms).status, 0);

    // Replaces the state document under the running process, which picks it up on the reload
    // request. The new one has no accounts, so Ann's login that worked before is now refused, and
    // /api/link fails as configured.
    writeState(R"({"accounts": [], "failures": {"/api/link": {"status": 500}}})");
    EXPECT_EQ(request("POST", "/control/reload").status, 200);
    EXPECT_EQ(request("POST", "/api/link", json::object()).status, 500);
    EXPECT_EQ(
        post("/api/auth/login", {{"email", "ann@example.org"}, {"password", "password-1"}}, 401)["error"],
        "invalid_credentials");
}

} // namespace
