/*
 * Tests the update path below the user interface: reading the manifest, fetching it, downloading
 * the installer and computing SHA-256. A table drives parseManifest with the running build fixed
 * at 30 and expects an offer, no offer or an exception. The network tests use local servers that
 * answer, stay silent or hang up, and they separate an answer that means no update from a check or
 * download that failed. Digests are compared with known values for whole and split input.
 */
#include "support/await.h"
#include "support/scripted_http_server.h"
#include "update/update_check.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct ManifestCase {
    // Becomes part of the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char* name;
    QByteArray body;
    enum { Offer, Nothing, Fails } outcome;
    // Read only when the outcome is Offer.
    UpdateInfo offer = {};
};

// A fragment without outer braces, so each case can splice it in after its own fields and close
// the object itself.
const QByteArray kWindows =
    R"("windows": {"url": "https://u.example/s.exe", "sha256": "abcdef", "size": 12})";

class ManifestTable : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTable, ReadsTheOfferAsWritten) {
    const ManifestCase& c = GetParam();
    std::optional<UpdateInfo> offer;
    bool threw = false;
    try {
        offer = parseManifest(c.body, 30);
    } catch (const std::exception&) {
        threw = true;
    }
    switch (c.outcome) {
    case ManifestCase::Fails:
        EXPECT_TRUE(threw);
        break;
    case ManifestCase::Nothing:
        EXPECT_FALSE(threw);
        EXPECT_FALSE(offer.has_value());
        break;
    case ManifestCase::Offer:
        // ASSERT leaves the test here, since reading an empty optional below would be undefined
        // behaviour.
        ASSERT_FALSE(threw);
        ASSERT_TRUE(offer.has_value());
        EXPECT_EQ(*offer, c.offer);
        break;
    }
}

const UpdateInfo kOffer31{"1.0.30", 31, "https://u.example/s.exe", "abcdef", 12, false};

// With build 30 running, a manifest for 30 offers nothing and one for 31 does. The last UpdateInfo
// field tells whether min_build is above the running build, so 30 leaves it false and 31 makes it
// true. Without a version the build is used as text, "32", without a size the offer has 0, and an
// upper-case digest comes out in lower case. A missing build or windows means no offer, but a
// wrong type fails, even at build 30, where there would be nothing to offer.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestTable,
    ::testing::Values(
        ManifestCase{"build30", R"({"build": 30, "version": "1.0.29", )" + kWindows + "}",
                     ManifestCase::Nothing},
        ManifestCase{"build31", R"({"build": 31, "version": "1.0.30", )" + kWindows + "}",
                     ManifestCase::Offer, kOffer31},
        ManifestCase{"minBuild30", R"({"build": 31, "version": "1.0.30", "min_build": 30, )" + kWindows + "}",
                     ManifestCase::Offer, kOffer31},
        ManifestCase{"minBuild31", R"({"build": 31, "version": "1.0.30", "min_build": 31, )" + kWindows + "}",
                     ManifestCase::Offer,
                     UpdateInfo{"1.0.30", 31, "https://u.example/s.exe", "abcdef", 12, true}},
        ManifestCase{"upperDigestAndNoVersionNoSize",
                     R"({"build": 32, "windows": {"url": "https://u.example/s.exe", "sha256": "ABCDEF"}})",
                     ManifestCase::Offer,
                     UpdateInfo{"32", 32, "https://u.example/s.exe", "abcdef", 0, false}},
        ManifestCase{"noWindows", R"({"build": 31, "version": "1.0.30"})", ManifestCase::Nothing},
        ManifestCase{"noBuild", "{" + kWindows + "}", ManifestCase::Nothing},
        ManifestCase{"buildAsString", R"({"build": "31", )" + kWindows + "}", ManifestCase::Fails},
        ManifestCase{"buildAsFraction", R"({"build": 31.5, )" + kWindows + "}", ManifestCase::Fails},
        ManifestCase{"windowsAsArray", R"({"build": 31, "windows": []})", ManifestCase::Fails},
        ManifestCase{"windowsWrongOnOldBuild", R"({"build": 30, "windows": "x"})", ManifestCase::Fails},
        ManifestCase{"versionAsNumber", R"({"build": 31, "version": 1, )" + kWindows + "}",
                     ManifestCase::Fails},
        ManifestCase{"minBuildAsString", R"({"build": 31, "min_build": "31", )" + kWindows + "}",
                     ManifestCase::Fails},
        ManifestCase{"sizeAsString",
                     R"({"build": 31, "windows": {"url": "u", "sha256": "ab", "size": "12"}})",
                     ManifestCase::Fails},
        ManifestCase{"urlMissing", R"({"build": 31, "windows": {"sha256": "ab"}})", ManifestCase::Fails},
        ManifestCase{"digestMissing", R"({"build": 31, "windows": {"url": "u"}})", ManifestCase::Fails},
        ManifestCase{"notAnObject", R"([1, 2])", ManifestCase::Fails},
        ManifestCase{"malformedJson", R"({"build": 31,)", ManifestCase::Fails},
        ManifestCase{"notUtf8", "{\"build\": 31, \"version\": \"\xff\xfe\", " + kWindows + "}",
                     ManifestCase::Fails}),
    [](const auto& info) { return std::string(info.param.name); });

