// SocketServer in process over loopback TCP, with the real epoll loop delivering its notifications.

#include "net/socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "app/command_ids.h"
#include "net/address_text.h"
#include "platform/posix/event_loop.h"
#include "platform/text.h"
#include "support/tcp_client.h"

namespace {

struct Recorded {
    std::vector<int> commands;
    std::vector<std::pair<SocketHandle, int>> socketEvents;
};

class SocketServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop.SetHandlers(
            {&recorded, [](void* r, int command) { static_cast<Recorded*>(r)->commands.push_back(command); },
             [](void* r, SocketHandle socket, int event) {
                 static_cast<Recorded*>(r)->socketEvents.emplace_back(socket, event);
             }});
        server = std::make_unique<SocketServer>(loop.AsWindow());
    }

    // Listens on a free loopback port and starts accepting.
    int StartServer() {
        std::u16string host = u"127.0.0.1";
        std::uint32_t ipv4 = 0;
        int port = ListenOnFreePort(host, ipv4);
        EXPECT_NE(port, 0);
        server->StartAcceptThread();
        return port;
    }

    // A port free a moment ago may be taken by another program before the server binds it: another
    // one is tried then. The port listened on, or 0.
    int ListenOnFreePort(std::u16string& host, std::uint32_t& ipv4) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            int port = FreePort();
            std::u16string text;
            if (server->Listen(port, host, text, ipv4))
                return port;
        }
        return 0;
    }

    // Pumps the loop until the condition holds or five seconds pass.
    bool PumpUntil(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            loop.DispatchReady(10);
        }
        return true;
    }

    std::size_t Accepted() {
        std::size_t n = 0;
        for (int command : recorded.commands)
            n += command == CMD_CLIENT_ACCEPTED;
        return n;
    }

    bool SawEvent(SocketHandle socket, int event) {
        for (auto& [s, e] : recorded.socketEvents) {
            if (s == socket && e == event)
                return true;
        }
        return false;
    }

    // The server-side socket of the only accepted client.
    SocketHandle OnlySocket() {
        EXPECT_TRUE(PumpUntil([&] { return !recorded.socketEvents.empty(); }));
        return recorded.socketEvents.empty() ? kNoSocket : recorded.socketEvents.front().first;
    }

    EventLoop loop;
    Recorded recorded;
    std::unique_ptr<SocketServer> server;
};

TEST_F(SocketServerTest, AddressTextLeavesOutOnlyTheDefaultPort) {
    struct {
        int port;
        const char16_t* text;
    } cases[] = {{DEFAULT_PORT, u"127.0.0.1"}, {80, u"127.0.0.1:80"}, {0, u"127.0.0.1:0"}};
    // The text alone: listening on these ports would take the default port, or port 80, from whoever has it.
    for (auto c : cases)
        EXPECT_EQ(AddressText(htonl(INADDR_LOOPBACK), c.port), c.text);
}

TEST_F(SocketServerTest, EmptyAddressResolvesAndShowsTheHostName) {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::u16string host;
    std::uint32_t ipv4 = 0;
    ASSERT_NE(ListenOnFreePort(host, ipv4), 0);
    EXPECT_EQ(host, FromNarrow(name));
    EXPECT_NE(ipv4, 0u);
}

TEST_F(SocketServerTest, UnresolvableAddressIsAnAlert) {
    std::u16string host = u"no-such-host.invalid", text = u"unchanged";
    std::uint32_t ipv4 = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(server->Listen(FreePort(), host, text, ipv4));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Alert: アドレスが無効です。\n");
    EXPECT_EQ(text, u"unchanged");
    EXPECT_EQ(server->GetPort(), 0);
}

TEST_F(SocketServerTest, BusyPortFailsWithoutAMessage) {
    int port = StartServer();
    SocketServer second(loop.AsWindow());
    std::u16string host = u"127.0.0.1", text;
    std::uint32_t ipv4 = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(second.Listen(port, host, text, ipv4));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(second.GetPort(), 0);
}

