/*
 * Tests seeding, loading and refreshing the routing rule files, and the scan for running games,
 * against a fake platform, a manual clock and a scripted HTTP server. The refresh tests seed the
 * shipped files first, so comparing bytes before and after tells a refused download from a written
 * one. The server answers from a table that the tests edit, and its list of requests shows how far
 * a run got. Two outcomes are kept apart: a download that fails its content check is skipped and
 * the run still records its time, while a timeout or an unparsable document ends the run and
 * leaves the old time.
 */
#include "engine/rule_files.h"

#include "common/build_config.h"
#include "engine/bypass_rules.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "support/manual_clock.h"
#include "support/scripted_http_server.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    // Opening for writing creates the file but not its folder. A failed ASSERT_TRUE below ends
    // just this helper; the calling test carries on with the failure recorded.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The filler makes up what the four header bytes leave, so size counts the whole file and must be
// at least 4: 101 gives the header and 97 fill bytes.
QByteArray ruleSetOf(qsizetype size, char fill) {
    return "SRS\x02" + QByteArray(size - 4, fill);
}

QByteArray directListWith(int domains) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < domains; ++i)
        list.push_back("site" + std::to_string(i) + ".ru");
    return QByteArray::fromStdString(ordered_json{{"domains", list}, {"suffixes", {".ru"}}}.dump());
}

class RuleFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        dir = platform.appDataDir();
    }

    QString rules(const QString& name) const { return dir + "/rules/" + name; }

    test::FakePlatform platform;
    // Declared before settings, which is loaded with a pointer to it, so it is destroyed after
    // settings.
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    std::unique_ptr<SettingsStore> settings;
    QString dir;
};

// The second seeding meets three altered files and one missing file. The altered ones keep their
// bytes even where these make no usable rule file, and only the missing one is copied again.
TEST_F(RuleFilesTest, SeedingCopiesTheShippedFilesAndNeverOverwrites) {
    seedRuleFiles(dir);
    for (const QString& name : kRuleSetNames) {
        const QByteArray shipped = readFile(":/assets/rules/" + name + ".srs");
        // readFile() gives empty bytes for a resource that cannot be opened, and two empty results
        // would compare equal in the next check.
        EXPECT_TRUE(shipped.startsWith("SRS\x02")) << name.toStdString();
        EXPECT_EQ(readFile(rules(name + ".srs")), shipped) << name.toStdString();
    }
    EXPECT_EQ(readFile(rules("direct.json")), readFile(":/assets/rules/direct.json"));
    EXPECT_EQ(readFile(dir + "/bypass-rules.json"), readFile(":/assets/bypass-apps.json"));

    writeFile(rules("geoip-ru.srs"), "mine");
    writeFile(rules("direct.json"), "{}");
    writeFile(dir + "/bypass-rules.json", "damaged");
    QFile::remove(rules("geosite-category-ru.srs"));
    seedRuleFiles(dir);
    EXPECT_EQ(readFile(rules("geoip-ru.srs")), "mine");
    EXPECT_EQ(readFile(rules("direct.json")), "{}");
    EXPECT_EQ(readFile(dir + "/bypass-rules.json"), "damaged");
    EXPECT_EQ(readFile(rules("geosite-category-ru.srs")), readFile(":/assets/rules/geosite-category-ru.srs"));
}

TEST_F(RuleFilesTest, ShippedDocumentsAreUsable) {
    seedRuleFiles(dir);
    const std::optional<DirectList> direct = loadDirectList(dir + "/rules");
    ASSERT_TRUE(direct);
    EXPECT_GE(direct->domains.size(), 150);
    EXPECT_TRUE(direct->domains.contains("gosuslugi.ru"));
    EXPECT_TRUE(direct->suffixes.contains(".ru"));

    const ordered_json shipped = ordered_json::parse(readFile(":/assets/bypass-apps.json").toStdString());
    EXPECT_TRUE(shipped["packages"].is_array());
    const BypassRules bypass = BypassRules::fromJson(shipped);
    EXPECT_TRUE(bypass.windowsGameProcesses.contains("cs2.exe"));
    EXPECT_TRUE(bypass.windowsDirectProcesses.contains("steam.exe"));
    // The game processes must be a subset of the direct ones, so adding a game to the shipped
    // document means adding it to both lists.
    for (const QString& game : bypass.windowsGameProcesses)
        EXPECT_TRUE(bypass.windowsDirectProcesses.contains(game)) << game.toStdString();
}

