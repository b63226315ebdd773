// Connection over a loopback TCP pair made with the program's own socket layer, so that the same test runs
// on Linux and, built for Windows, under Wine: framing, would-block, and the read budget.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/connection.h"
#include "platform/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#endif

namespace {

void MakeNonBlocking(SocketHandle socket) {
#ifdef _WIN32
    u_long on = 1;
    ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on);
#else
    ::fcntl(static_cast<int>(socket), F_SETFL, O_NONBLOCK);
#endif
}

class LoopbackPair : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef _WIN32
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        listener = SocketCreateTcp();
        int port = 0;
        for (int candidate = 23000; candidate < 23200 && port == 0; ++candidate) {
            if (SocketBindAny(listener, static_cast<std::uint16_t>(candidate)))
                port = candidate;
        }
        ASSERT_NE(port, 0);
        ASSERT_TRUE(SocketListen(listener));
        writer = SocketCreateTcp();
        const std::uint8_t loopback[4] = {127, 0, 0, 1};
        std::uint32_t ipv4;
        std::memcpy(&ipv4, loopback, 4);
        ASSERT_TRUE(SocketConnect(writer, ipv4, static_cast<std::uint16_t>(port)));
        reader = SocketAccept(listener).socket;
        ASSERT_NE(reader, kNoSocket);
        MakeNonBlocking(reader);
        MakeNonBlocking(writer);
    }
    void TearDown() override {
        for (SocketHandle socket : {reader, writer, listener}) {
            if (socket != kNoSocket)
                SocketClose(socket);
        }
    }

    // Writes everything, waiting while the socket would block.
    void Write(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            int n = SocketSend(writer, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                ASSERT_EQ(n, kSocketWouldBlock);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Calls ReceiveAvailable until it allows messages (the bytes may still be on their way).
    bool ReceiveUntilBoundary(Connection& connection) {
        for (int i = 0; i < 2000; ++i) {
            if (connection.ReceiveAvailable())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    SocketHandle listener = kNoSocket, writer = kNoSocket, reader = kNoSocket;
};

using namespace std::string_literals;

TEST_F(LoopbackPair, MessagesWaitForTheBoundary) {
    Connection connection(reader);
    Write("AB\0C"s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(connection.ReceiveAvailable());
    Write("\0"s);
    ASSERT_TRUE(ReceiveUntilBoundary(connection));
    const char* message = nullptr;
    ASSERT_EQ(connection.NextMessage(&message), 3);
    EXPECT_EQ(std::string(message, 3), "AB\0"s);
    ASSERT_EQ(connection.NextMessage(&message), 2);
    EXPECT_EQ(connection.NextMessage(&message), -1);
}

TEST_F(LoopbackPair, WouldBlockKeepsTheRestPending) {
    Connection connection(writer);
    std::string big(16 << 20, 'b');
    ASSERT_TRUE(connection.QueueAndSend(big.data(), static_cast<std::int32_t>(big.size())));
    EXPECT_GT(connection.PendingLength(), 0);  // nobody reads: the socket would block
    EXPECT_TRUE(connection.SendPending());
}

TEST_F(LoopbackPair, LongReadStopsOnABoundaryAndResumes) {
    Connection connection(reader);
    connection.MarkPaired();
    std::string message(3000, 'm');
    message.back() = '\0';
    std::string all;
    while (all.size() < 600 * message.size())
        all += message;
    std::thread writing([&] { Write(all); });
    std::string received;
    int budgetStops = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < all.size() && std::chrono::steady_clock::now() < deadline) {
        if (!connection.ReceiveAvailable())
            continue;
        budgetStops += connection.MorePending();
        const char* next = nullptr;
        for (std::int32_t n; (n = connection.NextMessage(&next)) > 0;)
            received.append(next, n);
    }
    writing.join();
    EXPECT_TRUE(received == all) << received.size() << " of " << all.size() << " bytes, or altered";
    EXPECT_GT(budgetStops, 0);
}

}  // namespace
