// The settings read again by a reload: all of them apply from then on when the file has no problem, and
// none does when it has one; each problem is said, naming the file.

#include <fstream>

#include "support/server_fixture.h"

namespace {

constexpr char kReloaded[] = "設定を読み直しました。\n";
constexpr char kRefused[] =
    "the settings were not reloaded: those in force stay until the problems above are fixed\n";

class ReloadFixture : public ServerFixture {
  protected:
    void WriteSettings(const std::string& extra, const std::string& portText = "") {
        std::ofstream(settingsPath) << "[Connect]\nAddress=127.0.0.1\nPort="
                                    << (portText.empty() ? std::to_string(port) : portText) << "\n"
                                    << extra;
    }
    // What the reload said on standard error.
    std::string Reload() {
        ::testing::internal::CaptureStderr();
        application->ReloadSettings();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(ReloadFixture, ALimitReadAgainAppliesFromThenOn) {
    TcpClient early(port);
    ASSERT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 1; }));
    WriteSettings("IsShowIP=1\nMaxClients=2\nMaxBufferedMiB=5\n");
    EXPECT_EQ(Reload(), kReloaded);
    EXPECT_EQ(application->ClientMemoryBudget(), 5u << 20);

    // Two connections at most from now on: the one held stays, one more is held, the next is closed.
    TcpClient second(port);
    ASSERT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 2; }));
    TcpClient third(port);
    EXPECT_TRUE(third.WaitClosed(pump));
    EXPECT_EQ(application->Server()->ConnectionCount(), 2u);

    WriteSettings("IsShowIP=1\n");
    EXPECT_EQ(Reload(), kReloaded);
    TcpClient fourth(port);
    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 3; }));
}

// One problem anywhere in the file and nothing of it is taken: not the limits it gets right, not the
// token key, not the logging switch. Each case is a file with one problem beside good new values.
TEST_F(ReloadFixture, AReadingWithAProblemKeepsEverySettingInForce) {
    WriteSettings("IsShowIP=0\nTokenKey=abcdefghijk\nMaxClients=1\nMaxBufferedMiB=5\n");
    ASSERT_EQ(Reload(), kReloaded);
    const std::u16string token = application->CopyBuffer();
    TcpClient held(port);
    ASSERT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 1; }));

    const std::string good = "IsShowIP=1\nMaxClients=9\nMaxBufferedMiB=7\n";
    struct Case {
        std::string file;
        std::string portText;
        std::string said;
    } cases[] = {
        {good + "HelloTimeout=3x\n", "",
         "Connect/HelloTimeout: \"3x\" is not a whole number from 1 to 999999999; the default 15 is used "
         "instead"},
        {good + "TokenKey=short\n", "",
         "Connect/TokenKey: a value of 5 characters is not 11 ASCII letters; the built-in key is used "
         "instead"},
        {good + "[General]\nLogging=yes\n", "",
         "General/Logging: \"yes\" is neither 1, True or true (on) nor 0, False or false (off); off is used"},
        {good, "abc", "Connect/Port: \"abc\" is not a port number from 1 to 65535; it is skipped"},
        {good + "HelloTimout=5\n", "",
         "Connect/HelloTimout is not a setting this program reads (did you mean Connect/HelloTimeout?); it "
         "is "
         "ignored"},
        {good + "[Genral]\nLogging=1\n", "",
         "[Genral] is not a section this program reads (did you mean [General]?); its keys are ignored"},
    };
    for (const Case& c : cases) {
        WriteSettings(c.file, c.portText);
        EXPECT_EQ(Reload(), settingsPath + ": " + c.said + "\n" + kRefused) << c.file;
        EXPECT_EQ(application->ClientMemoryBudget(), 5u << 20) << c.file;
        EXPECT_EQ(application->CopyBuffer(), token) << c.file;
        TcpClient refused(port);
        EXPECT_TRUE(refused.WaitClosed(pump)) << "MaxClients=1 stays: " << c.file;
    }
    WriteSettings(good);
    EXPECT_EQ(Reload(), kReloaded);
    EXPECT_EQ(application->ClientMemoryBudget(), 7u << 20);
}

// What a reload cannot change is said to need a restart.
TEST_F(ReloadFixture, WhatOnlyARestartChangesIsSaid) {
    WriteSettings("IsShowIP=1\n[General]\nMetrics=127.0.0.1:9\n");
    EXPECT_EQ(Reload(), std::string("Metrics の変更は再起動すると反映されます。\n") + kReloaded);
    WriteSettings("IsShowIP=1\n", std::to_string(port) + ",15312");
    EXPECT_EQ(Reload(), std::string("Port の変更は再起動すると反映されます。\n") + kReloaded);
}

}  // namespace
