/*
 * Exercises the update service from check to hand-over and the report after the next start. Each
 * test shapes the server's answer, awaits the service's coroutines and then compares the published
 * state, the server's request counts, the files on disk and what the start callback recorded. The
 * running build is 30, version 1.0.29, so the default offer of build 31 counts as newer and build
 * 30 does not. Tests with several steps or a table of cases keep one controller and one server
 * throughout, so earlier state has to be cleared or allowed for.
 */
#include "ui/app_root.h"
#include "ui/components/themed_button.h"
#include "ui/main/update_banner.h"
#include "ui/settings/update_block.h"
#include "update_fixture.h"

#include <QCryptographicHash>
#include <QFileInfo>

using namespace update_test;

namespace {

// The steps build on each other: each check meets the offer and message that the one before left
// behind.
TEST_F(UpdateServiceTest, InteractiveCheckPublishesTheOfferOrItsTexts) {
    test::await(service->runUpdateCheck(true));
    ASSERT_TRUE(state().updateInfo.has_value());
    EXPECT_EQ(state().updateInfo->build, 31);
    EXPECT_EQ(state().updateInfo->version, QStringLiteral("1.0.30"));
    // The state document names no size, yet the offer carries the byte length of setup.bin.
    EXPECT_EQ(state().updateInfo->size, installerBytes.size());
    EXPECT_FALSE(state().updateMessage.has_value());
    EXPECT_TRUE(started.isEmpty()); // the button only checks

    // Build 30 is the running one, so the offer is withdrawn. The text names the running version
    // 1.0.29, although the manifest still says 1.0.30.
    backend.setState(updateState({{"build", 30}}));
    test::await(service->runUpdateCheck(true));
    EXPECT_FALSE(state().updateInfo.has_value());
    EXPECT_EQ(state().updateMessage, QStringLiteral("У вас последняя версия 1.0.29"));

    // A failed check keeps what was known and says so.
    backend.setState(updateState(json::object()));
    // Brings the offer back first, so that the broken manifest after it has something to lose.
    test::await(service->runUpdateCheck(true));
    backend.setState(updateState({{"manifest_raw", "{\"build\": 31,"}}));
    test::await(service->runUpdateCheck(true));
    EXPECT_TRUE(state().updateInfo.has_value());
    EXPECT_EQ(state().updateMessage, QStringLiteral("Не удалось проверить обновления"));

    // Another status than 200 is "no update", not a failure.
    backend.setState(json{{"update", updateState(json::object())["update"]},
                          {"failures", {{"/download/torvex-latest.json", {{"status", 404}}}}}});
    // Unlike the unreadable manifest above, a 404 clears the offer that was still standing.
    test::await(service->runUpdateCheck(true));
    EXPECT_FALSE(state().updateInfo.has_value());
    EXPECT_EQ(state().updateMessage, QStringLiteral("У вас последняя версия 1.0.29"));
}

// Where the system's package manager updates the program (the Linux package), nothing is offered
// or downloaded: the periodic checks stay silent and the settings button only names the new version.
TEST_F(UpdateServiceTest, WhereThePackageManagerUpdatesTheCheckOnlyNamesTheNewVersion) {
    // Replaces the service before the widgets are built and the first check runs.
    makeService(std::nullopt, false);
    AppRoot root(*controller);
    root.resize(420, 760);
    root.show();
    UpdateBlock block(*controller);
    block.show();

    test::await(service->runUpdateCheck(false));
    // The silent check doesn't even fetch the manifest, so the missing offer is not just a hidden
    // one.
    EXPECT_EQ(backend.requests("/download/torvex-latest.json"), 0);
    EXPECT_FALSE(state().updateInfo.has_value());
    EXPECT_FALSE(state().updateMessage.has_value());

    block.button()->click();
    // The click returns before its check has finished, hence the wait for the message.
    ASSERT_TRUE(test::runUntil([&] { return state().updateMessage.has_value(); }, 10s));
    EXPECT_FALSE(state().updateInfo.has_value());
    EXPECT_EQ(state().updateMessage,
              QStringLiteral("Доступна версия 1.0.30 — скачайте новый пакет с 127.0.0.1"));
    // With no offer published, the button keeps its checking label instead of turning into an
    // install button.
    EXPECT_EQ(block.button()->text(), QStringLiteral("ПРОВЕРИТЬ ОБНОВЛЕНИЯ"));
    EXPECT_EQ(block.lines(), QStringList{*state().updateMessage});
    auto* banner = root.findChild<UpdateBanner*>(QStringLiteral("updateBanner"));
    ASSERT_TRUE(banner);
    // isVisibleTo looks at the hidden flags up to the root, so the answer doesn't depend on the
    // window really being on screen.
    EXPECT_FALSE(banner->isVisibleTo(&root));

    // A forced offer changes nothing here, and an install request finds nothing to install.
    backend.setState(updateState({{"min_build", 31}}));
    test::await(service->runUpdateCheck(false));
    test::await(service->installUpdate());
    EXPECT_FALSE(state().updateInfo.has_value());
    // This one request belongs to the click. Neither periodic check added another, even with
    // min_build above the running build, and the count outlives the reload of the state.
    EXPECT_EQ(backend.requests("/download/torvex-latest.json"), 1);
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 0);
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(exits, 0);

