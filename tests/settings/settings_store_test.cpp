/*
 * Checks the settings store against a real settings.json in a temporary directory, with a fake
 * standing in for the credential store. A typical test loads a store, changes values through keys,
 * lets them reach the disk by flushing, polling or destroying the store, then parses the JSON
 * itself or loads a second store on the same directory. The fake outlives the stores it is passed
 * to, so a token in it survives such a restart, and its flags make it absent, refusing or slow.
 * One test kills a separate writer process instead. The last ones cover the device id and the
 * loader that shares one store between openers.
 */
#include "settings/settings_store.h"

#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A file that cannot be opened or parsed gives an empty object, so runUntil conditions can poll
// with this before the first write has happened.
QJsonObject readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

class SettingsTest : public ::testing::Test {
protected:
    // A second call within a test stands for a restart: it builds a new store from the same
    // directory and the same credential store.
    std::unique_ptr<SettingsStore> load() { return test::await(SettingsStore::load(dir.path(), &secrets)); }
    QString file() const { return dir.filePath("settings.json"); }

    // Stores are locals of the test body, so they are destroyed before the fixture's directory and
    // before `secrets`, which they reach through a plain pointer.
    QTemporaryDir dir;
    test::FakeSecretStore secrets;
};

TEST_F(SettingsTest, FreshInstallationReadsTheDefaults) {
    auto s = load();
    EXPECT_TRUE(s->wantConnected());
    EXPECT_TRUE(s->autoConnect());
    EXPECT_FALSE(s->launchAtStartup());
    EXPECT_FALSE(s->autostartConfigured());
    EXPECT_EQ(s->proxyPort(), 2080);
    EXPECT_EQ(s->routeMode(), "smart");
    EXPECT_EQ(s->subUrl(), "");
    EXPECT_FALSE(s->personalSub());
    EXPECT_FALSE(s->ssOwner());
    // get() has no default to fall back on: an unset key comes back empty, while the getters above
    // fill in a value.
    EXPECT_FALSE(s->get(keys::ssToken));
    EXPECT_FALSE(s->get(keys::rulesUpdated));
    EXPECT_FALSE(QFile::exists(file())); // nothing written until something changes
}

TEST_F(SettingsTest, ValuesKeepTheirKindsAcrossARestart) {
    // The 876 ms at the end matter: a time stored in whole seconds would come back as
    // 1765432109000 and fail below.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'765'432'109'876);
    {
        // No flush in this scope: leaving it destroys the store, and the file is read straight
        // afterwards, so destruction itself has to persist what is pending.
        auto s = load();
        s->set(keys::wantConnected, false);
        s->set(keys::proxyPort, 10808);
        s->set(keys::routeMode, QStringLiteral("global"));
        s->set(keys::subUrl, QString());
        s->set(keys::ssTokenAt, when);
        s->set(keys::ssEmail, QStringLiteral("Ivan@Example.ru"));
        // The empty optional has to undo the value set just before it, leaving the key absent
        // rather than empty.
        s->setOrRemove(keys::inviteCode, std::optional<QString>("CODE1"));
        s->setOrRemove(keys::inviteCode, std::optional<QString>());
        // A read right after a write sees the new value before it is persisted.
        EXPECT_EQ(s->proxyPort(), 10808);
        EXPECT_FALSE(s->get(keys::inviteCode));
    }
    const QJsonObject json = readJson(file());
    // The kind is checked, not the value: toBool() gives false for a missing key too, which is the
    // very value stored.
    EXPECT_TRUE(json.value("want_connected").isBool());
    EXPECT_EQ(json.value("proxy_port").toInteger(), 10808);
    EXPECT_EQ(json.value("ss_token_at").toInteger(), 1'765'432'109'876);
    EXPECT_TRUE(json.value("sub_url").isString()); // stored as "", not removed
    EXPECT_FALSE(json.contains("invite_code"));

    auto s = load();
    EXPECT_FALSE(s->wantConnected());
    EXPECT_EQ(s->proxyPort(), 10808);
    EXPECT_EQ(s->routeMode(), "global");
    // Compared through get(), because subUrl() returns "" for an absent key as well. An empty
    // optional does not equal QString(""), so this passes only if the key was stored.
    EXPECT_EQ(s->get(keys::subUrl), QString(""));
    EXPECT_EQ(s->get(keys::ssTokenAt)->toMSecsSinceEpoch(), when.toMSecsSinceEpoch());
    // Equal milliseconds say nothing about the time zone form, so it is checked separately: a
    // loaded time is in local time.
    EXPECT_EQ(s->get(keys::ssTokenAt)->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(s->get(keys::ssEmail), "Ivan@Example.ru");
}

TEST_F(SettingsTest, WritesArePersistedInTheBackgroundForTheOwnerOnly) {
    auto s = load();
    s->set(keys::autostartConfigured, true);
    s->set(keys::launchAtStartup, true);
    // The store is still alive and nothing flushes it, so only its background write can make this
    // true.
    ASSERT_TRUE(test::runUntil([&] { return readJson(file()).value("launch_at_startup").toBool(); }, 20s));
    // Qt reports the current user's rights in the User bits beside the Owner bits, so both pairs
    // are masked out. Mode 0600 leaves nothing, 0644 would leave ReadGroup and ReadOther.
    EXPECT_EQ(QFile(file()).permissions() &
                  ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFileDevice::Permissions());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"settings.json"}); // no temporary left
}