TEST_F(RuleFilesTest, DamagedWorkingCopyFallsBackToTheShippedRules) {
    const ordered_json shipped = ordered_json::parse(readFile(":/assets/bypass-apps.json").toStdString());
    // No content, broken syntax, two kinds of valid JSON that are not an object, and an object
    // whose string holds 0xff, a byte that UTF-8 never uses.
    const QByteArray cases[] = {"", "{not json", "[1, 2]", "\"text\"",
                                "{\"windows_game_processes\": [\"a\xff\"]}"};
    for (const QByteArray& content : cases) {
        writeFile(dir + "/bypass-rules.json", content);
        EXPECT_EQ(loadBypassRules(dir), shipped) << content.toStdString();
    }
    QFile::remove(dir + "/bypass-rules.json");
    EXPECT_EQ(loadBypassRules(dir), shipped);

    // A readable object is taken as it stands and not merged with the shipped one: the result has
    // this one key, without the packages list that a download must have.
    writeFile(dir + "/bypass-rules.json", R"({"windows_game_processes": ["x.exe"]})");
    EXPECT_EQ(loadBypassRules(dir), ordered_json::parse(R"({"windows_game_processes": ["x.exe"]})"));
}

// The provider's side of a refresh: a reply per path, or silence for the paths in `silent`.
class RuleRefreshTest : public RuleFilesTest {
protected:
    // Seeding comes before the first refresh, so that a refused download has an old file to leave
    // in place. The rule files are expected under /rules/ on the host of this address, not below
    // its own path /sub/abc.
    void SetUp() override {
        RuleFilesTest::SetUp();
        seedRuleFiles(dir);
        settings->set(keys::subUrl, QStringLiteral("http://127.0.0.1:%1/sub/abc?token=1").arg(server.port()));
        timings.ruleSetLimit = timings.directListLimit = timings.bypassRulesLimit = 500ms;
        serveGoodFiles();
    }

    // The bodies sit right at the accepted limits: 101 bytes where 100 are refused, and 100
    // domains where 99 are refused. Clearing both tables drops what an earlier case arranged, so a
    // case must arrange its own replies after this call.
    void serveGoodFiles() {
        replies.clear();
        silent.clear();
        for (const QString& name : kRuleSetNames)
            replies["/rules/" + name.toUtf8() + ".srs"] = {200, ruleSetOf(101, 'n')};
        replies["/rules/direct.json"] = {200, directListWith(100)};
        replies["/rules/bypass-apps.json"] = {200,
                                              R"({"windows_game_processes": ["new.exe"], "packages": []})"};
    }

    void refresh() { test::await(updateRuleFiles(dir, *settings, clock, timings)); }

    QList<QByteArray> paths() const {
        QList<QByteArray> out;
        for (const auto& request : server.requests)
            out << request.path();
        return out;
    }

    // The server's handler reads both tables at each request, so a test can change them up to the
    // refresh. They stand before the server and are therefore destroyed after it.
    QMap<QByteArray, std::pair<int, QByteArray>> replies;
    QSet<QByteArray> silent;
    test::ScriptedHttpServer server{
        [this](const test::ScriptedHttpServer::Request& request, test::ScriptedHttpServer::Reply reply) {
            if (silent.contains(request.path()))
                return;
            const auto [status, body] = replies.value(request.path(), {404, "no"});
            reply.send(status, body);
        }};
    Timings timings;
};

TEST_F(RuleRefreshTest, CompleteRunReplacesEveryFileAndRecordsTheTime) {
    refresh();
    EXPECT_EQ(paths(),
              (QList<QByteArray>{"/rules/geosite-category-ru.srs", "/rules/geosite-category-gov-ru.srs",
                                 "/rules/geoip-ru.srs", "/rules/geosite-ru-available-only-inside.srs",
                                 "/rules/direct.json", "/rules/bypass-apps.json"}));
    for (const QString& name : kRuleSetNames)
        EXPECT_EQ(readFile(rules(name + ".srs")), ruleSetOf(101, 'n'));
    EXPECT_EQ(readFile(rules("direct.json")), directListWith(100));
    EXPECT_EQ(loadBypassRules(dir)["windows_game_processes"], ordered_json::array({"new.exe"}));
    EXPECT_EQ(settings->get(keys::rulesUpdated), clock.current);
}