    backend.setState(updateState({{"build", 30}}));
    block.button()->click();
    // Waits for the exact text, because the message of the first click may still be set and would
    // satisfy a mere has_value.
    ASSERT_TRUE(test::runUntil(
        [&] { return state().updateMessage == QStringLiteral("У вас последняя версия 1.0.29"); }, 10s));
    EXPECT_EQ(block.lines(), QStringList{QStringLiteral("У вас последняя версия 1.0.29")});
}

// Awaiting the periodic check also covers the install it may begin, so `started` can be read right
// after it.
TEST_F(UpdateServiceTest, PeriodicCheckInstallsOnlyWhenAllowed) {
    struct Case {
        const char* name;
        bool gameRunning;
        int minBuild;
        // Compared with the offered build 31: a failure of 31 holds the automatic install back, a
        // failure of 29 does not.
        std::optional<int> failedBuild;
        bool installs;
    };
    const Case cases[] = {
        {"quiet", false, 0, std::nullopt, true},
        {"during a game", true, 0, std::nullopt, false},
        {"forced during a game", true, 31, std::nullopt, true},
        {"build that failed before", false, 0, 31, false},
        {"another build failed before", false, 0, 29, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so a start or an offer left from the previous case would
        // falsify the next.
        started.clear();
        state().updateInfo.reset();
        state().gameRunning = c.gameRunning;
        state().failedUpdateBuild = c.failedBuild;
        backend.setState(updateState({{"min_build", c.minBuild}}));
        test::await(service->runUpdateCheck(false));
        // The offer is published in every case; a running game or an earlier failure stops just
        // the install.
        ASSERT_TRUE(state().updateInfo.has_value());
        // min_build 31 lies above the running build 30 and forces the update, which then installs
        // even during a game; min_build 0 forces nothing.
        EXPECT_EQ(state().updateInfo->forced, c.minBuild == 31);
        EXPECT_EQ(started.size(), c.installs ? 1 : 0);
        EXPECT_FALSE(state().updateProgress.has_value());
    }

    // A failing periodic check changes nothing (a game keeps the known offer from installing).
    state().gameRunning = true;
    // A marker text: an interactive check would have replaced it with its failure message. The
    // offer checked below is the one left by the last case.
    state().updateMessage = QStringLiteral("старое");
    backend.setState(updateState({{"manifest_raw", "not json"}}));
    test::await(service->runUpdateCheck(false));
    EXPECT_TRUE(state().updateInfo.has_value());
    EXPECT_EQ(state().updateMessage, QStringLiteral("старое"));
}

TEST_F(UpdateServiceTest, InstallDownloadsVerifiesHandsOverAndExits) {
    offer();
    state().status = VpnStatus::Connected;
    // The scripted engine doesn't follow the status set by hand, so its core is marked as running
    // separately. Without this the stop before the hand-over could not be seen.
    engine->coreRunning = true;
    notifications = 0;
    // Drops what the check recorded, so that the first entry belongs to the install.
    progressSeen.clear();
    test::await(service->installUpdate(), 20s);

    ASSERT_EQ(started.size(), 1);
    // Without a launcher the file to replace is the running executable. The installer gets this
    // one argument and nothing else.
    EXPECT_EQ(started[0], (QStringList{installerPath(), QStringLiteral("--replace=/opt/torvex/torvex")}));
    EXPECT_EQ(installerAtStart, installerBytes);
    EXPECT_FALSE(engineRunningAtStart); // the core was stopped first
    EXPECT_EQ(exits, 1);
    // The owner needs the execute bit to start the file; other users may neither read nor write
    // it.
    EXPECT_TRUE(QFileInfo(installerPath()).permissions() & QFileDevice::ExeOwner);
    EXPECT_FALSE(QFileInfo(installerPath()).permissions() &
                 (QFileDevice::ReadOther | QFileDevice::WriteOther));

    // Uses the copy read inside the start callback, which proves that the file was complete before
    // the installer began.
    const json pending = json::parse(pendingAtStart.toStdString(), nullptr, false);
    ASSERT_TRUE(pending.is_object()) << pendingAtStart.data();
    // Objects dump with sorted keys, so the order in which the service wrote them doesn't matter,
    // while a missing, extra or differently typed value does.
    EXPECT_EQ(pending.dump(),
              json({{"fromBuild", 30},
                    {"toBuild", 31},
                    {"toVersion", "1.0.30"},
                    {"log", QDir(platform.localDataDir()).filePath("update.log").toStdString()}})
                  .dump());

    // 0 first, a rising fraction up to 1 while downloading, none at the end.
    ASSERT_GE(progressSeen.size(), 3);
    EXPECT_EQ(progressSeen.first(), std::optional<double>(0.0));
    EXPECT_EQ(progressSeen.last(), std::nullopt);
    double previous = 0;
    // Leaves out the first entry and the closing nullopt: with five entries it visits 1, 2 and 3.
    // Equal neighbours are allowed, since a notification may come without progress, and `previous`
    // ends as the last fraction, which must be 1.
    for (qsizetype i = 1; i + 1 < progressSeen.size(); ++i) {
        ASSERT_TRUE(progressSeen[i].has_value());
        EXPECT_GE(*progressSeen[i], previous);
        previous = *progressSeen[i];
    }
    EXPECT_DOUBLE_EQ(previous, 1.0);
    EXPECT_FALSE(state().updateMessage.has_value());
}

TEST_F(UpdateServiceTest, TargetIsTheLauncherWhenOneWasGiven) {
    // Comes before offer(), because the check and the install must run on the same service. The
    // path has a space and still arrives as one unquoted argument.
    makeService(QStringLiteral("/home/u/TORVEX Launcher"));
    offer();
    test::await(service->installUpdate(), 20s);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0].value(1), QStringLiteral("--replace=/home/u/TORVEX Launcher"));
}