TEST_F(SettingsTest, ValuesOfTheWrongKindInTheFileAreIgnored) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A string for a number and a number for a string each fall back to that key's default.
    // want_connected is valid and differs from its default of true, which shows that one bad value
    // does not discard the others.
    f.write(R"({"proxy_port": "abc", "want_connected": false, "future_key": 7, "sub_url": 5})");
    f.close();
    auto s = load();
    EXPECT_EQ(s->proxyPort(), 2080);
    EXPECT_FALSE(s->wantConnected());
    EXPECT_EQ(s->subUrl(), "");
    // Forces the file to be rewritten. Without a change, future_key would be found simply because
    // the old file was still there.
    s->set(keys::autoConnect, false);
    s->flush();
    EXPECT_EQ(readJson(file()).value("future_key").toInteger(), 7); // unknown keys survive
}

TEST_F(SettingsTest, CorruptFileIsSetAsideNotWiped) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"want_connected\": tr");
    f.close();

    auto s = load();
    EXPECT_TRUE(s->wantConnected());
    const QStringList aside = QDir(dir.path()).entryList({"settings.json.corrupt-*"}, QDir::Files);
    // Must stop the test on failure, since first() below needs a non-empty list.
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "{\"want_connected\": tr");

    // False is not the default, so reading it back shows that a new settings.json was written
    // after the damaged one was moved away.
    s->set(keys::wantConnected, false);
    s->flush();
    EXPECT_FALSE(load()->wantConnected());
}

