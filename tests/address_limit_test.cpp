// Connections from one address are limited, in number and in rate; loopback is this machine and is not. The
// test runs in a network namespace of its own (see CMakeLists.txt) whose loopback link also carries 10.77.0.1
// to 10.77.0.3, so that clients can come from addresses other than loopback.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

namespace {

class AddressLimitTest : public ServerFixture {
  protected:
    void SetUp() override {
        if (std::getenv("KESTRELMOOR_PRIVATE_NETWORK") == nullptr) {
            GTEST_SKIP() << "needs a network namespace of its own; ctest runs it in one";
        }
        connectSettings = limits;
        ServerFixture::SetUp();
    }
    void TearDown() override {
        for (int fd : clients)
            ::close(fd);
        ServerFixture::TearDown();
    }

    // A client from the source address to the server on 10.77.0.1 (or to 127.0.0.1 from loopback).
    int ConnectFrom(const char* source) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &address.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << source;
        bool loopback = std::string(source).rfind("127.", 0) == 0;
        ::inet_pton(AF_INET, loopback ? "127.0.0.1" : "10.77.0.1", &address.sin_addr);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << source;
        clients.push_back(fd);
        return fd;
    }

    // Whether the server closed the client, pumping the loop meanwhile.
    bool ClosedByServer(int fd) {
        bool closed = false;
        PumpUntil(
            [&] {
                pollfd ready{fd, POLLIN, 0};
                char byte;
                closed = ::poll(&ready, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
                return closed;
            },
            200);
        return closed;
    }

    std::string limits = "MaxClientsPerAddress=3\n";
    std::vector<int> clients;
};

TEST_F(AddressLimitTest, OneAddressHoldsAtMostItsShare) {
    std::vector<int> first;
    for (int i = 0; i < 5; ++i)
        first.push_back(ConnectFrom("10.77.0.2"));
    int other = ConnectFrom("10.77.0.3");
    std::vector<int> local;
    for (int i = 0; i < 6; ++i)
        local.push_back(ConnectFrom("127.0.0.1"));

    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 3 + 1 + 6; }));
    int refused = 0;
    for (int fd : first)
        refused += ClosedByServer(fd);
    EXPECT_EQ(refused, 2);
    EXPECT_FALSE(ClosedByServer(other));
    for (int fd : local)
        EXPECT_FALSE(ClosedByServer(fd));

    // A place freed by a client that leaves is there for the next one from the same address.
    int leaving = first.front();
    ::shutdown(leaving, SHUT_RDWR);
    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 9; }));
    int next = ConnectFrom("10.77.0.2");
    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 10; }));
    EXPECT_FALSE(ClosedByServer(next));
}

class ConnectRateTest : public AddressLimitTest {
  protected:
    ConnectRateTest() { limits = "ConnectBurstPerAddress=5\nConnectRatePerAddress=1\n"; }

    // Connects count times from the source, then sees how many the server kept.
    int Kept(const char* source, int count) {
        std::vector<int> opened;
        for (int i = 0; i < count; ++i)
            opened.push_back(ConnectFrom(source));
        connectsEnded = std::chrono::steady_clock::now();
        int kept = 0;
        for (int fd : opened)
            kept += !ClosedByServer(fd);
        return kept;
    }

    double SecondsSince(std::chrono::steady_clock::time_point then) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
    }

    std::chrono::steady_clock::time_point connectsEnded;
};

TEST_F(ConnectRateTest, OneAddressOpensConnectionsAtItsRateOnly) {
    // Five at once, then one a second: a few more for the seconds the connects themselves took.
    auto start = std::chrono::steady_clock::now();
    int kept = Kept("10.77.0.2", 12);
    EXPECT_GE(kept, 5);
    EXPECT_LE(kept, 5 + static_cast<int>(std::chrono::duration<double>(connectsEnded - start).count()) + 1);

    // Some seconds later the bucket has a token for each of them, and no more than five.
    auto firstEnded = connectsEnded;
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    double idle = SecondsSince(firstEnded);
    auto secondStart = std::chrono::steady_clock::now();
    int later = Kept("10.77.0.2", 8);
    double during = std::chrono::duration<double>(connectsEnded - secondStart).count();
    EXPECT_GE(later, std::min(5, static_cast<int>(idle)));
    EXPECT_LE(later, std::min(5, static_cast<int>(idle + during) + 1));

    // Another address has a bucket of its own, and loopback has none.
    EXPECT_EQ(Kept("10.77.0.3", 5), 5);
    EXPECT_EQ(Kept("127.0.0.1", 20), 20);
    // A refused connection was never a client: nothing of it stays in the table.
    EXPECT_TRUE(PumpUntil([&] {
        return application->Server()->ConnectionCount() == static_cast<std::size_t>(kept + later + 5 + 20);
    }));
}

TEST_F(ConnectRateTest, AReloadedRateBindsTheNextConnections) {
    EXPECT_LE(Kept("10.77.0.2", 8), 6);
    // A reload (SIGHUP) that allows a larger burst lets the address open more at once.
    application->WriteString(u"Connect", u"ConnectBurstPerAddress", u"40");
    application->ReloadSettings();
    EXPECT_GE(Kept("10.77.0.2", 20), 20);
}

}  // namespace