// A bad download or an error status makes the service fetch the manifest and the installer once
// more; a second failure is final and its text is shown.
TEST_F(UpdateServiceTest, ServerFailuresGetOneRetryWithAFreshManifest) {
    struct Case {
        const char* name;
        json update;
        json failures;
        bool installs;
        QString message;
    };
    const QString corrupted = QStringLiteral("Файл обновления повреждён при загрузке — попробуйте ещё раз");
    const Case cases[] = {
        {"corrupted every time", {{"corrupt", -1}}, json::object(), false, corrupted},
        {"corrupted once", {{"corrupt", 1}}, json::object(), true, {}},
        {"wrong digest in the manifest",
         {{"sha256", std::string(64, 'a')}},
         json::object(),
         false,
         corrupted},
        {"upper-case digest", {{"sha256_upper", true}}, json::object(), true, {}},
        {"installer missing",
         json::object(),
         {{"/download/torvex-setup.exe", {{"status", 404}}}},
         false,
         QStringLiteral("Сервер обновлений ответил 404")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        exits = 0;
        state().updateMessage.reset();
        json full = updateState(c.update);
        // "failures" stands beside "update" in the state document, not inside it, so updateState
        // can't add it.
        full["failures"] = c.failures;
        backend.setState(full);
        // The server counts through the whole table, so each case is measured as a difference.
        const int manifestsBefore = backend.requests("/download/torvex-latest.json");
        const int downloadsBefore = backend.requests("/download/torvex-setup.exe");
        offer();
        test::await(service->installUpdate(), 20s);

        EXPECT_EQ(started.size(), c.installs ? 1 : 0);
        EXPECT_EQ(state().updateMessage.value_or(QString()), c.message);
        EXPECT_FALSE(state().updateProgress.has_value());
        // offer() costs one manifest and a smooth install one download: "upper-case digest" gives
        // 1 and 1. A retry adds one of each, so "corrupted once" gives 2 and 2, as does every case
        // that fails in the end.
        const bool retried = c.installs ? c.update.contains("corrupt") : true;
        EXPECT_EQ(backend.requests("/download/torvex-latest.json") - manifestsBefore, retried ? 2 : 1);
        EXPECT_EQ(backend.requests("/download/torvex-setup.exe") - downloadsBefore, retried ? 2 : 1);
        if (!c.installs) {
            EXPECT_FALSE(QFile::exists(installerPath())) << "a bad download stays on disk";
            EXPECT_FALSE(QFile::exists(service->pendingFilePath()));
            EXPECT_EQ(exits, 0);
        }
        // A successful case leaves its installer and pending file behind; the next failing case
        // would take them for its own.
        QFile::remove(installerPath());
        QFile::remove(service->pendingFilePath());
    }
}

TEST_F(UpdateServiceTest, NoRetryWhenTheManifestNoLongerOffersAnything) {
    backend.setState(updateState({{"corrupt", -1}}));
    offer();
    // The second look finds nothing newer: the first failure is what the user sees.
    int downloadsSeen = 0;
    // Changes the server's answer as soon as the install shows progress, when the offer is already
    // taken. setState waits in a nested event loop, so the counter goes up first to keep further
    // notifications from entering again.
    const auto watch = controller->addListener([&] {
        if (state().updateProgress && downloadsSeen == 0) {
            ++downloadsSeen;
            backend.setState(updateState({{"corrupt", -1}, {"build", 30}}));
        }
    });
    test::await(service->installUpdate(), 20s);
    // The listener holds references to locals of this test and must go before they do.
    controller->removeListener(watch);
    EXPECT_EQ(state().updateMessage,
              QStringLiteral("Файл обновления повреждён при загрузке — попробуйте ещё раз"));
    // The retry ended at the manifest, so the installer was not requested a second time.
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 1);
    EXPECT_TRUE(started.isEmpty());
}