TEST_F(SettingsTest, KilledWriterLeavesAWholeFileWithTheLastAcknowledgedValueOrTheOneBefore) {
    const QString writer = QCoreApplication::applicationDirPath() + "/settings_writer";
    ASSERT_TRUE(QFile::exists(writer)) << writer.toStdString();
    // `./dev.sh stress` kills it 100 times; the suite a few.
    bool countGiven = false;
    const int given = qEnvironmentVariableIntValue("TORVEX_STRESS_SETTINGS_KILLS", &countGiven);
    // An unset variable, text that is no number, zero and negative values all give 10 rounds.
    const int rounds = countGiven && given > 0 ? given : 10;
    for (int round = 0; round < rounds; ++round) {
        QProcess child;
        child.start(writer, {dir.path()});
        ASSERT_TRUE(child.waitForStarted());
        // Killed after a varying number of writes, so the kill lands at every stage of a write.
        const qint64 killAfter = QRandomGenerator::global()->bounded(1, 120);
        // Acknowledged numbers start at 0, so -1 means none seen yet and stays below any
        // killAfter.
        qint64 lastAck = -1;
        QByteArray output;
        // Output arrives in arbitrary pieces. An unfinished line stays in `output` until its
        // newline comes: "ack 41\nack 4" sets lastAck to 41 and keeps "ack 4" for the next call.
        const auto readAcks = [&] {
            output += child.readAllStandardOutput();
            while (output.contains('\n')) {
                const int end = output.indexOf('\n');
                const QByteArray line = output.left(end);
                output.remove(0, end + 1);
                if (line.startsWith("ack "))
                    lastAck = line.mid(4).toLongLong();
            }
        };
        // killAfter is 1 to 119, as the upper bound is exclusive. Waiting for at least "ack 1"
        // also guarantees a file to inspect, because the writer prints it only after its flush of
        // 0 has returned.
        ASSERT_TRUE(test::runUntil(
            [&] {
                readAcks();
                return lastAck >= killAfter;
            },
            30s));
        child.kill();
        child.waitForFinished();
        // Picks up acknowledgements still in the pipe when the process died. Without this, lastAck
        // could be too low and a correct file would seem to be ahead of it.
        readAcks();

        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
        ASSERT_TRUE(doc.isObject()) << "round " << round << ": " << error.errorString().toStdString();
        // A missing or non-numeric port gives -1, which cannot match: lastAck is at least 1 here,
        // so the lowest accepted value is 0.
        const qint64 stored = doc.object().value("proxy_port").toInteger(-1);
        // The writer acknowledges before it flushes. Killed after "ack 57", it leaves 57 if that
        // write was completed and 56 if it was not.
        EXPECT_TRUE(stored == lastAck || stored == lastAck - 1)
            << "round " << round << ": stored " << stored << ", last acknowledged " << lastAck;
        // Both keys are set for the same number in each pass, so the file must not mix passes: a
        // stored port of 57 needs the address with /57/ in it.
        EXPECT_TRUE(doc.object().value("sub_url").toString().startsWith(
            QStringLiteral("https://sub.example/%1/").arg(stored)));
    }
}

// ---- the account token ----

TEST_F(SettingsTest, TokenLivesInTheCredentialStoreNotInTheFile) {
    {
        auto s = load();
        s->set(keys::ssToken, QStringLiteral("secret-token"));
        s->set(keys::ssEmail, QStringLiteral("a@b.c"));
        // The token goes to the credential store asynchronously, so the event loop gets a moment
        // to complete that write.
        test::runFor(10ms);
        s->flush();
        EXPECT_FALSE(s->tokenInFile());
    }
    EXPECT_EQ(secrets.entries.value("ss_token"), "secret-token");
    EXPECT_FALSE(readJson(file()).contains("ss_token"));
    // The file holds no token at this point, so this one can only come from the credential store.
    EXPECT_EQ(load()->get(keys::ssToken), "secret-token");

    auto s = load();
    s->remove(keys::ssToken);
    test::runFor(10ms);
    EXPECT_FALSE(secrets.entries.contains("ss_token"));
    EXPECT_FALSE(load()->get(keys::ssToken));
}

// The four changes follow each other without a return to the event loop. Whatever the store does
// with the ones in between, neither "two" nor the removal may take effect after "three".
TEST_F(SettingsTest, QuickTokenChangesEndWithTheLastValueStored) {
    auto s = load();
    s->set(keys::ssToken, QStringLiteral("one"));
    s->set(keys::ssToken, QStringLiteral("two"));
    s->remove(keys::ssToken);
    s->set(keys::ssToken, QStringLiteral("three"));
    test::runFor(20ms);
    EXPECT_EQ(secrets.entries.value("ss_token"), "three");
}

TEST_F(SettingsTest, WithoutACredentialStoreTheTokenFallsBackToTheFile) {
    secrets.available = false;
    {
        auto s = load();
        s->set(keys::ssToken, QStringLiteral("tok"));
        EXPECT_TRUE(s->tokenInFile());
    }
    EXPECT_EQ(readJson(file()).value("ss_token").toString(), "tok");
    EXPECT_EQ(load()->get(keys::ssToken), "tok");
}

TEST_F(SettingsTest, RefusedTokenWriteFallsBackToTheFile) {
    // Here the credential store is present but rejects the write. That is known only after the
    // attempt, so the test polls for the fallback, whereas with an absent store tokenInFile() is
    // already true right after set().
    secrets.refuseWrites = true;
    auto s = load();
    s->set(keys::ssToken, QStringLiteral("tok"));
    ASSERT_TRUE(test::runUntil([&] { return readJson(file()).value("ss_token").toString() == "tok"; }, 20s));
    EXPECT_TRUE(s->tokenInFile());
}

