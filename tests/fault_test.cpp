// The running program under misbehaving clients: whatever one client does, the other pairs keep relaying
// every byte, the count comes back, and the log holds exactly the lines the events call for.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "support/served_program.h"

namespace {

using namespace std::string_literals;

TEST(FaultTest, ResetInTheMiddleOfAMessage) {
    ServedProgram served;
    ClientPair victim = Pair(served.port, "a", "b", 1);
    ClientPair healthy = Pair(served.port, "c", "d", 2);
    victim.first.Send("half a mess");
    // A linger of on with zero seconds makes the close that follows send a reset instead of an
    // orderly end, in the middle of an unterminated message; the partner must still be closed and
    // the other pair must go on untouched.
    linger reset{1, 0};
    ::setsockopt(victim.first.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    victim.first.Close();
    EXPECT_TRUE(victim.second.WaitClosed());
    ExpectIntactRelay(healthy, 7);
    // Only the healthy pair's two Players remain counted; the log ends with one stop line for each
    // of the victim's two clients.
    EXPECT_TRUE(served.WaitForCount("2"));
    EXPECT_EQ(served.Log(),
              "Start Logging\r\nc : a *1\r\nm : b - a\r\nc : c *3\r\nm : d - c\r\ns : b *3\r\ns : a *2\r\n");
}

TEST(FaultTest, HalfCloseStillDeliversTheLastMessage) {
    ServedProgram served;
    ClientPair pair = Pair(served.port, "a", "b", 1);
    pair.first.Send("last words\0"s);
    ::shutdown(pair.first.Fd(), SHUT_WR);
    EXPECT_EQ(pair.second.Receive(11), "last words\0"s);
    EXPECT_TRUE(pair.second.WaitClosed());
    EXPECT_TRUE(pair.first.WaitClosed());
    EXPECT_TRUE(served.WaitForCount("0"));
    EXPECT_EQ(served.Log(), "Start Logging\r\nc : a *1\r\nm : b - a\r\ns : b *1\r\ns : a *0\r\n");
}

TEST(FaultTest, SilentClientsHoldNothingOnceGone) {
    ServedProgram served;
    // Sockets the program holds before any client, so that the twenty silent connections show as
    // exactly twenty more.
    int baseline = served.program->OpenSockets();
    std::vector<TcpClient> silent;
    for (int i = 0; i < 20; ++i)
        silent.emplace_back(served.port);
    ASSERT_TRUE(
        RunningProgram::WaitUntil([&] { return served.program->OpenSockets() == baseline + 20; }, 5000));
    ClientPair pair = Pair(served.port, "a", "b", 1);
    ExpectIntactRelay(pair, 3);
    // Destroying the silent clients must give back their sockets, leaving only the pair's two
    // above the baseline; they never sent a hello, so they add nothing to the count or the log.
    silent.clear();
    EXPECT_TRUE(
        RunningProgram::WaitUntil([&] { return served.program->OpenSockets() == baseline + 2; }, 5000));
    EXPECT_EQ(served.Count(), "2");
    EXPECT_EQ(served.Log(), "Start Logging\r\nc : a *1\r\nm : b - a\r\n");
}

TEST(FaultTest, HelloSentByteByByte) {
    ServedProgram served;
    TcpClient slow(served.port);
    ::setsockopt(slow.Fd(), IPPROTO_TCP, 1 /* TCP_NODELAY */, &slow, sizeof(int));
    std::string hello = FirstMessage(NamedHello("slow", 5));
    // One byte per send with a pause, so the hello arrives over many reads; a count of 1 shows it
    // was still put in the waiting list whole.
    for (char byte : hello) {
        slow.Send(std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(served.WaitForCount("1"));
    TcpClient partner(served.port);
    partner.Send(FirstMessage(NamedHello("partner", 5)));
    EXPECT_EQ(slow.Receive(11), kStartMessage);
    EXPECT_EQ(partner.Receive(11), kStartMessage);
}

TEST(FaultTest, ThousandConnectionsAtOnce) {
    ServedProgram served;
    int baseline = served.program->OpenSockets();
    constexpr int kClients = 1000;
    std::vector<TcpClient> clients(kClients);
    // Non-blocking connects let all thousand be started without waiting on each handshake; a
    // connect may return before it completes.
    for (TcpClient& client : clients) {
        client.Open();
        ::fcntl(client.Fd(), F_SETFL, O_NONBLOCK);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(served.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(client.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ASSERT_TRUE(
        RunningProgram::WaitUntil([&] { return served.program->OpenSockets() == baseline + kClients; }, 5000))
        << served.program->OpenSockets();
    // Blocking again, so the Send and Receive calls below wait as usual.
    for (TcpClient& client : clients)
        ::fcntl(client.Fd(), F_SETFL, 0);

    // Clients 2k and 2k+1 share a key; every tenth pair sends garbage instead and is closed.
    for (int i = 0; i < kClients; ++i) {
        // i / 2 is the pair index, 0 to 499; index 9, 19, 29 and so on sends garbage. For example
        // clients 18 and 19 are pair 9 and are closed, while 20 and 21 share key 11. That makes 50
        // garbage pairs, 100 clients, and 450 matched pairs, 900 clients.
        bool garbage = (i / 2) % 10 == 9;
        clients[i].Send(garbage ? "\x07nonsense\0"s
                                : FirstMessage(NamedHello("p" + std::to_string(i), i / 2 + 1)));
    }
    int paired = 0, closed = 0;
    for (int i = 0; i < kClients; ++i) {
        if ((i / 2) % 10 == 9) {
            closed += clients[i].WaitClosed();
        } else {
            paired += clients[i].Receive(11) == kStartMessage;
        }
    }
    EXPECT_EQ(paired, 900);
    EXPECT_EQ(closed, 100);
    EXPECT_TRUE(served.WaitForCount("900"));
    clients.clear();
    EXPECT_TRUE(served.WaitForCount("0"));
    EXPECT_TRUE(RunningProgram::WaitUntil([&] { return served.program->OpenSockets() == baseline; }, 5000));
    std::string log = served.Log();
    // One connect and one match line per matched pair, 450 each, and one stop line per paired
    // client, 900; garbage senders log nothing.
    EXPECT_EQ(CountLines(log, "c : "), 450);
    EXPECT_EQ(CountLines(log, "m : "), 450);
    EXPECT_EQ(CountLines(log, "s : "), 900);
}

// One client floods a partner that never reads, with large messages or with small ones (which must not cost
// a copy of everything pending per message); it is held back, its pair fails at the stall timeout, and the
// others relay on.
class SlowReaderTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SlowReaderTest, FailsItsOwnPairOnly) {
    ServedProgram served("StallTimeout=1\n");
    ClientPair flooded = Pair(served.port, "sender", "sleeper", 1);
    std::vector<ClientPair> healthy;
    for (std::uint32_t key = 2; key <= 4; ++key) {
        healthy.push_back(Pair(served.port, "h" + std::to_string(key), "g" + std::to_string(key), key));
    }
    std::vector<std::thread> traffic;
    for (std::size_t i = 0; i < healthy.size(); ++i) {
        // Each healthy pair relays on its own thread while the flood runs; the vector is not
        // changed until the joins.
        traffic.emplace_back([&, i] { ExpectIntactRelay(healthy[i], 100 + static_cast<std::uint32_t>(i)); });
    }
    std::string message(GetParam(), 'p');
    message.back() = '\0';
    // At least 64 KiB of whole messages per send: 2048 messages of 32 bytes, or a single 256 KiB
    // message.
    std::string chunk;
    while (chunk.size() < 64 * 1024)
        chunk += message;
    ::fcntl(flooded.first.Fd(), F_SETFL, O_NONBLOCK);
    bool closed = false;
    for (int i = 0; i < 4000 && !closed; ++i) {
        ::send(flooded.first.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        pollfd ready{flooded.first.Fd(), POLLIN, 0};
        // The sleeper sends nothing, so the sender's socket turns readable only when the server
        // closes it; 4000 tries of at least 5 ms each give the one-second stall timeout ample
        // room.
        closed = ::poll(&ready, 1, 5) > 0;
    }
    for (std::thread& t : traffic)
        t.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(served.WaitForCount("6"));
    std::string log = served.Log();
    // Both ends of the flooded pair stop marked with " x", and no healthy pair's stop line shows
    // up.
    EXPECT_NE(log.find("s : sleeper *7 x\r\ns : sender *6 x\r\n"), std::string::npos) << log;
    EXPECT_EQ(CountLines(log, "s : "), 2);
}

INSTANTIATE_TEST_SUITE_P(MessageSizes, SlowReaderTest, ::testing::Values(256 * 1024, 32),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

}  // namespace
