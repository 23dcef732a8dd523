// What the real program leaves on disk: its data folders hold the servers' keys, the control
// secret and the subscription, so no other user of the computer may read any of it.
#include "program_fixture.h"

#include <QDirIterator>
#include <QJsonArray>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

constexpr quint16 kControlApiPort = 19190;

unsigned modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode) : 0u;
}

// "path: mode" for every folder and file below `root` (and `root` itself) that is not this
// user's alone: folders 0700, files 0600, anything else (the instance socket) without rights for
// others.
QStringList openToOthers(const QString& root, QStringList* seen) {
    QStringList wrong;
    const auto check = [&](const QString& path) {
        const unsigned mode = modeOf(path);
        const unsigned rights = mode & 07777;
        const bool ok = S_ISDIR(mode) ? rights == 0700 : S_ISREG(mode) ? rights == 0600 : (rights & 077) == 0;
        if (!ok)
            wrong << QStringLiteral("%1: %2").arg(path).arg(rights, 4, 8, QLatin1Char('0'));
    };
    check(root);
    QDirIterator entries(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        *seen << QDir(root).relativeFilePath(path);
        check(path);
    }
    return wrong;
}

TEST(ProgramFilesTest, AfterAConnectByInviteEveryFolderAndFileIsThisUsersOnly) {
    test::ProgramHome home;
    test::Backend backend(home);
    ASSERT_FALSE(backend.base().isEmpty()) << "devbackend did not start";
    home.useBackend(backend.base());

    // An older build (or a hand) left the data folder, a subfolder and a secret open to everyone.
    const QString data = home.appDataDir();
    ASSERT_TRUE(QDir().mkpath(data + "/rules"));
    {
        QFile old(data + "/config.json");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("{}");
    }
    for (const auto& [path, mode] :
         {std::pair{data, 0755}, {data + "/rules", 0775}, {data + "/config.json", 0644}})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

    test::Program program = test::startProgram(home, {"torvex://invite?code=DEMO-INVITE-1"});
    // Connected: the core runs and the program holds its traffic stream beside other requests.
    const bool connected = test::runUntil(
        [&] {
            return home.corePids().size() == 1 && test::connectionsTo(program.pid(), kControlApiPort) >= 2;
        },
        120s);
    ASSERT_TRUE(connected) << "the program did not connect";
    // The core has written its log by now; the settings reach the disk shortly after each change.
    ASSERT_TRUE(test::runUntil([&] { return home.settings().value("sub_url").toString().size() > 0; }, 20s));

    QStringList seen;
    const QStringList wrong = openToOthers(data, &seen) + openToOthers(home.stateDir(), &seen);
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join('\n').toStdString();
    for (const char* written :
         {"settings.json", "config.json", "clash.secret", "subscription.json", "core/core.log",
          "rules/direct.json", "bootstrap/config.json", "instance.lock"})
        EXPECT_TRUE(seen.contains(QString::fromLatin1(written))) << written << " not written; seen:\n"
                                                                 << seen.join('\n').toStdString();

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0);
}

// A subscription with outbounds sing-box refuses to start with (a repeated tag, one of the program's
// own, "wireguard", a detour to it): the program leaves them out and connects on the stand-in that
// refuses them as the real core does.
TEST(ProgramFilesTest, ASubscriptionWithOutboundsTheCoreRefusesStillConnects) {
    test::ProgramHome home;
    test::Backend backend(home, [](QJsonObject& state) {
        QJsonObject subscriptions = state["subscriptions"].toObject();
        QJsonObject demo = subscriptions["demo"].toObject();
        QJsonArray outbounds = demo["outbounds"].toArray();
        const QJsonObject first = outbounds[0].toObject();
        QJsonObject repeated = first;
        repeated["server_port"] = 9;
        QJsonObject own = first;
        own["tag"] = "auto";
        outbounds.append(repeated);
        outbounds.append(own);
        outbounds.append(QJsonObject{{"type", "wireguard"}, {"tag", "WG"}, {"private_key", "x"}});
        QJsonObject viaWg = first;
        viaWg["tag"] = "Via-WG";
        viaWg["detour"] = "WG";
        outbounds.append(viaWg);
        demo["outbounds"] = outbounds;
        subscriptions["demo"] = demo;
        state["subscriptions"] = subscriptions;
    });
    ASSERT_FALSE(backend.base().isEmpty()) << "devbackend did not start";
    home.useBackend(backend.base());

    test::Program program = test::startProgram(home, {"torvex://invite?code=DEMO-INVITE-1"});
    const bool connected = test::runUntil(
        [&] {
            return home.corePids().size() == 1 && test::connectionsTo(program.pid(), kControlApiPort) >= 2;
        },
        120s);
    ASSERT_TRUE(connected) << "the program did not connect";

    QFile config(home.appDataDir() + "/config.json");
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    QStringList tags;
    for (const QJsonValue& outbound :
         QJsonDocument::fromJson(config.readAll()).object()["outbounds"].toArray())
        tags << outbound.toObject()["tag"].toString();
    EXPECT_EQ(tags.count("Демо Франкфурт"), 1) << tags.join(", ").toStdString();
    EXPECT_EQ(tags.count("auto"), 1);
    EXPECT_FALSE(tags.contains("WG"));
    EXPECT_FALSE(tags.contains("Via-WG"));

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0);
}

} // namespace
