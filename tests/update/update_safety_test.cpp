// What keeps an update from being turned against the user: where the installer comes from, where
// it is kept until it runs, and a download that never ends.
#include "update/update_check.h"
#include "update_fixture.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <sys/stat.h>

using namespace update_test;

namespace {

unsigned modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0u;
}

TEST(UpdateAddressTest, HttpsWhereTheBuildsOwnSiteIsHttpsPlainHttpOnlyOnLoopback) {
    const QString https = QStringLiteral("https://torvex.velmora.example");
    struct Case {
        const char* address;
        const char* buildSite;
        bool allowed;
    };
    const Case cases[] = {
        {"https://cdn.example.org/torvex-setup.exe", "https://torvex.velmora.example", true},
        {"HTTPS://cdn.example.org/torvex-setup.exe", "https://torvex.velmora.example", true},
        {"http://cdn.example.org/torvex-setup.exe", "https://torvex.velmora.example", false},
        {"http://203.0.113.9:8080/torvex-setup.exe", "https://torvex.velmora.example", false},
        {"http://0.0.0.0:8080/torvex-setup.exe", "https://torvex.velmora.example", false},
        {"http://127.0.0.1:8080/torvex-setup.exe", "https://torvex.velmora.example", true},
        {"http://127.3.4.5/torvex-setup.exe", "https://torvex.velmora.example", true},
        {"http://[::1]:8080/torvex-setup.exe", "https://torvex.velmora.example", true},
        {"http://localhost:8080/torvex-setup.exe", "https://torvex.velmora.example", true},
        {"ftp://cdn.example.org/torvex-setup.exe", "https://torvex.velmora.example", false},
        {"file:///tmp/torvex-setup.exe", "https://torvex.velmora.example", false},
        {"torvex-setup.exe", "https://torvex.velmora.example", false},
        // A deployment whose own site is plain http has nothing to keep.
        {"http://cdn.example.org/torvex-setup.exe", "http://updates.example.org", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updateAddressAllowed(QString::fromLatin1(c.address), QString::fromLatin1(c.buildSite)),
                  c.allowed)
            << c.address << " on a build of " << c.buildSite;
    EXPECT_TRUE(updateAddressAllowed(manifestUrl(https), https));
}

// The installer is offered over plain http to an address that is not this machine's loopback (yet
// reaches devbackend here: a connection to 0.0.0.0 lands on the local host).
TEST_F(UpdateServiceTest, AnHttpInstallerOnAnHttpsBuildIsNeitherOfferedNorDownloaded) {
    ASSERT_TRUE(BuildConfig::defaults().updateSiteBase.startsWith(QLatin1String("https://")));
    const QString insecure =
        QStringLiteral("http://0.0.0.0:%1/download/torvex-setup.exe").arg(QUrl(backend.base()).port());
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(installerBytes, QCryptographicHash::Sha256).toHex());
    const json manifest{{"build", 31},
                        {"windows", {{"url", insecure.toStdString()}, {"sha256", digest.toStdString()}}}};
    backend.setState(updateState({{"manifest_raw", manifest.dump()}}));

    test::await(service->runUpdateCheck(false), 20s);
    EXPECT_FALSE(state().updateInfo.has_value());
    test::await(service->runUpdateCheck(true), 20s);
    EXPECT_FALSE(state().updateInfo.has_value());
    EXPECT_EQ(state().updateMessage, QStringLiteral("Не удалось проверить обновления"));

    // An offer that got in some other way is not downloaded either.
    state().updateInfo = UpdateInfo{QStringLiteral("1.0.30"), 31, insecure, digest, 0, false};
    test::await(service->installUpdate(), 20s);
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 0);
    EXPECT_EQ(state().updateMessage,
              QStringLiteral("Адрес обновления не защищён (нужен https): ") + insecure);
    EXPECT_FALSE(state().updateProgress.has_value());
}

TEST_F(UpdateServiceTest, TheInstallerIsKeptInThisUsersOwnUpdatesFolder) {
    UpdateService::Options options;
    options.runningExecutable = QStringLiteral("/opt/torvex/torvex");
    options.startDetached = [this](const QString& program, const QStringList& arguments) {
        started << (QStringList{program} + arguments);
        return true;
    };
    auto own = std::make_unique<UpdateService>(*controller, options);
    UpdateService* update = own.get();
    controller->setUpdateJobs(std::move(own));
    test::await(update->runUpdateCheck(true));
    ASSERT_TRUE(state().updateInfo.has_value());
    test::await(update->installUpdate(), 20s);

    const QString folder = QDir(platform.appDataDir()).filePath(QStringLiteral("updates"));
    ASSERT_EQ(started.size(), 1) << state().updateMessage.value_or("").toStdString();
    EXPECT_EQ(started[0].value(0), QDir(folder).filePath(QStringLiteral("torvex-update-31")));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(started[0].value(0)), 0700u);
    EXPECT_EQ(modeOf(update->pendingFilePath()), 0600u);
}

