// The running program against what one hostile host can do cheaply: fill the descriptor table, connect and
// never say hello, send a first message without end, flood. Healthy pairs beside it keep every byte, new
// pairs are still matched, and what the attacker held is given back.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "support/served_program.h"

namespace {

using namespace std::string_literals;

// Clients that connect at once without waiting for the server to accept them.
std::vector<TcpClient> ConnectMany(int port, int count) {
    std::vector<TcpClient> clients(static_cast<std::size_t>(count));
    for (TcpClient& client : clients) {
        client.Open();
        ::fcntl(client.Fd(), F_SETFL, O_NONBLOCK);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(client.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    return clients;
}

// How many of the clients the server has closed (end of stream or reset) within the time.
int CountClosed(std::vector<TcpClient>& clients, int timeoutMs) {
    std::vector<bool> closed(clients.size(), false);
    int count = 0;
    RunningProgram::WaitUntil(
        [&] {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (closed[i])
                    continue;
                char byte;
                ssize_t n = ::recv(clients[i].Fd(), &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN &&
                               errno != EINPROGRESS)) {
                    closed[i] = true;
                    ++count;
                }
            }
            return count == static_cast<int>(clients.size());
        },
        timeoutMs);
    return count;
}

// Clients that many need descriptors beyond the usual soft limit of the test process.
void AllowManyDescriptors() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct FullTableCase {
    const char* name;
    std::string settings;  // MaxClients far above the descriptor limit: accept itself runs out
};

void PrintTo(const FullTableCase& c, std::ostream* out) {
    *out << c.name;
}

class FullTableTest : public ::testing::TestWithParam<FullTableCase> {};

TEST_P(FullTableTest, ListeningGoesOnAndTheExcessIsClosedAtOnce) {
    constexpr rlim_t kDescriptors = 128;
    ServedProgram served(GetParam().settings, kDescriptors);
    int baseline = served.program->OpenSockets();
    std::vector<TcpClient> idle = ConnectMany(served.port, 300);
    // Everything the program cannot hold is turned away, not left hanging in the backlog.
    int closed = CountClosed(idle, 3000);
    EXPECT_GE(closed, 300 - static_cast<int>(kDescriptors));
    EXPECT_LE(served.program->OpenSockets(), static_cast<int>(kDescriptors));

    idle.clear();
    ASSERT_TRUE(RunningProgram::WaitUntil([&] { return served.program->OpenSockets() == baseline; }, 5000));
    ClientPair pair = Pair(served.port, "a", "b", 1);
    ExpectIntactRelay(pair, 5);
    EXPECT_EQ(served.program->Stdout().find("待ち受けを中断しました"), std::string::npos);
    EXPECT_EQ(served.program->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, FullTableTest,
                         ::testing::Values(FullTableCase{"DefaultLimit", ""},
                                           FullTableCase{"OutOfDescriptors", "MaxClients=100000\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A descriptor limit just past select's range leaves two numbers where clients live: the server still serves
// a pair there, and a client with no room left is turned away at once, without holding the next one back.
TEST(HostileClientTest, ALimitJustPastSelectsRangeServesAPairAndTurnsTheRestAwayAtOnce) {
    ServedProgram served("", 1026);
    ClientPair pair = Pair(served.port, "a", "b", 1);
    ExpectIntactRelay(pair, 9);
    std::vector<TcpClient> excess = ConnectMany(served.port, 30);
    EXPECT_EQ(CountClosed(excess, 3000), 30);
    ExpectIntactRelay(pair, 11);
}

TEST(HostileClientTest, ShutdownDoesNotWaitOnAFullBacklog) {
    AllowManyDescriptors();
    ServedProgram served("MaxClients=100000\n", 64);
    // The table is full and the backlog fills faster than accepting sheds it.
    std::vector<TcpClient> waiting = ConnectMany(served.port, 5000);
    EXPECT_EQ(served.program->Stop(SIGTERM, 3000), 0) << served.program->Stderr();
    EXPECT_NE(served.Log().find("Stop Logging\r\n"), std::string::npos);
}

TEST(HostileClientTest, ClientsThatNeverSayHelloAreClosed) {
    ServedProgram served("HelloTimeout=1\n");
    int baseline = served.program->OpenSockets();
    ClientPair pair = Pair(served.port, "a", "b", 1);
    std::vector<TcpClient> silent = ConnectMany(served.port, 10);
    TcpClient half(served.port);
    half.Send("\x01x0 half a hello");
    TcpClient trickle(served.port);
    bool trickleClosed = false;
    for (int i = 0; i < 40 && !trickleClosed; ++i) {
        trickle.Send("x");
        trickleClosed = trickle.WaitClosed({}, 100);
    }
    EXPECT_TRUE(trickleClosed);
    EXPECT_TRUE(half.WaitClosed());
    EXPECT_EQ(CountClosed(silent, 3000), 10);
    ExpectIntactRelay(pair, 9);
    EXPECT_TRUE(
        RunningProgram::WaitUntil([&] { return served.program->OpenSockets() == baseline + 2; }, 5000));
    EXPECT_EQ(served.Log(), "Start Logging\r\nc : a *1\r\nm : b - a\r\n");
}

TEST(HostileClientTest, LargeFirstMessagesHoldLittleAndNothingOnceClosed) {
    ServedProgram served;
    int baseline = served.program->OpenSockets();
    long residentBefore = served.program->ResidentKiB();
    // Without a NUL, and framed but rejected: neither may hold more than the cap before a hello.
    std::string endless(1 << 20, 'z'), rejected = std::string(60 * 1024, '\x07') + '\0';
    for (const std::string* first : {&endless, &rejected}) {
        std::vector<TcpClient> clients = ConnectMany(served.port, 200);
        for (TcpClient& client : clients) {
            ::fcntl(client.Fd(), F_SETFL, 0);
            ::send(client.Fd(), first->data(), first->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        EXPECT_EQ(CountClosed(clients, 10000), 200);
    }
    EXPECT_TRUE(RunningProgram::WaitUntil([&] { return served.program->OpenSockets() == baseline; }, 5000));
    // 200 rejected clients' buffers alone would be 12 MiB. A sanitizer holds freed memory back on purpose.
    if (!KESTRELMOOR_SANITIZED) {
        long grown = served.program->ResidentKiB() - residentBefore;
        EXPECT_LT(grown, 4 * 1024) << "KiB kept after the clients were closed";
    }
    ClientPair pair = Pair(served.port, "a", "b", 1);
    ExpectIntactRelay(pair, 3);
}

// Pairs whose reader never reads: their senders are held back, the server holds little for them, the relays
// fail at the stall timeout, and once they are gone the memory is the system's again.
TEST(HostileClientTest, ReadersThatNeverReadStayWithinTheBudgetAndGiveTheMemoryBack) {
    constexpr long kBudgetKiB = 32 * 1024;
    ServedProgram served("MaxBufferedMiB=32\nStallTimeout=2\n");
    ClientPair healthy = Pair(served.port, "a", "b", 1);
    long residentBefore = served.program->ResidentKiB();
    std::vector<ClientPair> attackers;
    for (std::uint32_t key = 2; key < 34; ++key)
        attackers.push_back(Pair(served.port, "s" + std::to_string(key), "z" + std::to_string(key), key));

    std::string message(64 * 1024, 'p');
    message.back() = '\0';
    long residentPeak = residentBefore;
    std::vector<bool> closed(attackers.size(), false);
    std::size_t closedCount = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (closedCount < attackers.size() && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < attackers.size(); ++i) {
            if (closed[i])
                continue;
            int fd = attackers[i].first.Fd();
            if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN && errno != EWOULDBLOCK) {
                closed[i] = true;
                ++closedCount;
            }
        }
        residentPeak = std::max(residentPeak, served.program->ResidentKiB());
    }
    EXPECT_EQ(closedCount, attackers.size());
    ExpectIntactRelay(healthy, 7);
    attackers.clear();
    EXPECT_TRUE(served.WaitForCount("2"));
    if (!KESTRELMOOR_SANITIZED) {
        EXPECT_LT(residentPeak - residentBefore, kBudgetKiB + 16 * 1024) << "KiB at the peak";
        // Freed memory goes back once the total has stayed down for a few of the checks that run every
        // second.
        long residentAfter = 0;
        RunningProgram::WaitUntil(
            [&] { return (residentAfter = served.program->ResidentKiB()) - residentBefore < 4 * 1024; },
            10000);
        EXPECT_LT(residentAfter - residentBefore, 4 * 1024) << "KiB kept after the attackers left";
        std::printf("resident memory: %ld KiB before, %ld KiB at the peak, %ld KiB after\n", residentBefore,
                    residentPeak, residentAfter);
    }
}

TEST(HostileClientTest, FloodOfTinyMessagesLeavesOthersServed) {
    ServedProgram served;
    ClientPair flood = Pair(served.port, "flooder", "reader", 1);
    std::vector<ClientPair> healthy;
    for (std::uint32_t key = 2; key <= 3; ++key)
        healthy.push_back(Pair(served.port, "h" + std::to_string(key), "g" + std::to_string(key), key));

    std::string tiny;
    for (int i = 0; i < 2 << 20; ++i)
        tiny += static_cast<char>(1 + i % 200) + "\0"s;
    std::thread flooding([&] { flood.first.Send(tiny); });
    std::string arrived;
    std::thread reading([&] { arrived = flood.second.Receive(tiny.size(), {}, 60000); });
    for (std::size_t i = 0; i < healthy.size(); ++i)
        ExpectIntactRelay(healthy[i], 40 + static_cast<std::uint32_t>(i));
    ClientPair newcomers = Pair(served.port, "n1", "n2", 9);
    ExpectIntactRelay(newcomers, 50);
    flooding.join();
    reading.join();
    EXPECT_TRUE(arrived == tiny) << "received " << arrived.size() << " of " << tiny.size()
                                 << " bytes, or altered";
}

}  // namespace
