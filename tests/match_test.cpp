// Admission, matching, relay and removal, in process: an Application on loopback and real TCP clients.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <random>
#include <thread>

#include "net/client_limits.h"
#include "status/metrics_exposition.h"
#include "status/status_report.h"
#include "support/server_fixture.h"

namespace {

HelloFields Hello(std::u16string name, std::u16string key = u"0000abcd", int flags = 0,
                  std::vector<std::u16string> allow = {}, std::vector<std::u16string> deny = {}) {
    HelloFields f;
    f.name = std::move(name);
    f.key = std::move(key);
    f.flags = flags;
    f.allow = std::move(allow);
    f.deny = std::move(deny);
    return f;
}

constexpr int kNoWait = 1;
constexpr int kAttachable = 2;

using namespace std::string_literals;

class MatchTest : public ServerFixture {
  protected:
    void SetUp() override {
        connectSettings = "StallTimeout=1\n";
        ServerFixture::SetUp();
    }
};

TEST_F(MatchTest, PairsAndSendsTheStartMessageToBoth) {
    TcpClient alice = Join(Hello(u"alice"));
    EXPECT_EQ(application->PlayerCount(), 1u);
    EXPECT_EQ(application->Waiting().size(), 1u);
    EXPECT_TRUE(alice.StaysQuiet(20, pump));

    TcpClient bob = Join(Hello(u"bob"));
    EXPECT_EQ(bob.Receive(11, pump), kStart);
    EXPECT_EQ(alice.Receive(11, pump), kStart);
    EXPECT_TRUE(alice.StaysQuiet(20, pump));
    EXPECT_TRUE(bob.StaysQuiet(20, pump));
    EXPECT_EQ(application->PlayerCount(), 2u);
    EXPECT_TRUE(application->Waiting().empty());
    EXPECT_EQ(Log(), "Start Logging\r\nc : alice *1\r\nm : bob - alice\r\n");
}

TEST_F(MatchTest, RelaysEveryByteBothWays) {
    TcpClient a = Join(Hello(u"a"));
    TcpClient b = Join(Hello(u"b"));
    ASSERT_EQ(a.Receive(11, pump), kStart);
    ASSERT_EQ(b.Receive(11, pump), kStart);

    std::string notUtf8 = "\xff\xfe\xc0\x80 raw\0"s;
    std::string batch = "one\0\0two\0"s;  // several messages and a lone NUL in one read
    a.Send(notUtf8 + batch);
    EXPECT_EQ(b.Receive(notUtf8.size() + batch.size(), pump), notUtf8 + batch);

    // A message split across reads goes nowhere until its NUL arrives; then everything held goes.
    b.Send("first\0hal"s);
    EXPECT_TRUE(a.StaysQuiet(30, pump));
    b.Send("f\0"s);
    EXPECT_EQ(a.Receive(11, pump), "first\0half\0"s);

    std::string big(512 * 1024, 'm');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(1 + i % 255);
    a.Send(big + '\0');
    EXPECT_EQ(b.Receive(big.size() + 1, pump, 20000), big + '\0');

    // Many messages, more than one read takes in: the rest is read on a later turn, not left behind.
    std::string burst;
    for (int i = 0; burst.size() < 512 * 1024; ++i)
        burst += std::string(1023, static_cast<char>('a' + i % 26)) + '\0';
    a.Send(burst);
    EXPECT_EQ(b.Receive(burst.size(), pump, 20000), burst);
}

TEST_F(MatchTest, MessagesBehindAHelloAreRelayedOnlyWhenItPairs) {
    TcpClient waiting = JoinWith(FirstMessage(Hello(u"w")) + "dropped\0"s);
    TcpClient newcomer = JoinWith(FirstMessage(Hello(u"n")) + "hello peer\0"s);
    EXPECT_EQ(waiting.Receive(11 + 11, pump), kStart + "hello peer\0"s);
    EXPECT_EQ(newcomer.Receive(11, pump), kStart);
    EXPECT_TRUE(newcomer.StaysQuiet(30, pump));
}

TEST_F(MatchTest, FirstMessagesThatFailTheTestsAreClosedSilently) {
    std::string valid = FirstMessage(Hello(u"ok"));
    struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"first unit above 2", "\x03" + valid.substr(1)},
        {"third unit not 0", valid.substr(0, 2) + "1" + valid.substr(3)},
        {"empty message", "\0"s},
        {"two units", "\x01x\0"s},
        {"version too old", Utf16ToUtf8(u"\x01x0" + HelloBody({.version = u"010002ff"})) + '\0'},
        {"noWait without allow list", FirstMessage(Hello(u"lone", u"0000abcd", kNoWait))},
        {"valid hello behind a rejected one", "\x03\0"s + valid},
    };
    for (const auto& c : cases) {
        TcpClient client = JoinWith(c.bytes);
        EXPECT_TRUE(client.WaitClosed(pump)) << c.what;
        EXPECT_EQ(application->PlayerCount(), 0u) << c.what;
    }
    TcpClient secondUnitFree = JoinWith(
        "\x02\xe3\x83\x9b"
        "0" +
        valid.substr(3));
    EXPECT_EQ(application->PlayerCount(), 1u);
    EXPECT_EQ(Log(), "Start Logging\r\nc : ok *1\r\n");
}