TEST_F(SocketServerTest, ListenWithoutADescriptorToSpareClosesNothing) {
    ASSERT_NE(::fcntl(0, F_GETFD), -1);
    int port = FreePort();
    std::vector<int> opened;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        opened.push_back(fd);
    std::u16string host = u"127.0.0.1", text;
    std::uint32_t ipv4 = 0;
    bool listening = server->Listen(port, host, text, ipv4);
    bool standardInputOpen = ::fcntl(0, F_GETFD) != -1;
    for (int fd : opened)
        ::close(fd);
    EXPECT_FALSE(listening);
    EXPECT_TRUE(standardInputOpen);
}

TEST_F(SocketServerTest, AcceptedClientsGetEntriesAndNotifications) {
    int port = StartServer();
    TcpClient a(port), b(port);
    ASSERT_TRUE(PumpUntil([&] { return Accepted() == 2; }));
    EXPECT_EQ(server->ConnectionCount(), 2u);
    // Write readiness arrives once right after registration.
    ASSERT_TRUE(PumpUntil([&] { return recorded.socketEvents.size() >= 2; }));
    for (auto& [socket, event] : recorded.socketEvents)
        EXPECT_EQ(event, kSocketWrite);
}

TEST_F(SocketServerTest, ReceiveSendAndClose) {
    int port = StartServer();
    TcpClient client(port);
    SocketHandle socket = OnlySocket();

    client.Send(std::string("AB\0C", 4));
    ASSERT_TRUE(PumpUntil([&] { return SawEvent(socket, kSocketRead); }));
    server->Lock();
    EXPECT_FALSE(server->Receive(socket));
    server->Unlock();
    recorded.socketEvents.clear();
    client.Send(std::string(1, '\0'));
    ASSERT_TRUE(PumpUntil([&] { return SawEvent(socket, kSocketRead); }));
    server->Lock();
    ASSERT_TRUE(server->Receive(socket));
    const char* message = nullptr;
    EXPECT_EQ(server->NextMessage(socket, &message), 3);
    EXPECT_EQ(std::string(message, 3), std::string("AB\0", 3));
    EXPECT_EQ(server->NextMessage(socket, &message), 2);
    EXPECT_EQ(server->NextMessage(socket, &message), -1);
    EXPECT_TRUE(server->Send(socket, "reply", 6));
    server->Unlock();
    EXPECT_EQ(client.Receive(6), std::string("reply\0", 6));

    client.Close();
    EXPECT_TRUE(PumpUntil([&] { return SawEvent(socket, kSocketClose); }));
}

// Reads of different clients land in one shared buffer: what one client sent and was not handed out yet
// survives the next client's read.
TEST_F(SocketServerTest, MessagesNotHandedOutSurviveAnotherClientsRead) {
    int port = StartServer();
    TcpClient first(port);
    SocketHandle firstSocket = OnlySocket();
    TcpClient second(port);
    SocketHandle secondSocket = kNoSocket;
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& [s, e] : recorded.socketEvents)
            secondSocket = s != firstSocket ? s : secondSocket;
        return secondSocket != kNoSocket;
    }));

    first.Send(std::string("one\0", 4));
    second.Send(std::string("second\0", 7));
    ASSERT_TRUE(
        PumpUntil([&] { return SawEvent(firstSocket, kSocketRead) && SawEvent(secondSocket, kSocketRead); }));
    server->Lock();
    ASSERT_TRUE(server->Receive(firstSocket));
    ASSERT_TRUE(server->Receive(secondSocket));
    const char* messages = nullptr;
    ASSERT_EQ(server->NextMessages(firstSocket, &messages), 4);
    EXPECT_EQ(std::string(messages, 4), std::string("one\0", 4));
    ASSERT_EQ(server->NextMessages(secondSocket, &messages), 7);
    EXPECT_EQ(std::string(messages, 7), std::string("second\0", 7));
    server->Unlock();
}