// The file is started by its path after the core has stopped: what runs is checked once more.
TEST_F(UpdateServiceTest, AnInstallerChangedBeforeItsStartIsNotStarted) {
    offer();
    state().status = VpnStatus::Connected;
    int swaps = 0;
    engine->onStopCore = [&] {
        if (swaps++ > 0)
            return;
        QFile file(installerPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("#!/bin/sh\necho someone else's program\n");
    };
    test::await(service->installUpdate(), 20s);
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(state().updateMessage,
              QStringLiteral("Файл обновления повреждён при загрузке — попробуйте ещё раз"));
    EXPECT_FALSE(QFile::exists(installerPath()));
    EXPECT_FALSE(QFile::exists(service->pendingFilePath()));
    EXPECT_TRUE(test::runUntil([&] { return engine->startCalls == 1 && !state().busy; }, 10s))
        << "the stopped core was not started again";

    // The next try fetches it afresh and hands over.
    test::await(service->installUpdate(), 20s);
    ASSERT_EQ(started.size(), 1) << state().updateMessage.value_or("").toStdString();
    EXPECT_EQ(installerAtStart, installerBytes);
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 2);
}

// An installer site that sends the headers and a first piece, then nothing, on its first request;
// later requests get the whole installer.
class StallingSite {
public:
    explicit StallingSite(QByteArray body) : m_body(std::move(body)) {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                socket->readAll();
                const bool stall = requests++ == 0;
                const QByteArray head =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_body.size()) +
                    "\r\nConnection: close\r\n\r\n";
                socket->write(head + (stall ? m_body.left(1000) : m_body));
                if (!stall)
                    socket->disconnectFromHost();
            });
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/setup").arg(m_server.serverPort()); }
    int requests = 0;

private:
    QByteArray m_body;
    QTcpServer m_server;
};

class UpdateStallTest : public UpdateServiceTest {
protected:
    UpdateStallTest() { timings.installerStallLimit = std::chrono::milliseconds(1500); }
    // The manifest offers `build` from the stalling site.
    void offerFrom(const StallingSite& site, int build = 31) {
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(installerBytes, QCryptographicHash::Sha256).toHex());
        const json manifest{
            {"build", build},
            {"version", "1.0.30"},
            {"windows", {{"url", site.url().toStdString()}, {"sha256", digest.toStdString()}}}};
        backend.setState(updateState({{"manifest_raw", manifest.dump()}}));
    }
};

TEST_F(UpdateStallTest, ADownloadThatGoesQuietFailsAsANetworkFailureAndTheNextInstallWorks) {
    StallingSite site(installerBytes);
    offerFrom(site);
    offer();
    test::await(service->installUpdate(), 20s);
    EXPECT_EQ(state().updateMessage, site.url() + QStringLiteral(": timed out"));
    EXPECT_FALSE(state().updateProgress.has_value()); // both buttons usable again
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(site.requests, 1); // a network failure gets no second chance
    EXPECT_FALSE(QFile::exists(installerPath()));

    test::await(service->installUpdate(), 20s);
    ASSERT_EQ(started.size(), 1) << state().updateMessage.value_or("").toStdString();
    EXPECT_EQ(installerAtStart, installerBytes);
}

// The hourly check runs beside a download that takes its time: the banner and the settings page
// go on showing the offer being installed.
TEST_F(UpdateStallTest, ACheckWhileTheInstallerDownloadsLeavesItsOfferAlone) {
    StallingSite site(installerBytes);
    offerFrom(site);
    offer();
    const UpdateInfo installing = *state().updateInfo;
    auto install = service->installUpdate();
    ASSERT_TRUE(test::runUntil([&] { return site.requests == 1; }, 10s));

    backend.setState(updateState({{"build", 30}})); // the site offers nothing any more
    test::await(service->runUpdateCheck(false));
    ASSERT_TRUE(state().updateInfo.has_value());
    EXPECT_EQ(state().updateInfo->url, installing.url);
    EXPECT_TRUE(state().updateProgress.has_value());

    backend.setState(updateState({{"build", 32}, {"version", "1.0.31"}})); // ... or another build
    test::await(service->runUpdateCheck(true));
    EXPECT_EQ(state().updateInfo->build, 31);
    EXPECT_FALSE(state().updateMessage.has_value());

    test::await(std::move(install), 20s);
    EXPECT_FALSE(state().updateProgress.has_value());
    EXPECT_TRUE(state().updateMessage.has_value());
}

} // namespace