TEST_F(MatchTest, MatchingRules) {
    struct {
        const char* what;
        HelloFields waiting, newcomer;
        bool paired;
    } cases[] = {
        {"different keys", Hello(u"a", u"00000001", 0, {u"b"}), Hello(u"b", u"00000002", 0, {u"a"}), false},
        {"waiting denies", Hello(u"a", u"0000abcd", 0, {}, {u"b"}), Hello(u"b"), false},
        {"newcomer denies", Hello(u"a"), Hello(u"b", u"0000abcd", 0, {}, {u"a"}), false},
        {"allowed and denied", Hello(u"a", u"0000abcd", 0, {u"b"}, {u"b"}), Hello(u"b"), false},
        {"allow list names the newcomer", Hello(u"a", u"0000abcd", 0, {u"b"}), Hello(u"b"), true},
        {"allow list misses the newcomer", Hello(u"a", u"0000abcd", 0, {u"c"}), Hello(u"b"), false},
        {"names differ in case", Hello(u"a", u"0000abcd", 0, {u"B"}), Hello(u"b"), false},
    };
    for (const auto& c : cases) {
        TcpClient waiting = Join(c.waiting);
        TcpClient newcomer = Join(c.newcomer);
        EXPECT_EQ(application->Waiting().empty(), c.paired) << c.what;
        EXPECT_EQ(newcomer.Receive(11, pump, c.paired ? 5000 : 50), c.paired ? kStart : "") << c.what;
        waiting.Close();
        newcomer.Close();
        ASSERT_TRUE(PumpUntil([&] { return application->PlayerCount() == 0; })) << c.what;
    }
}

TEST_F(MatchTest, NewcomerTakesTheFirstCompatibleInThePoolsOrder) {
    TcpClient first = Join(Hello(u"first", u"0000abcd", 0, {u"new"}));
    TcpClient second = Join(Hello(u"second", u"0000abcd", 0, {u"new"}));
    TcpClient other = Join(Hello(u"other", u"00000009"));
    // Two that would each take the newcomer: the pool's order decides, not arrival.
    std::vector<std::u16string> sameKey;
    for (Player* waiting : application->Waiting().All()) {
        if (waiting->MatchKey() == 0xabcd)
            sameKey.push_back(*waiting->Name());
    }
    ASSERT_EQ(sameKey.size(), 2u);
    TcpClient newcomer = Join(Hello(u"new"));
    EXPECT_NE(Log().find("m : new - " + Utf16ToUtf8(sameKey.front()) + "\r\n"), std::string::npos) << Log();
    EXPECT_EQ(application->Waiting().size(), 2u);
}