// A fraction needs a total, taken from the response length or else the manifest's size. With
// neither, progress stays at 0 until it is cleared.
TEST_F(UpdateServiceTest, WithoutLengthOrSizeTheProgressStaysAtZero) {
    backend.setState(updateState({{"no_length", true}, {"size", 0}}));
    offer();
    progressSeen.clear();
    test::await(service->installUpdate(), 20s);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(installerAtStart, installerBytes);
    ASSERT_GE(progressSeen.size(), 2);
    for (qsizetype i = 0; i + 1 < progressSeen.size(); ++i)
        EXPECT_EQ(progressSeen[i], std::optional<double>(0.0));

    // Without a length the manifest's size is the total.
    backend.setState(updateState({{"no_length", true}}));
    offer();
    progressSeen.clear();
    test::await(service->installUpdate(), 20s);
    ASSERT_GE(progressSeen.size(), 3);
    // The last entry is the closing nullopt, so the one before it is the final fraction: 307225 of
    // 307225 bytes gives 1.
    EXPECT_EQ(progressSeen[progressSeen.size() - 2], std::optional<double>(1.0));
}

TEST_F(UpdateServiceTest, NeverWritesThroughAFileOrLinkPlantedUnderTheInstallerName) {
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    // The link sits at the very path the service will use. Opening that path for writing would
    // follow it and overwrite the victim.
    ASSERT_TRUE(QFile::link(victim, installerPath()));
    offer();
    test::await(service->installUpdate(), 20s);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(installerAtStart, installerBytes);
    // The link itself was replaced by a real file, and the victim below keeps its content.
    EXPECT_FALSE(QFileInfo(installerPath()).isSymLink());
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep me"));
}