// The network side: which answers offer nothing and which fail the check.
TEST(UpdateCheckTest, OnlyA200AnswerIsReadAndASilentServerTimesOut) {
    // The handler captures both by reference, so changing them later changes what the running
    // server does.
    int status = 200;
    bool silent = false;
    test::ScriptedHttpServer server(
        [&](const test::ScriptedHttpServer::Request&, test::ScriptedHttpServer::Reply reply) {
            if (!silent)
                reply.send(status, R"({"build": 31, "version": "1.0.30", )" + kWindows + "}");
        });
    const QString url = QStringLiteral("http://127.0.0.1:%1/download/torvex-latest.json").arg(server.port());
    Timings timings;
    timings.manifestFirstByteLimit = 10s;

    const auto offer = test::await(checkForUpdate(url, 30, timings));
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->build, 31);
    EXPECT_EQ(server.requests.value(0).path(), "/download/torvex-latest.json");

    // The body is still a valid manifest for build 31, so the status alone makes these answers
    // offer nothing.
    for (const int other : {404, 500, 302}) {
        status = other;
        EXPECT_FALSE(test::await(checkForUpdate(url, 30, timings)).has_value()) << other;
    }

    silent = true;
    // Shortened so that the silent server costs half a second, not ten.
    timings.manifestFirstByteLimit = 500ms;
    EXPECT_THROW(test::await(checkForUpdate(url, 30, timings)), std::exception);
    // Nothing listens at the discard port: a transport failure, not "no update".
    EXPECT_THROW(test::await(checkForUpdate(QStringLiteral("http://127.0.0.1:9/m.json"), 30, timings)),
                 std::exception);
}

TEST(UpdateCheckTest, ManifestAddressFollowsTheSiteBase) {
    EXPECT_EQ(manifestUrl(QStringLiteral("https://site.example")),
              QStringLiteral("https://site.example/download/torvex-latest.json"));
    // A slash at the end of the base must not double the one before download.
    EXPECT_EQ(manifestUrl(QStringLiteral("https://site.example/")),
              QStringLiteral("https://site.example/download/torvex-latest.json"));
}

} // namespace

#include "update/update_download.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

// A transfer that breaks off is a failure of its own kind (no retry), and leaves no file.
TEST(UpdateDownloadTest, ABrokenTransferFailsAndLeavesNoFile) {
    // A server that writes part of a fixed-length body and hangs up.
    QTcpServer raw;
    // Port 0 lets the system pick a free port, which serverPort gives back below.
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&raw, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = raw.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            // The header promises 100000 bytes and 5000 follow. disconnectFromHost first sends
            // what is still buffered, so the client gets a valid start of the body before the
            // connection ends early.
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + QByteArray(5000, 'z'));
            socket->disconnectFromHost();
        });
    });
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("torvex-update-31"));
    UpdateInfo offer{"1.0.30",         31, QStringLiteral("http://127.0.0.1:%1/s").arg(raw.serverPort()),
                     QString(64, 'a'), 0,  false};
    QList<double> progress;
    bool serverError = false;
    bool otherError = false;
    try {
        test::await(downloadInstaller(offer, path, std::chrono::seconds(10), std::chrono::seconds(60),
                                      [&](double p) { progress << p; }));
    } catch (const UpdateServerError&) {
        // The more specific type is caught first, because the std::exception handler would take it
        // too if it derives from that.
        serverError = true;
    } catch (const std::exception&) {
        otherError = true;
    }
    EXPECT_FALSE(serverError);
    EXPECT_TRUE(otherError);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(progress.isEmpty()); // it had started
}

} // namespace

#include "update/sha256.h"

// Known digests, fed whole and in uneven pieces (the download feeds whatever the socket gives).
TEST(Sha256Test, MatchesKnownDigests) {
    struct Case {
        QByteArray input;
        QByteArray hex;
    };
    const QByteArray million(1000000, 'a');
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Qt's digest too: a Windows build without OpenSSL beside it always uses that one.
    for (const Sha256::Engine engine : {Sha256::Engine::Fastest, Sha256::Engine::QtOnly}) {
        for (const Case& c : cases) {
            Sha256 whole(engine);
            whole.addData(c.input.constData(), c.input.size());
            // left(8) keeps the failure message short for the million-byte input.
            EXPECT_EQ(whole.hexResult(), c.hex) << c.input.left(8).toStdString();
            Sha256 pieces(engine);
            // Steps grow as 1, 4, 13, 40, 121, so the first pieces end at bytes 1, 5, 18, 58 and
            // 179, and the fifth starts inside one 64-byte SHA-256 block and ends inside another.
            // min trims the last piece: abc goes in as 1 byte and then 2. Empty input skips the
            // loop, so its digest is taken with no data added.
            for (qsizetype at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
                pieces.addData(c.input.constData() + at, std::min(step, c.input.size() - at));
            EXPECT_EQ(pieces.hexResult(), c.hex);
        }
    }
}