TEST_F(MatchTest, NoWaitPlayerIsCountedButNeverWaits) {
    TcpClient lone = Join(Hello(u"lone", u"0000abcd", kNoWait, {u"nobody"}));
    EXPECT_EQ(application->PlayerCount(), 1u);
    EXPECT_TRUE(application->Waiting().empty());
    TcpClient later = Join(Hello(u"nobody"));
    EXPECT_EQ(application->Waiting().size(), 1u);  // the lone one is never looked at again
    EXPECT_TRUE(lone.StaysQuiet(20, pump));
    lone.Send("ignored\0"s);
    EXPECT_TRUE(later.StaysQuiet(30, pump));
    EXPECT_EQ(Log(), "Start Logging\r\nc : lone *1\r\nc : nobody *2\r\n");
}

TEST_F(MatchTest, AttachedPlayersLeaveWithThePlayerTheyWatch) {
    TcpClient host = Join(Hello(u"host", u"00000001", kAttachable));
    TcpClient guest = Join(Hello(u"guest", u"00000001"));
    ASSERT_EQ(host.Receive(11, pump), kStart);
    TcpClient waitingAttachable = Join(Hello(u"idle", u"00000003", kAttachable));
    // Attaches whatever its key, and even when the watched Player denies it; not to one still waiting.
    TcpClient watcher = Join(Hello(u"watcher", u"00000002", kNoWait, {u"host", u"idle"}));
    EXPECT_EQ(application->PlayerCount(), 4u);

    guest.Close();
    EXPECT_TRUE(watcher.WaitClosed(pump));
    EXPECT_TRUE(host.WaitClosed(pump));
    EXPECT_EQ(application->PlayerCount(), 1u);
    EXPECT_TRUE(waitingAttachable.StaysQuiet(20, pump));
    EXPECT_EQ(Log(),
              "Start Logging\r\nc : host *1\r\nm : guest - host\r\nc : idle *3\r\nc : watcher *4\r\n"
              "s : host *3\r\ns : guest *1\r\n");
}

// What docs/PROTOCOL.md promises of attaching: nothing reaches the attached client, nothing of its reaches
// anyone, and its own leaving changes nothing for the pair.
TEST_F(MatchTest, AttachedPlayerHearsNothingAndIsHeardByNoOne) {
    TcpClient host = Join(Hello(u"host", u"00000001", kAttachable));
    TcpClient guest = Join(Hello(u"guest", u"00000001"));
    ASSERT_EQ(host.Receive(11, pump), kStart);
    ASSERT_EQ(guest.Receive(11, pump), kStart);
    TcpClient watcher = Join(Hello(u"watcher", u"00000002", kNoWait, {u"host"}));
    ASSERT_EQ(application->PlayerCount(), 3u);

    host.Send("to guest\0"s);
    guest.Send("to host\0"s);
    watcher.Send("to anyone\0"s);
    EXPECT_EQ(guest.Receive(9, pump), "to guest\0"s);
    EXPECT_EQ(host.Receive(8, pump), "to host\0"s);
    EXPECT_TRUE(watcher.StaysQuiet(20, pump));
    EXPECT_TRUE(host.StaysQuiet(20, pump));
    EXPECT_TRUE(guest.StaysQuiet(20, pump));

    watcher.Close();
    ASSERT_TRUE(PumpUntil([&] { return application->PlayerCount() == 2; }));
    host.Send("still here\0"s);
    EXPECT_EQ(guest.Receive(11, pump), "still here\0"s);
}