// The start callback reports failure after the core was stopped, so the service has to undo the
// hand-over: no exit, no pending file, tunnel started again.
TEST_F(UpdateServiceTest, AnInstallerThatDoesNotStartIsReportedAndTheTunnelComesBack) {
    startSucceeds = false;
    state().status = VpnStatus::Connected;
    offer();
    test::await(service->installUpdate(), 20s);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(state().updateMessage, QStringLiteral("Не удалось запустить установщик обновления"));
    // A pending file left here would make the next start report a failed update and hold build 31
    // back from automatic installs.
    EXPECT_FALSE(QFile::exists(service->pendingFilePath()));
    // The restart goes on after installUpdate has returned, so it is waited for.
    EXPECT_TRUE(test::runUntil([&] { return engine->startCalls == 1 && !state().busy; }, 10s))
        << "the stopped core was not started again";
}

TEST_F(UpdateServiceTest, SecondInstallWhileOneRunsDoesNothing) {
    offer();
    auto first = service->installUpdate();
    // Progress is set before the first call gives up control, with no event loop run in between.
    // That is what the second call can see.
    ASSERT_EQ(state().updateProgress, std::optional<double>(0.0));
    test::await(service->installUpdate());
    test::await(std::move(first), 20s);
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 1);
}

// The file's toBuild is judged against the running build 30: 30 has taken effect, 31 and 32 have
// not and are remembered as failed. Without toVersion the text falls back to the build number.
TEST_F(UpdateServiceTest, PreviousUpdateIsReportedOnceAndTheFileRemoved) {
    struct Case {
        const char* name;
        QByteArray file;
        std::optional<QString> notice;
        bool error;
        std::optional<int> failedBuild;
    };
    const QString host = QUrl(backend.base()).host();
    const Case cases[] = {
        {"took effect", R"({"fromBuild": 29, "toBuild": 30, "toVersion": "1.0.29"})",
         QStringLiteral("TORVEX обновлён до версии 1.0.29"), false, std::nullopt},
        {"did not take effect", R"({"fromBuild": 30, "toBuild": 31, "toVersion": "1.0.30", "log": "x"})",
         QStringLiteral(
             "Обновление до 1.0.30 не установилось. Нажмите «Обновить» ещё раз или скачайте TORVEX "
             "заново с ") +
             host + QStringLiteral(" — настройки и вход сохранятся."),
         true, 31},
        {"no version", R"({"toBuild": 32})",
         QStringLiteral(
             "Обновление до 32 не установилось. Нажмите «Обновить» ещё раз или скачайте TORVEX заново с ") +
             host + QStringLiteral(" — настройки и вход сохранятся."),
         true, 32},
        {"corrupt", R"({"toBuild": 31,)", std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().noticeText.reset();
        state().noticeIsError = false;
        state().failedUpdateBuild.reset();
        // No update has run in this test, so the folder may not exist yet.
        QDir().mkpath(platform.localDataDir());
        QFile file(service->pendingFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.file);
        // The service reads the file by its path, so buffered bytes must be on disk first.
        file.close();
        test::await(service->reportPreviousUpdate());
        EXPECT_EQ(state().noticeText, c.notice);
        EXPECT_EQ(state().noticeIsError, c.error);
        EXPECT_EQ(state().failedUpdateBuild, c.failedBuild);
        EXPECT_FALSE(QFile::exists(service->pendingFilePath()));
    }
    // No file: nothing at all.
    notifications = 0;
    // The last case's file is already gone, so this second call must not even notify.
    test::await(service->reportPreviousUpdate());
    EXPECT_EQ(notifications, 0);
}

} // namespace

namespace {

// Joins the two halves: the report remembers build 31 as failed, and the periodic check then obeys
// that mark.
TEST_F(UpdateServiceTest, AfterAFailedUpdateThatBuildIsNotInstalledAutomaticallyButStillByHand) {
    QDir().mkpath(platform.localDataDir());
    QFile file(service->pendingFilePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"fromBuild": 30, "toBuild": 31, "toVersion": "1.0.30"})");
    file.close();
    test::await(service->reportPreviousUpdate());
    ASSERT_TRUE(state().noticeIsError);

    test::await(service->runUpdateCheck(false));
    EXPECT_TRUE(state().updateInfo.has_value()); // offered, not installed
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(backend.requests("/download/torvex-setup.exe"), 0);

    // Uses the offer that the periodic check left standing; the mark doesn't hold back a direct
    // request.
    test::await(service->installUpdate(), 20s);
    EXPECT_EQ(started.size(), 1);
}

} // namespace