// One download is good and the other five each break one condition, so a file that changes points
// to the check that let it through.
TEST_F(RuleRefreshTest, DownloadsThatFailTheirCheckLeaveTheOldFiles) {
    const QByteArray oldGov = readFile(rules("geosite-category-gov-ru.srs"));
    const QByteArray oldGeoip = readFile(rules("geoip-ru.srs"));
    const QByteArray oldInside = readFile(rules("geosite-ru-available-only-inside.srs"));
    const QByteArray oldDirect = readFile(rules("direct.json"));
    const QByteArray oldBypass = readFile(dir + "/bypass-rules.json");
    replies["/rules/geosite-category-gov-ru.srs"] = {200, ruleSetOf(100, 'x')}; // not longer than 100
    replies["/rules/geoip-ru.srs"] = {500, ruleSetOf(200, 'x')};
    replies["/rules/geosite-ru-available-only-inside.srs"] = {200, QByteArray(200, '<')}; // an error page
    replies["/rules/direct.json"] = {200, directListWith(99)};
    replies["/rules/bypass-apps.json"] = {200, R"({"windows_game_processes": ["new.exe"]})"};

    refresh();
    EXPECT_EQ(readFile(rules("geosite-category-ru.srs")), ruleSetOf(101, 'n'));
    EXPECT_EQ(readFile(rules("geosite-category-gov-ru.srs")), oldGov);
    EXPECT_EQ(readFile(rules("geoip-ru.srs")), oldGeoip);
    EXPECT_EQ(readFile(rules("geosite-ru-available-only-inside.srs")), oldInside);
    EXPECT_EQ(readFile(rules("direct.json")), oldDirect);
    EXPECT_EQ(readFile(dir + "/bypass-rules.json"), oldBypass);
    // Skipped files are no failure: the run still counts as complete.
    EXPECT_EQ(settings->get(keys::rulesUpdated), clock.current);
}

// The oldest supported core reads rule-set versions 1 to 3; a newer one or another magic would stop it.
TEST_F(RuleRefreshTest, RuleSetTheOldestCoreCannotReadIsNotWritten) {
    // The fourth byte is the version. 0xff is there because of signed arithmetic: where char is
    // signed it reads as -1, which a plain comparison with 3 would let through.
    const struct {
        QByteArray header;
        bool written;
    } cases[] = {
        {"SRS\x01", true}, {"SRS\x03", true}, {"SRS\x04", false}, {"SRS\xff", false}, {"SRT\x02", false}};
    for (const auto& c : cases) {
        const QByteArray old = readFile(rules("geoip-ru.srs"));
        const QByteArray body = c.header + QByteArray(200, 'v');
        replies["/rules/geoip-ru.srs"] = {200, body};
        // A finished run records its time and the next is due 72 hours later, so moving on by 73
        // hours keeps the next case from being skipped. Without it, a refused file and one that
        // was not requested would look the same.
        clock.current = clock.current.addSecs(73 * 3600);
        refresh();
        EXPECT_EQ(readFile(rules("geoip-ru.srs")), c.written ? body : old) << c.header.toHex().toStdString();
    }
}

TEST_F(RuleRefreshTest, BypassDocumentTheCoreCouldNotReadIsNotWritten) {
    const QByteArray oldBypass = readFile(dir + "/bypass-rules.json");
    replies["/rules/bypass-apps.json"] = {200, R"({"windows_game_processes": [1], "packages": []})"};
    refresh();
    EXPECT_EQ(readFile(dir + "/bypass-rules.json"), oldBypass);
}