TEST_F(SettingsTest, TokenFoundInTheFileMovesToTheCredentialStore) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"ss_token": "from-file", "ss_email": "x@y.z"})");
    f.close();
    auto s = load();
    EXPECT_EQ(s->get(keys::ssToken), "from-file");
    // The token is in the credential store as soon as load() completes, but the file drops its
    // copy in a later background write, hence the polling below.
    EXPECT_EQ(secrets.entries.value("ss_token"), "from-file");
    ASSERT_TRUE(test::runUntil([&] { return !readJson(file()).contains("ss_token"); }, 20s));
    EXPECT_EQ(readJson(file()).value("ss_email").toString(), "x@y.z");
}

// The newest token wins: one the credential store refused (kept in the file) beats the older
// copy still in the store, and one whose store write was still under way at exit is not lost.
TEST_F(SettingsTest, NewestTokenWinsAfterARefusedOrUnfinishedStoreWrite) {
    secrets.entries.insert("ss_token", "old");
    {
        secrets.refuseWrites = true;
        auto s = load();
        ASSERT_EQ(s->get(keys::ssToken), "old");
        s->set(keys::ssToken, QStringLiteral("newer"));
        // The refusal arrives asynchronously. When this scope ends, the file holds "newer" while
        // the credential store still has "old", which is the conflict the next load has to settle.
        ASSERT_TRUE(test::runUntil([&] { return s->tokenInFile(); }, 20s));
    }
    secrets.refuseWrites = false;
    {
        auto s = load();
        EXPECT_EQ(s->get(keys::ssToken), "newer");
        EXPECT_EQ(secrets.entries.value("ss_token"), "newer");
        // The file must be free of the token first, so that finding "newest" there later can only
        // be the work of finishTokenWrite().
        ASSERT_TRUE(test::runUntil([&] { return !readJson(file()).contains("ss_token"); }, 20s));

        // Exit right after a sign-in, while the store is still busy with the write.
        secrets.holdWrites = true;
        s->set(keys::ssToken, QStringLiteral("newest"));
        // With writes held, the 200 ms run out and the token has to be in the file when the call
        // returns: the check below neither flushes nor polls.
        test::await(s->finishTokenWrite(200ms));
        EXPECT_EQ(readJson(file()).value("ss_token").toString(), "newest");
    }
    secrets.holdWrites = false;
    test::runFor(50ms); // the abandoned write ends
    EXPECT_EQ(load()->get(keys::ssToken), "newest");
}

// A credential store that does not answer at start-up but does later gives its token back.
TEST_F(SettingsTest, TokenOfAStoreThatAnswersLateIsRecovered) {
    secrets.entries.insert("ss_token", "kept");
    secrets.available = false;
    auto s = load();
    EXPECT_FALSE(s->get(keys::ssToken));
    bool recovered = false;
    // Installed while the credential store is still unavailable, so the recovery cannot happen
    // before there is a handler to hear of it.
    s->setTokenRecoveredHandler([&] { recovered = true; });
    secrets.available = true;
    // The test calls nothing on the store here: it has to ask the credential store again by
    // itself.
    ASSERT_TRUE(test::runUntil([&] { return recovered; }, 10s));
    EXPECT_EQ(s->get(keys::ssToken), "kept");
    EXPECT_FALSE(s->tokenInFile());
}

// ---- device identity ----

TEST(DeviceIdentity, DerivationMatchesAnIndependentlyComputedVector) {
    // sha256("torvex:" + guid), computed outside this code base.
    EXPECT_EQ(SettingsStore::deriveDeviceId("4c4c4544-0042-3510-8051-b4c04f4b4e31"),
              "98e80996-cf98-fe90-2a7a-f8654c3bcffd");
    // Surrounding white space is trimmed before hashing, so the trailing newline of an identity
    // read from a file does not change the id. The length is judged after trimming: the 7
    // characters below are too few, 8 are enough, and blanks alone count as none.
    EXPECT_EQ(SettingsStore::deriveDeviceId(" \t12345678\r\n"), "8ef7d0d4-886b-aa00-0f79-22a47161a37c");
    EXPECT_EQ(SettingsStore::deriveDeviceId("1234567"), std::nullopt);
    EXPECT_EQ(SettingsStore::deriveDeviceId("   "), std::nullopt);
}