TEST_F(MatchTest, NoWaitPlayerCanAttachAndPairOnOneAdmission) {
    TcpClient host = Join(Hello(u"host", u"00000001", kAttachable));
    TcpClient guest = Join(Hello(u"guest", u"00000001"));
    TcpClient partner = Join(Hello(u"partner", u"00000002"));
    TcpClient watcher = Join(Hello(u"watcher", u"00000002", kNoWait, {u"host", u"partner"}));
    EXPECT_EQ(watcher.Receive(11, pump), kStart);
    EXPECT_EQ(partner.Receive(11, pump), kStart);

    // The watcher goes with the host; its own partner must not be left with a peer that is gone.
    host.Close();
    EXPECT_TRUE(guest.WaitClosed(pump));
    EXPECT_TRUE(watcher.WaitClosed(pump));
    EXPECT_TRUE(partner.WaitClosed(pump));
    EXPECT_EQ(application->PlayerCount(), 0u);
    EXPECT_EQ(
        Log(),
        "Start Logging\r\nc : host *1\r\nm : guest - host\r\nc : partner *3\r\nm : watcher - partner\r\n"
        "s : guest *3\r\ns : host *2\r\ns : partner *0\r\n");
}

TEST_F(MatchTest, ClosesRemoveThePairPeerFirst) {
    TcpClient a = Join(Hello(u"a")), b = Join(Hello(u"b"));
    TcpClient c = Join(Hello(u"c")), d = Join(Hello(u"d"));
    TcpClient waiting = Join(Hello(u"w", u"00000007"));
    EXPECT_EQ(application->PlayerCount(), 5u);
    a.Close();
    EXPECT_TRUE(b.WaitClosed(pump));
    EXPECT_EQ(application->PlayerCount(), 3u);
    waiting.Close();
    ASSERT_TRUE(PumpUntil([&] { return application->PlayerCount() == 2; }));
    EXPECT_TRUE(application->Waiting().empty());
    c.Send("still here\0"s);
    EXPECT_EQ(d.Receive(11 + 11, pump), kStart + "still here\0"s);
    EXPECT_EQ(Log(),
              "Start Logging\r\nc : a *1\r\nm : b - a\r\nc : c *3\r\nm : d - c\r\nc : w *5\r\n"
              "s : b *4\r\ns : a *3\r\ns : w *2\r\n");
}

TEST_F(MatchTest, ClientThatLeavesBeforeItsHelloIsDroppedAtOnce) {
    TcpClient silent(port), partial(port);
    partial.Send("\x01x0 half a hello");
    Settle();
    EXPECT_EQ(application->Server()->ConnectionCount(), 2u);
    silent.Close();
    partial.Close();
    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 0; }));
    EXPECT_EQ(Log(), "Start Logging\r\n");
}

TEST_F(MatchTest, NamesAreLoggedOnOneLine) {
    TcpClient broken = Join(Hello(u"evil\r\nm : forged\x7f"));
    TcpClient invalid =
        JoinWith(Utf16ToUtf8(u"\x01x0" + HelloBody(Hello(u"abc", u"00000002")).substr(0, 28)) +
                 "a\xff"
                 "b!\0"s);
    EXPECT_EQ(application->PlayerCount(), 2u);
    EXPECT_EQ(Log(),
              "Start Logging\r\nc : evil??m : forged? *1\r\nc : a\xef\xbf\xbd"
              "b *2\r\n");
}

TEST_F(MatchTest, StreamWithoutANulPastOneMebibyteIsClosed) {
    TcpClient flood(port);
    std::string chunk(64 * 1024, 'z');
    bool closed = false;
    for (int i = 0; i < 64 && !closed; ++i) {
        ::send(flood.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        closed = flood.WaitClosed(pump, 5);
    }
    EXPECT_TRUE(closed || flood.WaitClosed(pump));
    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 0; }));
}

TEST_F(MatchTest, EverythingSentBeforeACloseIsRelayed) {
    TcpClient sender = Join(Hello(u"sender")), receiver = Join(Hello(u"receiver"));
    ASSERT_EQ(receiver.Receive(11, pump), kStart);
    ASSERT_EQ(sender.Receive(11, pump), kStart);
    // More than one read may take, all of it in the server's socket before the close: the read stops at
    // its budget with the close already known.
    std::string messages;
    for (int i = 0; messages.size() < client_limits::kReadBudget * 3 / 2; ++i)
        messages += "message " + std::to_string(i) + std::string(1000, '.') + '\0';
    ASSERT_TRUE(sender.Send(messages));
    // The server is not pumped meanwhile: it must not read before the close is there too.
    int unsent = -1;
    for (int i = 0; i < 500 && unsent != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::ioctl(sender.Fd(), SIOCOUTQ, &unsent);
    }
    ASSERT_EQ(unsent, 0);
    sender.Close();
    EXPECT_TRUE(receiver.Receive(messages.size(), pump) == messages);
    EXPECT_TRUE(receiver.WaitClosed(pump));
    EXPECT_EQ(application->PlayerCount(), 0u);
}

