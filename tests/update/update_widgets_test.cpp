/*
 * Checks how the update banner and the settings update block present one update offer as the
 * shared state changes. Each test alters the state through change() and then reads the widget's
 * texts, button and progress strip. The fixture replaces the controller's update jobs with a
 * counting stub, so a click is judged by the number of checks or installs it started. The banner
 * is tested both inside the whole main screen and alone; the settings block is tested alone.
 */
#include "ui/app_root.h"
#include "ui/components/progress_strip.h"
#include "ui/components/themed_button.h"
#include "ui/main/update_banner.h"
#include "ui/settings/update_block.h"
#include "ui/ui_fixture.h"

#include <QAbstractButton>

namespace {

// Tests copy this offer into the state, so setting forced on the state's copy leaves the constant
// unchanged for the other tests.
const UpdateInfo kOffer{"1.0.30", 31, "https://u.example/s.exe", "ab", 10, false};

class UpdateWidgetsTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The raw pointer is taken before the move, which leaves u empty. Ownership goes to the
        // controller; jobs just reads the counters.
        auto u = std::make_unique<test::CountingUpdateJobs>();
        jobs = u.get();
        controller->setUpdateJobs(std::move(u));
    }
    test::CountingUpdateJobs* jobs = nullptr;
};

TEST_F(UpdateWidgetsTest, BannerShowsTheOfferOnTheMainScreenAndInstallsIt) {
    AppRoot root(*controller);
    root.resize(420, 760);
    root.show();
    UpdateBanner* banner = find<UpdateBanner>(root, "updateBanner");
    ASSERT_TRUE(banner);
    EXPECT_FALSE(banner->isVisibleTo(&root));

    change([](VpnState& s) { s.updateInfo = kOffer; });
    EXPECT_TRUE(banner->isVisibleTo(&root));
    EXPECT_EQ(banner->title(), QStringLiteral("Доступна версия 1.0.30"));
    EXPECT_EQ(banner->line(), QStringLiteral("Обновится за минуту, настройки и вход сохранятся"));
    EXPECT_EQ(banner->button()->text(), QStringLiteral("ОБНОВИТЬ"));
    EXPECT_FALSE(banner->progressStrip()->isVisibleTo(banner));
    EXPECT_EQ(banner->stripe(), QColor::fromRgb(0x9F, 0xD3, 0x56));

    banner->button()->click();
    test::runUntil([&] { return jobs->installs == 1; });
    EXPECT_EQ(jobs->installs, 1);

    // A message takes the place of the explanatory line but not of the title. Once it is cleared,
    // the line falls back to the text for a forced update.
    change([](VpnState& s) {
        s.updateInfo->forced = true;
        s.updateMessage = QStringLiteral("Сервер обновлений ответил 404");
    });
    EXPECT_EQ(banner->title(), QStringLiteral("Версия устарела — нужно обновление 1.0.30"));
    EXPECT_EQ(banner->line(), QStringLiteral("Сервер обновлений ответил 404"));
    change([](VpnState& s) { s.updateMessage.reset(); });
    EXPECT_EQ(banner->line(), QStringLiteral("Старые версии больше не работают в сетях с ограничениями"));

    change([](VpnState& s) { s.updateInfo.reset(); });
    EXPECT_FALSE(banner->isVisibleTo(&root));
}