TEST(DeviceIdentity, RandomIdentityHasTheCutFormAndDiffers) {
    // Groups of 8-4-4-4-12 lowercase hex digits, with no demand for the version digit of a
    // standard UUID: the derived vector above has fe90 as its third group.
    static const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    const QString a = SettingsStore::randomDeviceId();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, SettingsStore::randomDeviceId());
}

TEST_F(SettingsTest, EnsureDeviceIdUsesTheMachineIdentityOnlyWhenLongEnough) {
    static const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    struct Case {
        std::optional<QString> guid;
        bool derived;
    };
    // The cases sit on both sides of the limit of 8 characters. The padded one is ten characters
    // long but must give the same id as the bare one.
    const Case cases[] = {
        {std::nullopt, false}, {"1234567", false}, {"12345678", true}, {" 12345678 ", true}};
    for (const Case& c : cases) {
        // A new directory for each case: an id stored by the case before would be kept and hide
        // the result of this one.
        QTemporaryDir fresh;
        test::FakePlatform platform;
        platform.machineGuidValue = c.guid;
        auto s = test::await(SettingsStore::load(fresh.path(), &secrets));
        test::await(s->ensureDeviceId(platform));
        // A missing id becomes "", which fails the pattern instead of reading an empty optional.
        const QString id = s->get(keys::deviceId).value_or("");
        EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        if (c.derived)
            EXPECT_EQ(id, "8ef7d0d4-886b-aa00-0f79-22a47161a37c");
        else
            EXPECT_NE(id, "8ef7d0d4-886b-aa00-0f79-22a47161a37c");
    }
}

TEST_F(SettingsTest, StoredDeviceIdIsNeverReplaced) {
    test::FakePlatform platform;
    // Long enough to derive an id from, so ensureDeviceId() has a candidate at hand and must still
    // leave the stored one alone.
    platform.machineGuidValue = "12345678";
    auto s = load();
    s->set(keys::deviceId, QStringLiteral("00000000-1111-2222-3333-444444444444"));
    test::await(s->ensureDeviceId(platform));
    EXPECT_EQ(s->deviceId(), "00000000-1111-2222-3333-444444444444");

    s->remove(keys::deviceId);
    // This getter also writes. Whoever calls it before ensureDeviceId() fixes a random id for
    // good, even on a machine with a usable identity, as the last check shows.
    const QString created = s->deviceId(); // absent: a random one is created and kept
    EXPECT_EQ(s->deviceId(), created);
    test::await(s->ensureDeviceId(platform));
    EXPECT_EQ(s->deviceId(), created);
}

// ---- opening once ----

TEST(SettingsLoaderTest, ConcurrentOpenersShareOneLoadAndAFailedLoadIsRetried) {
    QTemporaryDir root;
    const QString directory = root.filePath("TORVEX");
    {
        // A plain file at this path makes creating the directory fail even for root, which missing
        // permissions would not. The inner scope closes it again.
        QFile blocker(directory); // a file where the directory should be
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    test::FakeSecretStore secrets;
    SettingsLoader loader(directory, &secrets);
    // The failure must not stick to the loader: the same object succeeds below once the obstacle
    // is gone.
    EXPECT_THROW(test::await(loader.open()), std::exception);

    ASSERT_TRUE(QFile::remove(directory));
    // Both are requested before either is awaited, so the second opener comes while no store has
    // been handed out yet.
    auto first = loader.open();
    auto second = loader.open();
    SettingsStore* a = test::await(std::move(first));
    SettingsStore* b = test::await(std::move(second));
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // An open after the load has finished returns the same store too, not a fresh one.
    EXPECT_EQ(test::await(loader.open()), a);
}

} // namespace