// Reads until the end of the stream; `reset` tells a reset from an orderly end.
std::string ReceiveToEnd(TcpClient& client, const Pump& pump, bool& reset, int timeoutMs = 20000) {
    std::string got;
    reset = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pump();
        ssize_t n = ::recv(client.Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            got.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return got;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            reset = true;
            return got;
        }
    }
    ADD_FAILURE() << "no end of stream";
    return got;
}

// A game's last messages (its result, a goodbye) come just before its client leaves: a partner that reads
// late still gets all of them, then an orderly end.
TEST_F(MatchTest, PartnerThatReadsLateGetsEveryByteThenAnOrderlyEnd) {
    TcpClient leaver = Join(Hello(u"leaver")), late = Join(Hello(u"late"));
    ASSERT_EQ(leaver.Receive(11, pump), kStart);
    ASSERT_EQ(late.Receive(11, pump), kStart);
    std::string messages;
    for (int i = 0; messages.size() < (1u << 20); ++i)
        messages += std::string(1023, static_cast<char>(1 + i % 250)) + '\0';
    std::thread sending([&] {
        leaver.Send(messages);
        leaver.Close();
    });
    auto readFrom = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < readFrom)
        pump();
    sending.join();
    bool reset = false;
    std::string arrived = ReceiveToEnd(late, pump, reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(arrived.size(), messages.size()) << "bytes lost: " << messages.size() - arrived.size();
    EXPECT_TRUE(arrived == messages);
    EXPECT_EQ(application->PlayerCount(), 0u);
    // The drained connection is closed once its client has ended its side too.
    late.Close();
    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 0; }));
    EXPECT_EQ(Log(),
              "Start Logging\r\nc : leaver *1\r\nm : late - leaver\r\ns : late *1\r\ns : leaver *0\r\n");
}

// A reader that takes nothing holds its partner back instead of making the server hold what it sends, and
// once it has taken nothing for the stall timeout the relay fails: the reader is reset, since what was owed
// to it is thrown away, and the other pairs go on.
TEST_F(MatchTest, ReaderThatNeverReadsHoldsItsPartnerBackThenFailsAtTheStallTimeout) {
    TcpClient sender = Join(Hello(u"sender")), sleeper = Join(Hello(u"sleeper"));
    TcpClient c = Join(Hello(u"c", u"00000002")), d = Join(Hello(u"d", u"00000002"));
    ASSERT_EQ(sender.Receive(11, pump), kStart);
    ASSERT_EQ(d.Receive(11, pump), kStart);

    std::string chunk(64 * 1024, 'p');
    chunk.back() = '\0';
    std::size_t sent = 0, mostHeld = 0;
    auto heldBackSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - heldBackSince < std::chrono::milliseconds(300)) {
        pump();
        ssize_t n = ::send(sender.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            heldBackSince = std::chrono::steady_clock::now();
        }
        mostHeld = std::max(mostHeld, application->BytesHeldForClients());
    }
    EXPECT_GT(sent, static_cast<std::size_t>(client_limits::kPauseAbove)) << "the sender was never read";
    EXPECT_EQ(application->PlayerCount(), 4u) << "failed before the stall timeout";
    EXPECT_LE(mostHeld, 1u << 20) << "bytes held for a reader that reads nothing";
    // The status and the metrics say who is held back.
    StatusSnapshot held = application->TakeStatusSnapshot(SnapshotDetail::kEveryPlayer);
    ASSERT_EQ(held.pairs.size(), 2u);
    EXPECT_EQ(held.heldBack, 1u);
    const PairView& flooded = held.pairs[0].first.name == u"sender" ? held.pairs[0] : held.pairs[1];
    EXPECT_TRUE(flooded.first.heldBack && !flooded.second.heldBack);
    EXPECT_NE(StatusTable(held).find(" 1>2\n"), std::string::npos) << StatusTable(held);
    EXPECT_NE(MetricsExposition(held).find("\nkestrelmoor_held_back_clients 1\n"), std::string::npos);

    EXPECT_TRUE(SendUntilClosed(sender));
    EXPECT_TRUE(PumpUntil([&] { return application->PlayerCount() == 2; }));
    bool reset = false;
    ReceiveToEnd(sleeper, pump, reset);
    EXPECT_TRUE(reset) << "the reader lost its output and must not see an orderly end";
    c.Send("fine\0"s);
    EXPECT_EQ(d.Receive(5, pump), "fine\0"s);
    std::string log = Log();
    EXPECT_NE(log.find("s : sleeper *3 x\r\ns : sender *2 x\r\n"), std::string::npos) << log;
}