TEST_F(RuleRefreshTest, FailureEndsTheRunAndKeepsTheLastRefreshTime) {
    const QDateTime earlier = clock.current.addDays(-4);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QList<QByteArray> expectedPaths;
    };
    const Case cases[] = {
        {"second rule set times out",
         [this] { silent.insert("/rules/geosite-category-gov-ru.srs"); },
         {"/rules/geosite-category-ru.srs", "/rules/geosite-category-gov-ru.srs"}},
        {"direct list is not JSON",
         [this] {
             replies["/rules/direct.json"] = {200, "{\"domains\": ["};
         },
         {"/rules/geosite-category-ru.srs", "/rules/geosite-category-gov-ru.srs", "/rules/geoip-ru.srs",
          "/rules/geosite-ru-available-only-inside.srs", "/rules/direct.json"}},
        {"bypass document is not UTF-8",
         [this] {
             replies["/rules/bypass-apps.json"] = {200, "{\"packages\": [\"\xC3(\"]}"};
         },
         {"/rules/geosite-category-ru.srs", "/rules/geosite-category-gov-ru.srs", "/rules/geoip-ru.srs",
          "/rules/geosite-ru-available-only-inside.srs", "/rules/direct.json", "/rules/bypass-apps.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding copies just the missing files, so the first rule set is removed to bring back
        // the shipped one. Otherwise the bytes checked at the end could be left over from the case
        // before.
        QFile::remove(rules("geosite-category-ru.srs"));
        seedRuleFiles(dir);
        server.requests.clear();
        serveGoodFiles();
        // Four days are past the 72-hour interval, so the run is due. An unchanged value at the
        // end then proves that the failed run did not record its time.
        settings->set(keys::rulesUpdated, earlier);
        c.arrange();
        refresh();
        EXPECT_EQ(paths(), c.expectedPaths);
        // What came before the failure stays written.
        EXPECT_EQ(readFile(rules("geosite-category-ru.srs")), ruleSetOf(101, 'n'));
        EXPECT_EQ(settings->get(keys::rulesUpdated), earlier);
    }
}

TEST_F(RuleRefreshTest, RunsOnlyOnceTheIntervalHasPassed) {
    // The interval is 259,200 seconds, or 72 hours. One second short of it nothing is requested;
    // at exactly 259,200 the run is due and asks for four rule sets and two documents.
    settings->set(keys::rulesUpdated, clock.current.addSecs(-259'200 + 1));
    refresh();
    EXPECT_TRUE(server.requests.isEmpty());

    settings->set(keys::rulesUpdated, clock.current.addSecs(-259'200));
    refresh();
    EXPECT_EQ(server.requests.size(), 6);
    EXPECT_EQ(settings->get(keys::rulesUpdated), clock.current);
}

TEST_F(RuleRefreshTest, NoSubscriptionAddressMeansNoRequest) {
    settings->remove(keys::subUrl);
    refresh();
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_FALSE(settings->get(keys::rulesUpdated));
}

// A platform whose look at the processes can fail.
class ProcessPlatform : public test::FakePlatform {
public:
    bool fail = false;
    int calls = 0;
    // An empty optional means that the look failed, which differs from an empty list of processes:
    // the first keeps the last answer, the second clears it.
    QCoro::Task<std::optional<QStringList>> runningProcessNames() override {
        ++calls;
        if (fail)
            co_return std::nullopt;
        co_return std::optional<QStringList>(processNames);
    }
};

class GameScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets));
        controller = std::make_unique<VpnController>(*settings, platform, BuildConfig::defaults(), clock);
        controller->addListener([this] { ++notifications; });
    }

    // Puts the games straight into the state and returns the flag that the scan left there. The
    // flag carries over between calls within one test, and NotifiesOnlyOnChange relies on that.
    bool scan(const QStringList& games, const QStringList& running) {
        controller->mutableState().gameProcesses = QSet<QString>(games.begin(), games.end());
        platform.processNames = running;
        test::await(scanGames(*controller));
        return controller->state().gameRunning;
    }

    ProcessPlatform platform;
    test::FakeSecretStore secrets;
    test::ManualClock clock;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<VpnController> controller;
    int notifications = 0;
};

TEST_F(GameScanTest, MatchesImageNamesWhateverTheCase) {
    struct Case {
        QStringList games, running;
        bool expected;
    };
    // Names must match whole, apart from case: cs2.exe.bak and cs2 do not count as cs2.exe.
    const Case cases[] = {
        {{"cs2.exe"}, {"explorer.exe", "CS2.EXE"}, true},
        {{"cs2.exe"}, {"cs2.exe"}, true},
        {{"League of Legends.exe"}, {"league of legends.exe"}, true},
        {{"cs2.exe"}, {"explorer.exe", "cs2.exe.bak", "cs2"}, false},
        {{"cs2.exe"}, {}, false},
    };
    for (const Case& c : cases) {
        // Starting from the opposite value proves that the scan itself set the flag.
        controller->mutableState().gameRunning = !c.expected;
        EXPECT_EQ(scan(c.games, c.running), c.expected) << c.running.join(',').toStdString();
    }
}

TEST_F(GameScanTest, NotifiesOnlyOnChange) {
    EXPECT_TRUE(scan({"dota2.exe"}, {"dota2.exe"}));
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(scan({"dota2.exe"}, {"dota2.exe", "steam.exe"}));
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(scan({"dota2.exe"}, {"steam.exe"}));
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(scan({"dota2.exe"}, {}));
    EXPECT_EQ(notifications, 2);
}

TEST_F(GameScanTest, NoListOrFailedLookChangesNothing) {
    controller->mutableState().gameRunning = true;
    // With no games to look for, the platform is not even asked, and the flag keeps its value.
    EXPECT_TRUE(scan({}, {"explorer.exe"}));
    EXPECT_EQ(platform.calls, 0);

    platform.fail = true;
    EXPECT_TRUE(scan({"cs2.exe"}, {}));
    EXPECT_EQ(platform.calls, 1);
    EXPECT_EQ(notifications, 0);
}

} // namespace
