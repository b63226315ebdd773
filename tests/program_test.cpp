// The built Linux program end to end: settings written and read, listening, the console's status lines,
// the address token and a clean exit on a signal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "hello_builder.h"
#include "platform/text.h"
#include "support/http_server.h"
#include "support/running_program.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "token/address_token.h"

namespace {

std::string Settings(const std::string& address, const std::string& port, const std::string& isShowIp,
                     const std::string& extra = "") {
    return "[Connect]\nAddress=" + address + "\nPort=" + port + "\nIsShowIP=" + isShowIp + "\n" + extra;
}

// A listener the test holds on a port the system chose, so that the port is busy for the program.
struct BusyPort {
    BusyPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~BusyPort() { ::close(fd); }
    int port;
    int fd;
};

// The default port and the update check's are built into the program: only a network of the test's own
// keeps them from other programs, and from the test beside it that needs the same port.
bool InPrivateNetwork() {
    return std::getenv("KESTRELMOOR_PRIVATE_NETWORK") != nullptr;
}
const char* const kFixedPortNote =
    "uses a port built into the program: needs a network namespace of its own; ctest runs it in one";

// The default port is what the test is about: another program holding it is a reason to skip, not a fault.
bool DefaultPortTaken(const RunningProgram& program) {
    return program.Stderr().find("port 15312: cannot listen: Address already in use\n") != std::string::npos;
}

std::string TokenFor(const char* dotted, int port, const char16_t* keySetting = nullptr) {
    std::uint8_t key[16];
    if (keySetting == nullptr || !TokenKeyFromSetting(keySetting, key))
        AssembleBuiltInTokenKey(key);
    std::u16string token;
    MakeTokenText(::inet_addr(dotted), static_cast<std::uint16_t>(port), key, token);
    return Utf16ToUtf8(token);
}

// A client that has sent its hello under the name.
TcpClient SaidHello(int port, const char16_t* name) {
    HelloFields fields;
    fields.name = name;
    TcpClient client(port);
    client.Send(FirstMessage(fields));
    return client;
}

TEST(ProgramTest, FirstStartWritesTheDefaultsAndShowsHostTokenAndCount) {
    if (!InPrivateNetwork())
        GTEST_SKIP() << kFixedPortNote;
    TempDir dir;
    RunningProgram program(dir);
    RunningProgram::WaitUntil([&] { return DefaultPortTaken(program); }, 500);
    if (DefaultPortTaken(program))
        GTEST_SKIP() << "another program listens on the default port 15312";
    ASSERT_TRUE(program.WaitForOutput("count: 0\n")) << program.Stdout() << program.Stderr();
    EXPECT_EQ(dir.Read("kestrelmoor.ini"), "[Connect]\nAddress=\nPort=15312\nIsShowIP=False\n");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string out = program.Stdout();
    EXPECT_EQ(out.substr(0, out.find('\n', out.find("host:")) + 1),
              std::string("address: アドレスの取得中...\nhost: ") + host + "\n");
    EXPECT_NE(out.find("\naddress: qz4:"), std::string::npos);
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_FALSE(dir.Exists("log.txt"));
}

TEST(ProgramTest, PresentValuesAreLeftAloneAndEmptyOnesFilled) {
    if (!InPrivateNetwork())
        GTEST_SKIP() << kFixedPortNote;
    TempDir dir;
    int port = 0;
    std::string settings;
    auto program = StartServing(dir, port, [&](int listenPort) {
        settings = "; hand-edited\n[Connect]\nAddress=127.0.0.1\nPort=" + std::to_string(listenPort) +
                   "\nIsShowIP=1\n\n[Other]\nKeep=me\n";
        dir.Write("kestrelmoor.ini", settings);
    });
    ASSERT_TRUE(program->WaitForOutput("count: 0\n"));
    EXPECT_EQ(dir.Read("kestrelmoor.ini"), settings);
    EXPECT_NE(program->Stdout().find("host: 127.0.0.1\naddress: 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_EQ(program->Stop(), 0);

    TempDir emptyPort;
    emptyPort.Write("kestrelmoor.ini", "[Connect]\nAddress=127.0.0.1\nPort=\nIsShowIP=\n");
    RunningProgram second(emptyPort);
    RunningProgram::WaitUntil([&] { return DefaultPortTaken(second); }, 500);
    if (DefaultPortTaken(second))
        GTEST_SKIP() << "another program listens on the default port 15312";
    ASSERT_TRUE(second.WaitForOutput("count: 0\n"));
    EXPECT_EQ(emptyPort.Read("kestrelmoor.ini"),
              "[Connect]\nAddress=127.0.0.1\nPort=15312\nIsShowIP=False\n");
    EXPECT_EQ(second.Stop(), 0);
}

TEST(ProgramTest, BusyFirstPortFallsToTheNext) {
    TempDir dir;
    BusyPort busy;
    int second = 0;
    auto program = StartServing(dir, second, [&](int listenPort) {
        dir.Write(
            "kestrelmoor.ini",
            Settings("127.0.0.1", std::to_string(busy.port) + "," + std::to_string(listenPort), "true"));
    });
    ASSERT_TRUE(program->WaitForOutput("count: 0\n")) << program->Stdout();
    EXPECT_NE(program->Stdout().find("address: 127.0.0.1:" + std::to_string(second) + "\n"),
              std::string::npos);
    EXPECT_EQ(program->Stdout().find("待ち受けに失敗しました"), std::string::npos);
    EXPECT_EQ(program->Stderr(),
              "port " + std::to_string(busy.port) + ": cannot listen: Address already in use\n");
    TcpClient client;
    EXPECT_TRUE(client.Connect(second));
    EXPECT_EQ(program->Stop(), 0);
}

TEST(ProgramTest, PiecesThatAreNotPortsAreSkippedAndNamed) {
    TempDir dir;
    int port = 0;
    std::string settings;
    auto program = StartServing(dir, port, [&](int listenPort) {
        settings = Settings("127.0.0.1", "abc,0,70000," + std::to_string(listenPort), "True");
        dir.Write("kestrelmoor.ini", settings);
    });
    ASSERT_TRUE(program->WaitForOutput("count: 0\n"));
    EXPECT_NE(program->Stdout().find("address: 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
    std::string file = (dir / "kestrelmoor.ini").string();
    std::string skipped = "\" is not a port number from 1 to 65535; it is skipped\n";
    EXPECT_EQ(program->Stderr(), file + ": Connect/Port: \"abc" + skipped + file + ": Connect/Port: \"0" +
                                     skipped + file + ": Connect/Port: \"70000" + skipped);
    EXPECT_EQ(dir.Read("kestrelmoor.ini"), settings);
    EXPECT_EQ(program->Stop(), 0);
}

TEST(ProgramTest, AddressThatDoesNotResolveFailsEveryPortAndExits) {
    TempDir dir;
    dir.Write("kestrelmoor.ini", Settings("no-such-host.invalid", "5000,6000", "True"));
    RunningProgram program(dir);
    ASSERT_TRUE(program.WaitForOutput("address: 待ち受けに失敗しました\n"));
    EXPECT_EQ(program.Stdout(), "address: アドレスの取得中...\naddress: 待ち受けに失敗しました\n");
    EXPECT_TRUE(RunningProgram::WaitUntil(
        [&] { return program.Stderr().find("not serving") != std::string::npos; }, 5000));
    EXPECT_EQ(program.Stderr(),
              "Alert: アドレスが無効です。\nConnect/Address: \"no-such-host.invalid\" does not resolve\n"
              "Alert: アドレスが無効です。\nthe address to give players does not resolve: not serving\n");
    EXPECT_EQ(program.Stop(0), 1);
}

TEST(ProgramTest, TokenUsesTheKeySettingWhenWellFormed) {
    struct {
        std::string extra;
        const char16_t* key;
    } cases[] = {{"", nullptr}, {"TokenKey=AbcdefGhijk\n", u"AbcdefGhijk"}, {"TokenKey=short\n", nullptr}};
    for (const auto& c : cases) {
        TempDir dir;
        int port = 0;
        auto program = StartServing(dir, port, [&](int listenPort) {
            dir.Write("kestrelmoor.ini", Settings("127.0.0.1", std::to_string(listenPort), "False", c.extra));
        });
        ASSERT_TRUE(program->WaitForOutput("count: 0\n"));
        EXPECT_NE(program->Stdout().find("address: " + TokenFor("127.0.0.1", port, c.key) + "\n"),
                  std::string::npos)
            << c.extra << program->Stdout();
        EXPECT_EQ(program->Stop(SIGINT), 0);
    }
}

TEST(ProgramTest, LogRecordsStartAndStopAndIsAppended) {
    TempDir dir;
    int port = 0;
    auto program = StartServing(dir, port, [&](int listenPort) {
        dir.Write("kestrelmoor.ini",
                  Settings("127.0.0.1", std::to_string(listenPort), "1", "[General]\nLogging=true\n"));
        dir.Write("log.txt", "old line\r\n");
    });
    ASSERT_TRUE(program->WaitForOutput("count: 0\n"));
    EXPECT_EQ(dir.Read("log.txt"), "old line\r\nStart Logging\r\n");
    EXPECT_EQ(program->Stop(), 0);
    EXPECT_EQ(dir.Read("log.txt"), "old line\r\nStart Logging\r\nStop Logging\r\n");
}

TEST(ProgramTest, LoggingValuesOtherThanTrueLeaveNoLog) {
    for (const char* value : {"TRUE", "yes", "0", ""}) {
        TempDir dir;
        int port = 0;
        auto program = StartServing(dir, port, [&](int listenPort) {
            dir.Write("kestrelmoor.ini", Settings("127.0.0.1", std::to_string(listenPort), "1",
                                                  std::string("[General]\nLogging=") + value + "\n"));
        });
        ASSERT_TRUE(program->WaitForOutput("count: 0\n"));
        EXPECT_EQ(program->Stop(), 0);
        EXPECT_FALSE(dir.Exists("log.txt")) << value;
    }
}

TEST(ProgramTest, PairsRelaysAndLogsWithRealClients) {
    using namespace std::string_literals;
    TempDir dir;
    int port = 0;
    auto running = StartServing(dir, port, [&](int listenPort) {
        dir.Write("kestrelmoor.ini",
                  Settings("127.0.0.1", std::to_string(listenPort), "1", "[General]\nLogging=1\n"));
    });
    RunningProgram& program = *running;
    ASSERT_TRUE(program.WaitForOutput("count: 0\n"));
    const std::string start(
        "\x01\x08"
        "02000703\0",
        11);

    TcpClient alice = SaidHello(port, u"アリス");
    ASSERT_TRUE(program.WaitForOutput("count: 1\n"));
    TcpClient bob = SaidHello(port, u"bob");
    EXPECT_EQ(alice.Receive(11), start);
    EXPECT_EQ(bob.Receive(11), start);

    std::string bytes = "\xff\0 \x80\x81\0"s;
    alice.Send(bytes);
    EXPECT_EQ(bob.Receive(bytes.size()), bytes);
    bob.Send("back\0"s);
    EXPECT_EQ(alice.Receive(5), "back\0"s);

    bob.Close();
    EXPECT_TRUE(alice.WaitClosed());
    ASSERT_TRUE(program.WaitForOutput("count: 0\n", 5000));
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_EQ(program.Stdout().substr(program.Stdout().find("count: 0\n")),
              "count: 0\ncount: 1\ncount: 2\ncount: 0\n");
    EXPECT_EQ(dir.Read("log.txt"),
              "Start Logging\r\nc : アリス *1\r\nm : bob - アリス\r\ns : アリス *1\r\ns : bob *0\r\nStop "
              "Logging\r\n");
}

// SIGHUP, as `systemctl reload` and logrotate send it: the limits and the token key are read again, the
// log moved away by a rotation is followed by a new file without a line lost, the pair goes on relaying,
// and a changed port is said to need a restart.
TEST(ProgramTest, HangUpRereadsTheSettingsAndReopensTheLogWhileAPairRelays) {
    using namespace std::string_literals;
    TempDir dir;
    int port = 0;
    std::string general = "[General]\nLogging=true\n";
    auto running = StartServing(dir, port, [&](int listenPort) {
        dir.Write("kestrelmoor.ini",
                  Settings("127.0.0.1", std::to_string(listenPort), "False", "MaxClients=2\n" + general));
    });
    RunningProgram& program = *running;
    ASSERT_TRUE(program.WaitForOutput("count: 0\n"));
    TcpClient alice = SaidHello(port, u"alice");
    ASSERT_TRUE(program.WaitForOutput("count: 1\n"));
    TcpClient bob = SaidHello(port, u"bob");
    ASSERT_EQ(alice.Receive(11).size(), 11u);
    ASSERT_EQ(bob.Receive(11).size(), 11u);
    TcpClient refused(port);
    EXPECT_TRUE(refused.WaitClosed()) << "a third connection is past MaxClients=2";

    std::filesystem::rename(dir / "log.txt", dir / "log.txt.1");
    // Only a changed number: nothing listens on it.
    dir.Write("kestrelmoor.ini", Settings("127.0.0.1", std::to_string(port == 65535 ? 1 : port + 1), "False",
                                          "MaxClients=3\nTokenKey=AbcdefGhijk\n" + general));
    ::kill(program.Pid(), SIGHUP);
    ASSERT_TRUE(RunningProgram::WaitUntil(
        [&] { return program.Stderr().find("設定を読み直しました。\n") != std::string::npos; }, 5000))
        << program.Stderr();
    EXPECT_EQ(program.Stderr(), "Port の変更は再起動すると反映されます。\n設定を読み直しました。\n");
    EXPECT_TRUE(program.WaitForOutput("address: " + TokenFor("127.0.0.1", port, u"AbcdefGhijk") + "\n"));

    alice.Send("still here\0"s);
    EXPECT_EQ(bob.Receive(11), "still here\0"s);
    TcpClient carol = SaidHello(port, u"carol");
    EXPECT_TRUE(program.WaitForOutput("count: 3\n")) << "MaxClients=3 is in force";
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_EQ(dir.Read("log.txt.1"), "Start Logging\r\nc : alice *1\r\nm : bob - alice\r\n");
    EXPECT_EQ(dir.Read("log.txt"), "c : carol *3\r\nStop Logging\r\n");
}

TEST(ProgramTest, HangUpTurnsTheLogOnAndOff) {
    TempDir dir;
    int port = 0;
    std::string settings;
    auto running = StartServing(dir, port, [&](int listenPort) {
        settings = Settings("127.0.0.1", std::to_string(listenPort), "1");
        dir.Write("kestrelmoor.ini", settings);
    });
    RunningProgram& program = *running;
    ASSERT_TRUE(program.WaitForOutput("count: 0\n"));
    struct {
        const char* logging;
        const char* log;
    } steps[] = {{"true", "Start Logging\r\n"}, {"false", "Start Logging\r\nStop Logging\r\n"}};
    std::string notes;
    for (const auto& step : steps) {
        dir.Write("kestrelmoor.ini", settings + "[General]\nLogging=" + step.logging + "\n");
        ::kill(program.Pid(), SIGHUP);
        notes += "設定を読み直しました。\n";
        ASSERT_TRUE(RunningProgram::WaitUntil([&] { return program.Stderr() == notes; }, 5000))
            << program.Stderr();
        EXPECT_EQ(dir.Read("log.txt"), step.log) << "Logging=" << step.logging;
    }
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_EQ(dir.Read("log.txt"), "Start Logging\r\nStop Logging\r\n");
}

// SIGUSR1, as logrotate sends it: the log moved away is followed by a new file without a line lost, and
// nothing else is read again, so that an edit of the settings still in progress is not applied.
TEST(ProgramTest, UserSignalOneReopensTheLogAndRereadsNoSetting) {
    TempDir dir;
    int port = FreePort();
    dir.Write("kestrelmoor.ini",
              Settings("127.0.0.1", std::to_string(port), "1", "MaxClients=2\n[General]\nLogging=true\n"));
    RunningProgram program(dir);
    ASSERT_TRUE(program.WaitForOutput("count: 0\n")) << program.Stdout() << program.Stderr();
    TcpClient alice = SaidHello(port, u"alice");
    ASSERT_TRUE(program.WaitForOutput("count: 1\n"));
    TcpClient bob = SaidHello(port, u"bob");
    ASSERT_EQ(alice.Receive(11).size(), 11u);

    std::filesystem::rename(dir / "log.txt", dir / "log.txt.1");
    dir.Write("kestrelmoor.ini",
              Settings("127.0.0.1", std::to_string(port), "1", "MaxClients=3\n[General]\nLogging=false\n"));
    ::kill(program.Pid(), SIGUSR1);
    ASSERT_TRUE(RunningProgram::WaitUntil([&] { return dir.Exists("log.txt"); }, 5000)) << program.Stderr();
    TcpClient carol(port);
    EXPECT_TRUE(carol.WaitClosed()) << "MaxClients=2 is still in force";
    alice.Close();
    ASSERT_TRUE(
        RunningProgram::WaitUntil([&] { return program.Stdout().ends_with("count: 2\ncount: 0\n"); }, 5000))
        << program.Stdout();
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_EQ(program.Stderr(), "");
    EXPECT_EQ(dir.Read("log.txt.1"), "Start Logging\r\nc : alice *1\r\nm : bob - alice\r\n");
    // Either partner's line may come first: the pair goes when alice leaves.
    std::string log = dir.Read("log.txt");
    EXPECT_TRUE(log == "s : alice *1\r\ns : bob *0\r\nStop Logging\r\n" ||
                log == "s : bob *1\r\ns : alice *0\r\nStop Logging\r\n")
        << log;
}

TEST(ProgramTest, AnotherPublishedVersionWithholdsServing) {
    if (!InPrivateNetwork())
        GTEST_SKIP() << kFixedPortNote;
    HttpServer versionServer(KESTRELMOOR_TEST_UPDATE_PORT);
    ASSERT_TRUE(versionServer.Bound()) << "port " << KESTRELMOOR_TEST_UPDATE_PORT << " is taken";
    std::string published(
        "\xff\xfe"
        "9\0.\0"
        "9\0",
        8);  // UTF-16LE: byte-order mark, "9.9"
    versionServer.Respond("200 OK", published);
    TempDir dir;
    RunningProgram program(dir, KESTRELMOOR_PROGRAM_WITH_UPDATE_CHECK);
    ASSERT_TRUE(RunningProgram::WaitUntil([&] { return !program.Stderr().empty(); }, 10000));
    EXPECT_EQ(program.Stderr(),
              "Alert: 最新のバージョン \uFEFF9.9 が配布されています。\nhttps://kestrelmoor.example/\n");
    EXPECT_NE(versionServer.LastRequest().find("User-Agent: Kestrelmoor"), std::string::npos);
    // It stays open, withheld: no settings, no log, nothing listening, empty panel.
    EXPECT_TRUE(RunningProgram::WaitUntil([&] { return program.OpenSockets() == 0; }, 2000));
    EXPECT_FALSE(dir.Exists("kestrelmoor.ini"));
    EXPECT_FALSE(dir.Exists("log.txt"));
    EXPECT_EQ(program.Stdout(), "");
    EXPECT_EQ(program.Stop(), 0);
}

TEST(ProgramTest, OurOwnPublishedVersionLetsItServe) {
    if (!InPrivateNetwork())
        GTEST_SKIP() << kFixedPortNote;
    HttpServer versionServer(KESTRELMOOR_TEST_UPDATE_PORT);
    ASSERT_TRUE(versionServer.Bound());
    versionServer.Respond("200 OK", std::string("\xff\xfe"
                                                "2\0.\0"
                                                "0\0.\0"
                                                "7\0b\0"
                                                "3\0",
                                                16));
    TempDir dir;
    int port = 0;
    auto running = StartServing(
        dir, port,
        [&](int listenPort) {
            dir.Write("kestrelmoor.ini", Settings("127.0.0.1", std::to_string(listenPort), "1"));
        },
        KESTRELMOOR_PROGRAM_WITH_UPDATE_CHECK);
    RunningProgram& program = *running;
    EXPECT_TRUE(program.WaitForOutput("count: 0\n"));
    EXPECT_EQ(program.Stderr(), "");
    EXPECT_EQ(program.Stop(), 0);
}

}  // namespace
