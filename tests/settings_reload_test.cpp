// The limits read again by a reload: they apply from then on, and a malformed value is said as at start.

#include <fstream>

#include "support/server_fixture.h"

namespace {

using SettingsReloadTest = ServerFixture;

TEST_F(SettingsReloadTest, LimitsReadAgainApplyFromThenOnAndSayTheirProblems) {
    TcpClient early(port);
    ASSERT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 1; }));

    std::ofstream(settingsPath) << "[Connect]\nAddress=127.0.0.1\nPort=" << port
                                << "\nIsShowIP=1\nMaxClients=2\nHelloTimeout=3x\nMaxBufferedMiB=5\n";
    ::testing::internal::CaptureStderr();
    application->ReloadSettings();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              settingsPath +
                  ": Connect/HelloTimeout: \"3x\" is not a whole number from 1 to 999999999; the default 15 is "
                  "used instead\n設定を読み直しました。\n");
    EXPECT_EQ(application->ClientMemoryBudget(), 5u << 20);

    // Two connections at most from now on: the one held stays, one more is held, the next is closed.
    TcpClient second(port);
    ASSERT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 2; }));
    TcpClient third(port);
    EXPECT_TRUE(third.WaitClosed(pump));
    EXPECT_EQ(application->Server()->ConnectionCount(), 2u);

    std::ofstream(settingsPath) << "[Connect]\nAddress=127.0.0.1\nPort=" << port << "\nIsShowIP=1\n";
    ::testing::internal::CaptureStderr();
    application->ReloadSettings();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "設定を読み直しました。\n");
    TcpClient fourth(port);
    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 3; }));
}

// The key is said once for each reading of the settings, whether or not the token is shown: a plain
// address uses no key, yet the key is still wrong, as --check says.
TEST_F(SettingsReloadTest, MalformedTokenKeyIsSaidOnceForEachReading) {
    const std::string said = settingsPath +
                             ": Connect/TokenKey: a value of 5 characters is not 11 ASCII letters; the "
                             "built-in key is used instead\n";
    for (const char* showPlain : {"0", "1"}) {
        std::ofstream(settingsPath) << "[Connect]\nAddress=127.0.0.1\nPort=" << port
                                    << "\nIsShowIP=" << showPlain << "\nTokenKey=short\n";
        ::testing::internal::CaptureStderr();
        application->ReloadSettings();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), said + "設定を読み直しました。\n")
            << "IsShowIP=" << showPlain;
    }
}

}  // namespace