TEST_F(UpdateWidgetsTest, BannerProgressMovesWithoutAValueAtZeroAndShowsWholePercent) {
    UpdateBanner banner(*controller);
    banner.resize(380, 80);
    banner.show();
    change([](VpnState& s) {
        s.updateInfo = kOffer;
        s.updateProgress = 0.0;
    });
    // This banner stands alone, without an AppRoot, and the test refreshes it by hand after a
    // state change.
    banner.refresh();
    EXPECT_TRUE(banner.progressStrip()->isVisibleTo(&banner));
    EXPECT_EQ(banner.progressStrip()->progress(), std::nullopt); // moving without a value
    EXPECT_EQ(banner.progressStrip()->height(), 6);
    EXPECT_FALSE(banner.button()->isEnabled());
    EXPECT_EQ(banner.button()->text(), QStringLiteral("0%"));
    EXPECT_EQ(banner.line(), QString());

    struct Step {
        double progress;
        const char* label;
    };
    // The label rounds to the nearest percent with halves going up: 0.374 gives 37, 0.005 gives 1,
    // and 0.995 already reads 100% before the download ends.
    for (const Step step :
         {Step{0.004, "0%"}, Step{0.005, "1%"}, Step{0.374, "37%"}, Step{0.995, "100%"}, Step{1.0, "100%"}}) {
        change([&](VpnState& s) { s.updateProgress = step.progress; });
        banner.refresh();
        EXPECT_EQ(banner.button()->text(), QString::fromUtf8(step.label)) << step.progress;
    }

    // A step too small to move the bar by a pixel leaves the strip untouched.
    change([](VpnState& s) { s.updateProgress = 0.5; });
    // The banner is 380 pixels wide, so a step of 0.0001 is at most 0.038 of a pixel.
    banner.refresh();
    // The fallback of -1 lies outside the 0 to 1 range, so it cannot pass for real progress.
    const double before = banner.progressStrip()->progress().value_or(-1);
    change([](VpnState& s) { s.updateProgress = 0.5001; });
    banner.refresh();
    EXPECT_EQ(banner.progressStrip()->progress().value_or(-1), before);
    change([](VpnState& s) { s.updateProgress = 0.6; });
    banner.refresh();
    EXPECT_DOUBLE_EQ(banner.progressStrip()->progress().value_or(-1), 0.6);

    banner.button()->click(); // disabled: nothing
    // Events run for a moment before the count is read; otherwise an install started late by the
    // click would go unnoticed.
    test::runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(jobs->installs, 0);
}

TEST_F(UpdateWidgetsTest, SettingsBlockFollowsCheckOfferAndDownload) {
    UpdateBlock block(*controller);
    block.resize(380, 160);
    block.show();
    ThemedButton* button = block.button();
    EXPECT_EQ(button->text(), QStringLiteral("ПРОВЕРИТЬ ОБНОВЛЕНИЯ"));
    EXPECT_TRUE(block.lines().isEmpty());
    // The same button checks for updates while there is no offer and installs once there is one,
    // hence the separate counters.
    button->click();
    test::runUntil([&] { return jobs->checks == 1; });
    EXPECT_EQ(jobs->checks, 1);
    EXPECT_EQ(jobs->installs, 0);

    change([](VpnState& s) { s.updateMessage = QStringLiteral("У вас последняя версия 1.0.29"); });
    EXPECT_EQ(block.lines(), QStringList{QStringLiteral("У вас последняя версия 1.0.29")});

    change([](VpnState& s) {
        s.updateInfo = kOffer;
        s.updateMessage.reset();
    });
    EXPECT_EQ(button->text(), QStringLiteral("ОБНОВИТЬ ДО 1.0.30"));
    EXPECT_EQ(block.lines(), QStringList{QStringLiteral("Доступна версия 1.0.30")});
    button->click();
    test::runUntil([&] { return jobs->installs == 1; });
    EXPECT_EQ(jobs->installs, 1);
    EXPECT_EQ(jobs->checks, 1);

    change([](VpnState& s) { s.updateProgress = 0.0; });
    EXPECT_EQ(button->text(), QStringLiteral("ЗАГРУЗКА 0%"));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(block.progressStrip()->isVisibleTo(&block));
    EXPECT_EQ(block.progressStrip()->progress(), std::nullopt);
    EXPECT_EQ(block.lines(),
              QStringList{QStringLiteral("Скачиваем обновление. Приложение перезапустится само.")});
    // 42.6 percent rounds to 43.
    change([](VpnState& s) { s.updateProgress = 0.426; });
    EXPECT_EQ(button->text(), QStringLiteral("ЗАГРУЗКА 43%"));

    // A failed download clears the progress but keeps the offer, so the button works again for a
    // retry. Here the message is added below the offer line, whereas the banner shows it instead
    // of its usual line.
    change([](VpnState& s) {
        s.updateProgress.reset();
        s.updateMessage = QStringLiteral("Файл обновления повреждён при загрузке — попробуйте ещё раз");
    });
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(block.progressStrip()->isVisibleTo(&block));
    EXPECT_EQ(block.lines(),
              (QStringList{QStringLiteral("Доступна версия 1.0.30"),
                           QStringLiteral("Файл обновления повреждён при загрузке — попробуйте ещё раз")}));
}

} // namespace
