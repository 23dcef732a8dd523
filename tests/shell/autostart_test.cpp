/*
 * Checks when registerAutostartIfDue() calls the platform, using a fake that records the calls and
 * can be made to fail. Two stored flags carry the decision from one start to the next:
 * autostartConfigured says that registration was tried, launchAtStartup that it succeeded. Without
 * a launcher only the first start registers, while a launcher registers again as long as the first
 * attempt had succeeded.
 */
#include "shell/autostart.h"

#include "settings/settings_store.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"

#include <gtest/gtest.h>

namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override { settings = test::await(SettingsStore::load(platform.appDataDir(), &secrets)); }
    // Repeated calls stand for successive program starts. They share one settings object, so only
    // the stored flags tell a later start from the first.
    void start(std::optional<QString> launcher = std::nullopt) {
        test::await(registerAutostartIfDue(*settings, platform, launcher, "/opt/torvex/torvex"));
    }

    test::FakePlatform platform;
    test::FakeSecretStore secrets;
    std::unique_ptr<SettingsStore> settings;
};

TEST_F(AutostartTest, FirstStartRegistersOnceWithTheOwnExecutable) {
    start();
    start();
    EXPECT_EQ(platform.autostartCalls, QStringList{"/opt/torvex/torvex"});
    EXPECT_TRUE(settings->launchAtStartup());
    EXPECT_TRUE(settings->autostartConfigured());
}

TEST_F(AutostartTest, FailedRegistrationIsRecordedAndNotRepeated) {
    platform.autostartFailure = "Не удалось включить автозапуск: ERROR: Access is denied.";
    start();
    start("C:\\launcher.exe"); // a launcher does not retry while the task was never registered
    EXPECT_EQ(platform.autostartCalls.size(), 1);
    EXPECT_TRUE(settings->autostartConfigured());
    EXPECT_FALSE(settings->launchAtStartup());
}

TEST_F(AutostartTest, LauncherRewritesTheTaskAtEveryStart) {
    start();
    start("C:\\Program Files\\TORVEX\\launcher.exe");
    start("C:\\Program Files\\TORVEX\\launcher.exe");
    start(); // without a launcher nothing more happens
    EXPECT_EQ(platform.autostartCalls,
              (QStringList{"/opt/torvex/torvex", "C:\\Program Files\\TORVEX\\launcher.exe",
                           "C:\\Program Files\\TORVEX\\launcher.exe"}));
}

TEST_F(AutostartTest, LauncherFailureKeepsTheEarlierRegistration) {
    start();
    // Set only after the first start has succeeded, so just the launcher's attempt fails, and it
    // must leave both flags true.
    platform.autostartFailure = "Не удалось включить автозапуск: нет прав";
    start("C:\\launcher.exe");
    EXPECT_TRUE(settings->launchAtStartup());
    EXPECT_TRUE(settings->autostartConfigured());
}

} // namespace
