// A client that vanishes without a FIN is found by TCP keepalive and removed like a closed one. The test
// runs in a network namespace of its own (see CMakeLists.txt), where it may take the loopback link down:
// nothing then answers the server's probes. It shortens the probe timers of the server's own sockets after
// checking the values the server set.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

#include "support/server_fixture.h"

namespace {

int Option(SocketHandle socket, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(static_cast<int>(socket), level, name, &value, &length);
    return value;
}

void SetOption(SocketHandle socket, int level, int name, int value) {
    ::setsockopt(static_cast<int>(socket), level, name, &value, sizeof value);
}

class KeepaliveTest : public ServerFixture {
  protected:
    void SetUp() override {
        if (std::getenv("KESTRELMOOR_PRIVATE_NETWORK") == nullptr) {
            GTEST_SKIP() << "needs a network namespace of its own; ctest runs it in one";
        }
        ServerFixture::SetUp();
    }
};

TEST_F(KeepaliveTest, VanishedClientsAreRemoved) {
    HelloFields a, b, lone;
    a.name = u"a";
    b.name = u"b";
    lone.name = u"lone";
    lone.key = u"00000009";
    TcpClient first = Join(a), second = Join(b), waiting = Join(lone);
    ASSERT_EQ(application->PlayerCount(), 3u);

    std::vector<SocketHandle> serverSockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        auto socket = static_cast<SocketHandle>(std::stoul(entry.path().filename().string()));
        if (application->FindPlayer(socket) != nullptr)
            serverSockets.push_back(socket);
    }
    ASSERT_EQ(serverSockets.size(), 3u);
    for (SocketHandle socket : serverSockets) {
        EXPECT_EQ(Option(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_KEEPIDLE), 60);
        EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_KEEPINTVL), 10);
        EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_KEEPCNT), 3);
        SetOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, 1);
        SetOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, 1);
        SetOption(socket, IPPROTO_TCP, TCP_KEEPCNT, 2);
    }

    ASSERT_EQ(std::system("ip link set lo down"), 0);
    bool removed = PumpUntil([&] { return application->PlayerCount() == 0; }, 20000);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(application->Waiting().empty());
    std::string log = Log();
    EXPECT_EQ(CountLines(log, "s : "), 3) << log;
    EXPECT_EQ(log.find(" x\r\n"), std::string::npos) << log;
}

}  // namespace
