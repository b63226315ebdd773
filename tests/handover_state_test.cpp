// The hand-over state, in process: a server with clients of every kind writes its state, a fresh
// Application takes it over on copies of the descriptors (as they arrive in another process), and every
// client carries on as if nothing happened. And a state that is not ours in every detail is refused.

#include <algorithm>
#include <sstream>

#include "handover/state_format.h"
#include "platform/text.h"
#include "support/server_fixture.h"

namespace {

using namespace std::string_literals;

constexpr int kNoWait = 1;
constexpr int kAttachable = 2;

HelloFields Hello(std::u16string name, std::u16string key = u"0000abcd", int flags = 0,
                  std::vector<std::u16string> allow = {}) {
    HelloFields f;
    f.name = std::move(name);
    f.key = std::move(key);
    f.flags = flags;
    f.allow = std::move(allow);
    return f;
}

// Numbered messages, so that a loss, a repeat or a reordering shows.
std::string Numbered(const std::string& tag, int from, int count, std::size_t size) {
    std::string all;
    for (int i = from; i < from + count; ++i) {
        std::string message = tag + std::to_string(i) + ":";
        message.resize(size - 1, static_cast<char>('a' + i % 26));
        all += message + '\0';
    }
    return all;
}

std::string ViewText(const PlayerView& view, bool withPending = true) {
    std::ostringstream text;
    text << ToNarrow(view.name) << " key=" << view.matchKey << " version=" << view.version
         << " ip=" << view.ipv4 << " since=" << view.since.time_since_epoch().count()
         << " sent=" << view.bytesSent;
    if (withPending)
        text << " pending=" << view.outputPending;
    return text.str();
}

// Everything the status shows that the hand-over must keep, one line each, sorted: descriptor numbers
// change, so the order of pairs may.
std::string StateTable(const StatusSnapshot& s) {
    std::vector<std::string> lines;
    for (const PlayerView& w : s.waiting)
        lines.push_back("waiting " + ViewText(w));
    for (const PairView& p : s.pairs)
        lines.push_back("pair " + ViewText(p.first) + " | " + ViewText(p.second));
    for (const AttachedView& a : s.attached)
        lines.push_back("attached " + ViewText(a.player) + " to " + ToNarrow(a.attachedTo));
    std::sort(lines.begin(), lines.end());
    std::ostringstream text;
    for (const std::string& line : lines)
        text << line << "\n";
    const ServerCounters& c = s.counters;
    text << "connections=" << s.connections << " players=" << s.players << " admitted=" << c.hellosAdmitted
         << " rejected=" << c.hellosRejected << " matched=" << c.pairsMatched
         << " ended=" << c.relaysEndedNormally << " failed=" << c.relaysFailed
         << " dropped=" << c.relaysDropped << " relayed=" << c.bytesRelayed
         << " accepted=" << s.connectionsAccepted;
    for (std::uint64_t refused : s.connectionsRefused)
        text << " refused=" << refused;
    return text.str();
}

std::vector<std::string> WaitingOrder(const Application& application) {
    std::vector<std::string> names;
    for (Player* player : application.Waiting().All())
        names.push_back(ToNarrow(*player->Name()));
    return names;
}

class HandoverStateTest : public ServerFixture {
  protected:
    // Writes the state and copies the descriptors, as a successor receives them in another process.
    std::string TakeState() {
        std::vector<int> descriptors;
        std::string bytes = EncodeHandoverState(application->CaptureForHandover(descriptors));
        handed.descriptors.clear();
        for (int fd : descriptors)
            handed.descriptors.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        return bytes;
    }

    // The old program lets go of its sockets, as it does once the successor confirmed, and a new
    // Application takes over from the state.
    void TakeOver(const std::string& bytes) {
        std::u16string failure;
        ASSERT_TRUE(DecodeHandoverState(bytes, handed.descriptors.size(), handed.record, failure))
            << ToNarrow(failure);
        application->Relinquish();
        application.reset();
        application = std::make_unique<Application>(loop.AsWindow(), &handed);
        loop.SetHandlers({application.get(),
                          [](void* a, int command) { static_cast<Application*>(a)->OnCommand(command); },
                          [](void* a, SocketHandle socket, int event) {
                              static_cast<Application*>(a)->OnSocketEvent(socket, event);
                          }});
        application->ShowStartingStatus(kConsoleFrontEnd.panel());
        application->TakeOverClients();
        ASSERT_FALSE(application->ListeningFailed());
        application->Server()->StartAcceptThread();
    }