// A client that ends only its sending side has left the game, but still reads: everything relayed to it
// arrives before its connection ends, in order, then an orderly end.
TEST_F(MatchTest, ClientThatShutsDownItsSendingSideStillGetsWhatItIsOwed) {
    TcpClient talker = Join(Hello(u"talker")), leaver = Join(Hello(u"leaver"));
    ASSERT_EQ(talker.Receive(11, pump), kStart);
    ASSERT_EQ(leaver.Receive(11, pump), kStart);
    std::string stream;
    for (int i = 0; stream.size() < (2u << 20); ++i)
        stream += std::string(1023, static_cast<char>(1 + i % 250)) + '\0';
    std::thread sending([&] { talker.Send(stream); });
    // The leaver reads nothing until much is owed to it, then says goodbye and ends its side.
    ASSERT_TRUE(PumpUntil([&] { return application->Server()->PausedCount() == 1; }));
    ASSERT_TRUE(leaver.Send("bye\0"s));
    ::shutdown(leaver.Fd(), SHUT_WR);
    EXPECT_EQ(talker.Receive(4, pump), "bye\0"s);
    bool reset = false;
    std::string arrived = ReceiveToEnd(leaver, pump, reset);
    EXPECT_FALSE(reset);
    std::size_t owed = application->Counters().bytesRelayed - 4;
    EXPECT_GT(owed, static_cast<std::size_t>(client_limits::kPauseAbove));
    EXPECT_EQ(arrived.size(), owed) << "bytes lost: " << owed - arrived.size();
    EXPECT_TRUE(arrived == stream.substr(0, arrived.size()));
    sending.join();
    talker.Close();
    EXPECT_TRUE(PumpUntil([&] { return application->Server()->ConnectionCount() == 0; }));
}