TEST_F(SocketServerTest, BlockedSendIsFinishedByWriteNotifications) {
    int port = StartServer();
    TcpClient client(port);
    SocketHandle socket = OnlySocket();
    std::string big(8 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + (i / 4096) % 26);

    server->Lock();
    ASSERT_TRUE(server->Send(socket, big.data(), static_cast<std::int32_t>(big.size())));
    EXPECT_GT(server->FindConnection(socket)->PendingLength(), 0);
    server->Unlock();

    Pump flushOnWrite = [&] {
        recorded.socketEvents.clear();
        loop.DispatchReady(0);
        for (auto& [s, e] : recorded.socketEvents) {
            if (e == kSocketWrite) {
                server->Lock();
                EXPECT_TRUE(server->Flush(s));
                server->Unlock();
            }
        }
    };
    EXPECT_EQ(client.Receive(big.size(), flushOnWrite, 20000), big);
    EXPECT_EQ(server->FindConnection(socket)->PendingLength(), 0);
}

TEST_F(SocketServerTest, SocketWithoutEntryIsClosedAsLost) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SocketHandle stranger = static_cast<SocketHandle>(pair[0]);
    server->Lock();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(server->Send(stranger, "x", 2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Alert: Lost Connection\n");
    EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);  // closed

    const char* message = reinterpret_cast<const char*>(0x1);
    EXPECT_EQ(server->NextMessage(stranger, &message), -1);
    EXPECT_EQ(message, reinterpret_cast<const char*>(0x1));
    EXPECT_EQ(server->ConnectionCount(), 0u);
    server->Unlock();
    ::close(pair[1]);
}

TEST_F(SocketServerTest, CloseDropsTheEntryAndAReusedValueStartsFresh) {
    int port = StartServer();
    TcpClient first(port);
    SocketHandle socket = OnlySocket();
    // A rejected first message followed by a hello in the same read: nothing of it may be readable later.
    first.Send(std::string("bad\0hello\0", 10));
    ASSERT_TRUE(PumpUntil([&] { return SawEvent(socket, kSocketRead); }));
    server->Lock();
    ASSERT_TRUE(server->Receive(socket));
    const char* message = nullptr;
    ASSERT_EQ(server->NextMessage(socket, &message), 4);
    server->Close(socket, SocketServer::CloseKind::kOrderly);
    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_EQ(server->FindConnection(socket), nullptr);
    EXPECT_EQ(server->NextMessage(socket, &message), -1);
    EXPECT_EQ(server->NextMessages(socket, &message), -1);
    server->Unlock();
    EXPECT_TRUE(first.WaitClosed());

    // The system hands the freed value out again; connect until a client gets it.
    std::vector<TcpClient> later;
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
        recorded.socketEvents.clear();
        later.emplace_back(port);
        ASSERT_TRUE(PumpUntil([&] { return !recorded.socketEvents.empty(); }));
        reused = recorded.socketEvents.front().first == socket;
    }
    ASSERT_TRUE(reused);
    EXPECT_EQ(server->ConnectionCount(), later.size());
    EXPECT_EQ(server->FindConnection(socket)->UnreadLength(), 0);
}

TEST_F(SocketServerTest, NumberFreedByCloseIsNotClosedAgain) {
    int port = StartServer();
    TcpClient client(port);
    SocketHandle socket = OnlySocket();
    server->Lock();
    server->Close(socket, SocketServer::CloseKind::kOrderly);
    server->Unlock();
    // Another descriptor takes the freed number; the server's end must leave it alone.
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int reused = ::fcntl(devNull, F_DUPFD_CLOEXEC, static_cast<int>(socket));
    ::close(devNull);
    ASSERT_EQ(reused, static_cast<int>(socket));
    server.reset();
    EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "another descriptor under the freed number was closed";
    ::close(reused);
}

TEST_F(SocketServerTest, DestructionClosesClientsAndEndsTheAcceptThread) {
    int port = StartServer();
    TcpClient a(port), b(port);
    ASSERT_TRUE(PumpUntil([&] { return Accepted() == 2; }));
    server.reset();
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    TcpClient late;
    EXPECT_FALSE(late.Connect(port));
}

TEST_F(SocketServerTest, ServerOnPortZeroStillEndsItsThread) {
    std::u16string host = u"127.0.0.1", text;
    std::uint32_t ipv4 = 0;
    ASSERT_TRUE(server->Listen(0, host, text, ipv4));
    EXPECT_EQ(server->GetPort(), 0);
    server->StartAcceptThread();
    server.reset();  // must return: closing the listening socket wakes the blocked accept
}

}  // namespace