    void HandOver() { TakeOver(TakeState()); }

    bool OutputHeldFor(std::u16string_view name) {
        for (const PairView& pair : application->TakeStatusSnapshot().pairs) {
            for (const PlayerView& player : {pair.first, pair.second}) {
                if (player.name == name && player.outputPending > 0)
                    return true;
            }
        }
        return false;
    }

    // Sends what the client's socket takes, the server running between tries, until nothing more has
    // gone for a while: a reader that does not read holds the rest back.
    void Feed(TcpClient& client, const std::string& bytes, std::size_t& offset) {
        for (int idle = 0; offset < bytes.size() && idle < 50;) {
            ssize_t sent = ::send(client.Fd(), bytes.data() + offset, bytes.size() - offset,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
            idle = sent > 0 ? 0 : idle + 1;
            offset += sent > 0 ? static_cast<std::size_t>(sent) : 0;
            loop.DispatchReady(1);
        }
    }

    // Reads until count bytes arrived at the reader, feeding the rest of the sender's bytes meanwhile.
    std::string ReceiveWhileFeeding(TcpClient& reader, std::size_t count, TcpClient& sender,
                                    const std::string& bytes, std::size_t& offset) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char chunk[65536];
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (offset < bytes.size()) {
                ssize_t sent = ::send(sender.Fd(), bytes.data() + offset, bytes.size() - offset,
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
                offset += sent > 0 ? static_cast<std::size_t>(sent) : 0;
            }
            loop.DispatchReady(1);
            ssize_t n = ::recv(reader.Fd(), chunk, std::min(sizeof chunk, count - got.size()), MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

    HandedOver handed;
};

TEST_F(HandoverStateTest, EveryKindOfClientCarriesOnExactly) {
    // Before its hello: half of it has come.
    std::string early = FirstMessage(Hello(u"early", u"00000077"));
    TcpClient beforeHello = JoinWith(early.substr(0, 20));

    // Waiting, two of one key who want only a newcomer: which of them it meets first must not change.
    TcpClient waitingA = Join(Hello(u"wa", u"00000001", 0, {u"newcomer"}));
    TcpClient waitingB = Join(Hello(u"wb", u"00000001", 0, {u"newcomer"}));

    // Paired, streaming, with output held for a reader that does not read and a message split in two.
    TcpClient sender = Join(Hello(u"sender", u"00000002"));
    TcpClient slow = Join(Hello(u"slow", u"00000002"));
    ASSERT_EQ(sender.Receive(11, pump), kStart);
    std::string toSlow = Numbered("s", 0, 2000, 1000) + "split-be";
    std::size_t fedToSlow = 0;
    Feed(sender, toSlow, fedToSlow);

    // Attached: a watcher attached to both Players of an attachable pair.
    TcpClient host = Join(Hello(u"host", u"00000003", kAttachable));
    TcpClient guest = Join(Hello(u"guest", u"00000003", kAttachable));
    TcpClient watcher = Join(Hello(u"watch", u"00000003", kNoWait, {u"host", u"guest"}));
    ASSERT_EQ(host.Receive(11, pump), kStart);
    ASSERT_EQ(guest.Receive(11, pump), kStart);

    // Draining: its partner left in order while output was still owed to it.
    TcpClient leaver = Join(Hello(u"leaver", u"00000004"));
    TcpClient owed = Join(Hello(u"owed", u"00000004"));
    ASSERT_EQ(leaver.Receive(11, pump), kStart);
    // Only as much as leaves some output held for it: more would hold the leaver back, and its end of
    // the stream with it.
    std::string toOwed;
    for (int i = 0; i < 4000 && !OutputHeldFor(u"owed"); i += 8) {
        std::string chunk = Numbered("d", i, 8, 1000);
        std::uint64_t relayed = application->Counters().bytesRelayed;
        leaver.Send(chunk);
        toOwed += chunk;
        ASSERT_TRUE(
            PumpUntil([&] { return application->Counters().bytesRelayed == relayed + chunk.size(); }));
    }
    ASSERT_TRUE(OutputHeldFor(u"owed"));
    leaver.Close();
    ASSERT_TRUE(PumpUntil([&] { return application->PlayerCount() == 7; }));

    StatusSnapshot before = application->TakeStatusSnapshot();
    ASSERT_EQ(before.connections, 9u);  // seven Players, one before its hello, one draining
    std::vector<std::string> waitingBefore = WaitingOrder(*application);
    ASSERT_EQ(waitingBefore.size(), 2u);
    std::string beforeTable = StateTable(before);
    ASSERT_NE(beforeTable.find("pending="), std::string::npos);
    bool outputHeld = false;
    for (const PairView& pair : before.pairs)
        outputHeld = outputHeld || pair.first.outputPending > 0 || pair.second.outputPending > 0;
    ASSERT_TRUE(outputHeld) << beforeTable;
    // The sender whose partner reads nothing is held back by flow control.
    std::size_t pausedBefore = application->Server()->PausedCount();
    ASSERT_GT(pausedBefore, 0u);

    HandOver();

    EXPECT_EQ(StateTable(application->TakeStatusSnapshot()), beforeTable);
    EXPECT_EQ(WaitingOrder(*application), waitingBefore);
    EXPECT_EQ(application->Server()->PausedCount(), pausedBefore);

    // The split message ends, and the slow reader gets every byte once and in order, then the rest.
    toSlow += "fore\0"s;
    EXPECT_EQ(ReceiveWhileFeeding(slow, 11 + toSlow.size(), sender, toSlow, fedToSlow), kStart + toSlow);
    slow.Send("back\0"s);
    EXPECT_EQ(sender.Receive(5, pump), "back\0"s);

    // The drain delivers what was owed, then ends the stream in order.
    EXPECT_EQ(owed.Receive(11 + toOwed.size(), pump, 20000), kStart + toOwed);
    EXPECT_TRUE(owed.WaitClosed(pump));

    // The client before its hello finishes it and is admitted.
    beforeHello.Send(early.substr(20));
    EXPECT_TRUE(PumpUntil([&] { return application->Waiting().size() == 3; }))
        << application->Waiting().size();

    // A newcomer meets the first waiting Player in the old order.
    TcpClient newcomer = Join(Hello(u"newcomer", u"00000001"));
    EXPECT_EQ(newcomer.Receive(11, pump), kStart);
    TcpClient& first = waitingBefore.front() == "wa" ? waitingA : waitingB;
    TcpClient& second = waitingBefore.front() == "wa" ? waitingB : waitingA;
    EXPECT_EQ(first.Receive(11, pump), kStart);
    EXPECT_TRUE(second.StaysQuiet(30, pump));

    // The attached watcher still hangs on the host: when the host leaves, it goes too.
    EXPECT_TRUE(watcher.StaysQuiet(30, pump));
    host.Close();
    EXPECT_TRUE(watcher.WaitClosed(pump));
    EXPECT_TRUE(guest.WaitClosed(pump));

    // One log across both programs: no Stop or second Start line, and the new one writes on.
    EXPECT_EQ(Log().find("Stop Logging"), std::string::npos);
    EXPECT_EQ(Log().find("Start Logging", 1), std::string::npos);
    EXPECT_NE(Log().find("m : newcomer - w"), std::string::npos);
}

TEST_F(HandoverStateTest, ListeningGoesOnThroughTheHandOver) {
    TcpClient waiting = Join(Hello(u"w"));
    std::string state = TakeState();
    // Accepting has stopped, listening has not: a connect now waits in the backlog for the successor.
    TcpClient during(port);
    during.Send(FirstMessage(Hello(u"during")));
    Settle();
    EXPECT_EQ(application->PlayerCount(), 1u);
    TakeOver(state);
    EXPECT_EQ(during.Receive(11, pump), kStart);
    EXPECT_EQ(waiting.Receive(11, pump), kStart);
}

TEST_F(HandoverStateTest, AChangedPortMovesListeningAndThePairsStay) {
    TcpClient a = Join(Hello(u"a"));
    TcpClient b = Join(Hello(u"b"));
    ASSERT_EQ(a.Receive(11, pump), kStart);
    int oldPort = port;
    port = FreePort();
    std::ofstream(settingsPath) << "[Connect]\nAddress=127.0.0.1\nPort=" << port
                                << "\nIsShowIP=1\n[General]\nLogging=1\n";
    HandOver();
    EXPECT_EQ(application->Server()->GetPort(), port);
    a.Send("moved\0"s);
    EXPECT_EQ(b.Receive(11 + 6, pump), kStart + "moved\0"s);
    TcpClient newcomer = Join(Hello(u"newcomer"));
    EXPECT_EQ(application->PlayerCount(), 3u);
    TcpClient late;
    EXPECT_FALSE(late.Connect(oldPort)) << "the old port still listens";
}

TEST_F(HandoverStateTest, AFailedHandOverLeavesTheServerServingEverything) {
    TcpClient a = Join(Hello(u"a"));
    TcpClient b = Join(Hello(u"b"));
    ASSERT_EQ(a.Receive(11, pump), kStart);
    std::vector<int> descriptors;
    application->CaptureForHandover(descriptors);
    TcpClient during(port);
    during.Send(FirstMessage(Hello(u"during")));
    application->ResumeServing();
    ASSERT_TRUE(PumpUntil([&] { return application->PlayerCount() == 3; }));
    a.Send("still here\0"s);
    EXPECT_EQ(b.Receive(11 + 11, pump), kStart + "still here\0"s);
    TcpClient after = Join(Hello(u"after"));
    EXPECT_EQ(after.Receive(11, pump), kStart);
    EXPECT_EQ(during.Receive(11, pump), kStart);
}

// A state is taken only whole, of the version this program writes, with exactly the descriptors it names.
TEST_F(HandoverStateTest, RefusesAStateItCannotTakeWhole) {
    TcpClient a = Join(Hello(u"a"));
    TcpClient b = Join(Hello(u"b"));
    TcpClient early = JoinWith("\x01");
    std::vector<int> descriptors;
    HandoverRecord record = application->CaptureForHandover(descriptors);
    std::string good = EncodeHandoverState(record);
    application->ResumeServing();

    std::string newerVersion = good;
    newerVersion[8] = 2;
    HandoverRecord unlinked = record;
    unlinked.players[0].peer = 0;
    HandoverRecord sharedSocket = record;
    sharedSocket.players[1].descriptor = sharedSocket.players[0].descriptor;
    struct {
        const char* what;
        std::string bytes;
        std::size_t descriptorCount;
        const char* reason;
    } cases[] = {
        {"empty", "", descriptors.size(), "not a hand-over state"},
        {"another file", "[Connect]\nPort=1\n", descriptors.size(), "not a hand-over state"},
        {"unknown version", newerVersion, descriptors.size(),
         "format version 2 is not one this program knows"},
        {"cut after the version", good.substr(0, 12), descriptors.size(), "cut short"},
        {"cut in the middle", good.substr(0, good.size() / 2), descriptors.size(), "cut short"},
        {"last byte missing", good.substr(0, good.size() - 1), descriptors.size(), "cut short"},
        {"bytes past the end", good + "x", descriptors.size(), "cut short"},
        {"one descriptor too many", good, descriptors.size() + 1, "descriptors"},
        {"one descriptor too few", good, descriptors.size() - 1, "descriptors"},
        {"a peer that is itself", EncodeHandoverState(unlinked), descriptors.size(), "do not agree"},
        {"two Players on one socket", EncodeHandoverState(sharedSocket), descriptors.size(), "do not agree"},
    };
    for (const auto& c : cases) {
        HandoverRecord taken;
        taken.uptimeMs = 12345;
        std::u16string failure;
        EXPECT_FALSE(DecodeHandoverState(c.bytes, c.descriptorCount, taken, failure)) << c.what;
        EXPECT_NE(ToNarrow(failure).find(c.reason), std::string::npos) << c.what << ": " << ToNarrow(failure);
        EXPECT_EQ(taken.uptimeMs, 12345) << c.what << ": the record was touched";
    }
    HandoverRecord taken;
    std::u16string failure;
    EXPECT_TRUE(DecodeHandoverState(good, descriptors.size(), taken, failure)) << ToNarrow(failure);
    EXPECT_EQ(taken.players.size(), 2u);
    EXPECT_EQ(taken.server.connections.size(), 3u);
}

}  // namespace