// A drain is given up only when its client takes nothing for the deadline: one reading slowly but steadily
// gets everything, however long the whole takes. The deadline is brought down to 2 s here; the drain, at
// 200 KiB/s, takes about twice that (what the server holds plus the system's send buffer), and the server
// sees progress each time the system's buffer has room again.
TEST_F(MatchTest, ASlowButSteadyDrainFinishes) {
    TcpClient leaver = Join(Hello(u"leaver")), slow = Join(Hello(u"slow"));
    ASSERT_EQ(leaver.Receive(11, pump), kStart);
    ASSERT_EQ(slow.Receive(11, pump), kStart);
    std::string messages;
    for (int i = 0; messages.size() < (2u << 20); ++i)
        messages += std::string(1023, static_cast<char>(1 + i % 250)) + '\0';
    std::thread sending([&] {
        leaver.Send(messages);
        leaver.Close();
    });
    std::string arrived;
    char chunk[8192];
    bool ended = false;
    auto nextStep = std::chrono::steady_clock::now();
    while (!ended && arrived.size() <= messages.size()) {
        pump();
        auto now = std::chrono::steady_clock::now();
        application->Server()->CloseOverdue(now - std::chrono::hours(1), now - std::chrono::seconds(2),
                                            now - std::chrono::hours(1));
        // Quickly until the leaver's end is through and the drain begins, then 8 KiB every 40 ms.
        if (now < nextStep)
            continue;
        if (application->PlayerCount() == 0)
            nextStep = now + std::chrono::milliseconds(40);
        ssize_t n = ::recv(slow.Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            arrived.append(chunk, static_cast<std::size_t>(n));
        ended = n == 0 || (n < 0 && errno != EAGAIN);
    }
    sending.join();
    EXPECT_EQ(arrived.size(), messages.size()) << "bytes lost: " << messages.size() - arrived.size();
    EXPECT_TRUE(arrived == messages);
    EXPECT_EQ(application->Counters().relaysEndedNormally, 1u);
    EXPECT_EQ(application->Counters().relaysFailed, 0u);
}

TEST_F(MatchTest, WaitingPoolFindsWhatAScanOfTheWholePoolFinds) {
    // Players built straight from hello bodies: three keys, a few names, allow and deny lists drawn at random
    // (the last name is nobody's). Newcomers that find no partner wait in their turn, and waiting Players
    // leave now and then, as they do when their clients close.
    std::mt19937 random(11);
    const std::u16string names[] = {u"a", u"b", u"c", u"d", u"nobody"};
    auto randomList = [&] {
        std::vector<std::u16string> list;
        for (const std::u16string& name : names) {
            if (random() % 4 == 0)
                list.push_back(name);
        }
        return list;
    };
    const std::u16string keys[] = {u"00000001", u"00000002", u"00000003"};
    std::vector<std::unique_ptr<Player>> players;
    auto randomPlayer = [&](SocketHandle socket) {
        HelloFields f = Hello(names[random() % 4], keys[random() % 3], 0, randomList(), randomList());
        players.push_back(std::make_unique<Player>(socket, HelloBody(f)));
        return players.back().get();
    };
    WaitingPool pool;
    std::set<Player*> whole;
    for (SocketHandle socket = 1; socket <= 200; ++socket) {
        Player* waiting = randomPlayer(socket);
        pool.Insert(waiting);
        whole.insert(waiting);
    }
    int paired = 0;
    for (SocketHandle socket = 1000; socket < 2000; ++socket) {
        Player* newcomer = randomPlayer(socket);
        Player* expected = nullptr;
        for (Player* candidate : whole) {
            if (candidate->IsCompatible(*newcomer)) {
                expected = candidate;
                break;
            }
        }
        ASSERT_EQ(pool.FirstCompatible(*newcomer), expected);
        if (expected != nullptr) {
            ++paired;
            pool.Erase(expected);
            whole.erase(expected);
        } else {
            pool.Insert(newcomer);
            whole.insert(newcomer);
        }
        if (random() % 3 == 0 && !whole.empty()) {
            Player* leaving = *std::next(whole.begin(), static_cast<long>(random() % whole.size()));
            pool.Erase(leaving);
            whole.erase(leaving);
        }
        ASSERT_EQ(pool.size(), whole.size());
    }
    EXPECT_GT(paired, 200);
    EXPECT_EQ(pool.All(), whole);
    for (Player* leaving : whole)
        pool.Erase(leaving);
    EXPECT_TRUE(pool.empty());
    EXPECT_EQ(pool.size(), 0u);
}

class MatchWithoutLogTest : public ServerFixture {
  protected:
    void SetUp() override {
        logging = false;
        ServerFixture::SetUp();
    }
};

TEST_F(MatchWithoutLogTest, NothingIsWritten) {
    TcpClient a = Join(Hello(u"a")), b = Join(Hello(u"b"));
    ASSERT_EQ(a.Receive(11, pump), kStart);
    a.Close();
    EXPECT_TRUE(b.WaitClosed(pump));
    EXPECT_FALSE(dir.Exists("log.txt"));
}

}  // namespace
