// Connection over a real non-blocking socketpair: the framing, the boundary rule and every growth rule.

#include "net/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        for (int fd : fds)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        connection = std::make_unique<Connection>(static_cast<SocketHandle>(fds[0]));
    }
    void TearDown() override {
        connection.reset();
        for (int& fd : fds) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }

    void PeerWrites(const std::string& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::string PeerReadsAll() {
        std::string got;
        char chunk[65536];
        for (ssize_t n; (n = ::read(fds[1], chunk, sizeof chunk)) > 0;)
            got.append(chunk, n);
        return got;
    }

    std::vector<std::string> TakeMessages() {
        std::vector<std::string> messages;
        const char* message = nullptr;
        for (std::int32_t n; (n = connection->NextMessage(&message)) > 0;)
            messages.emplace_back(message, n);
        return messages;
    }

    // Fills the peer's side until the socket would block, so the next send cannot complete.
    void FillPeer() {
        std::string filler(65536, 'f');
        while (::write(fds[0], filler.data(), filler.size()) > 0) {
        }
    }

    int fds[2] = {-1, -1};
    std::unique_ptr<Connection> connection;
    const char* scratch = nullptr;
};

TEST_F(ConnectionTest, NewConnectionHasNothing) {
    EXPECT_FALSE(connection->ReceiveAvailable());
    const char* message = nullptr;
    EXPECT_EQ(connection->NextMessage(&message), -1);
    EXPECT_EQ(connection->PendingLength(), 0);
    EXPECT_EQ(connection->ReceiveCapacity(), 1024);
}

struct ReadStep {
    std::string bytes;
    bool allowsMessages;
    std::vector<std::string> messages;  // taken only when the read allows them
};

struct FramingCase {
    const char* name;
    std::vector<ReadStep> steps;
};

void PrintTo(const FramingCase& c, std::ostream* out) {
    *out << c.name;
}

class FramingTest : public ConnectionTest, public ::testing::WithParamInterface<FramingCase> {};

// The same with reads landing in a shared scratch buffer: messages that end a read are borrowed from it,
// anything else is kept by the connection, and either way the messages come out the same.
TEST_P(FramingTest, HandsOutMessagesOnlyOnABoundary) {
    std::vector<char> shared(client_limits::kReadBudget);
    for (char* scratch : {static_cast<char*>(nullptr), shared.data()}) {
        SCOPED_TRACE(scratch == nullptr ? "own buffer" : "scratch buffer");
        TearDown();
        SetUp();
        int index = 0;
        for (const ReadStep& step : GetParam().steps) {
            SCOPED_TRACE("read " + std::to_string(index++));
            if (!step.bytes.empty())
                PeerWrites(step.bytes);
            ASSERT_EQ(connection->ReceiveAvailable(scratch), step.allowsMessages);
            if (step.allowsMessages) {
                EXPECT_EQ(TakeMessages(), step.messages);
            }
        }
    }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(FramingCase{"TwoMessagesInOneRead", {{"AB\0C\0"s, true, {"AB\0"s, "C\0"s}}}},
                      FramingCase{"UnfinishedTailHoldsBackCompleteMessages",
                                  {{"AB\0C"s, false, {}}, {"\0"s, true, {"AB\0"s, "C\0"s}}}},
                      FramingCase{"LoneNulIsAMessage", {{"\0"s, true, {"\0"s}}}},
                      FramingCase{"EmptyReadAfterAllTakenStillEndsOnBoundary",
                                  {{"x\0"s, true, {"x\0"s}}, {"", true, {}}}},
                      FramingCase{"MessageSplitAcrossThreeReads",
                                  {{"he"s, false, {}},
                                   {"ll"s, false, {}},
                                   {"o\0w"s, false, {}},
                                   {"\0"s, true, {"hello\0"s, "w\0"s}}}},
                      FramingCase{"BytesThatAreNotUtf8PassUntouched",
                                  {{"\xff\xfe\x80\0\x01\0"s, true, {"\xff\xfe\x80\0"s, "\x01\0"s}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two connections read into one scratch buffer in turn. Messages one of them borrowed and has not handed out
// survive the other's read once it keeps its own copy, and come out before what it reads next.
TEST_F(ConnectionTest, BorrowedMessagesSurviveTheNextReadIntoTheScratchBuffer) {
    std::vector<char> shared(client_limits::kReadBudget);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    ::fcntl(other[0], F_SETFL, O_NONBLOCK);
    Connection second(static_cast<SocketHandle>(other[0]));

    PeerWrites("first\0second\0"s);
    ASSERT_TRUE(connection->ReceiveAvailable(shared.data()));
    EXPECT_TRUE(connection->HoldsBorrowed());
    EXPECT_EQ(connection->UnreadLength(), 13);
    const char* message = nullptr;
    ASSERT_EQ(connection->NextMessage(&message), 6);
    EXPECT_EQ(std::string(message, 6), "first\0"s);

    connection->KeepOwnCopy();
    EXPECT_FALSE(connection->HoldsBorrowed());
    ASSERT_EQ(::write(other[1], "XXXXXXXXXXXXXXXXXXXX\0", 21), 21);
    ASSERT_TRUE(second.ReceiveAvailable(shared.data()));

    PeerWrites("third\0"s);
    ASSERT_TRUE(connection->ReceiveAvailable(shared.data()));
    EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"second\0"s, "third\0"s}));
    ASSERT_EQ(second.NextMessages(&message), 21);
    EXPECT_EQ(std::string(message, 21), std::string(20, 'X') + '\0');
    ::close(other[0]);
    ::close(other[1]);
}

TEST_F(ConnectionTest, ReceiveBufferDoublesWhileNoNulArrives) {
    PeerWrites(std::string(3000, 'a'));
    EXPECT_FALSE(connection->ReceiveAvailable());
    EXPECT_EQ(connection->ReceiveCapacity(), 4096);
    EXPECT_EQ(connection->ReceiveLength(), 3000);
    EXPECT_EQ(connection->ReadOffset(), 0);
}

TEST_F(ConnectionTest, BufferIsReusedFromTheStartOnceEverythingWasTaken) {
    PeerWrites(std::string(999, 'a') + '\0');
    ASSERT_TRUE(connection->ReceiveAvailable());
    ASSERT_EQ(TakeMessages().size(), 1u);
    ASSERT_EQ(connection->ReadOffset(), 1000);

    PeerWrites(std::string(23, 'b') + '\0');
    ASSERT_TRUE(connection->ReceiveAvailable());
    EXPECT_EQ(connection->ReadOffset(), 0);
    EXPECT_EQ(connection->ReceiveLength(), 24);
    EXPECT_EQ(connection->ReceiveCapacity(), 1024);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{std::string(23, 'b') + '\0'});
}

TEST_F(ConnectionTest, HeldBytesMoveToTheFrontWhenTheBufferFills) {
    PeerWrites(std::string(899, 'a') + '\0' + std::string(100, 'c'));
    ASSERT_FALSE(connection->ReceiveAvailable());
    PeerWrites("\0"s);
    ASSERT_TRUE(connection->ReceiveAvailable());
    ASSERT_EQ(connection->NextMessage(&scratch), 900);
    // 101 bytes are left unread at offset 900: the next read needs room, and gets it by moving them.
    PeerWrites(std::string(200, 'd') + '\0');
    ASSERT_TRUE(connection->ReceiveAvailable());
    EXPECT_EQ(connection->ReceiveCapacity(), 1024);
    EXPECT_EQ(connection->ReadOffset(), 0);
    EXPECT_EQ(TakeMessages(),
              (std::vector<std::string>{std::string(100, 'c') + '\0', std::string(200, 'd') + '\0'}));
}

TEST_F(ConnectionTest, ALargeMessageLeavesNoLargeBufferBehind) {
    connection->MarkPaired();
    std::string large(400 * 1024, 'L');
    large.back() = '\0';
    std::thread writer([&] {
        for (std::size_t written = 0; written < large.size();) {
            ssize_t n = ::write(fds[1], large.data() + written, large.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string received;
    for (int i = 0; i < 1000 && received.size() < large.size(); ++i) {
        if (connection->ReceiveAvailable()) {
            for (const std::string& message : TakeMessages())
                received += message;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    ASSERT_EQ(received, large);
    EXPECT_GE(connection->ReceiveCapacity(), 400 * 1024);
    PeerWrites("small\0"s);
    ASSERT_TRUE(connection->ReceiveAvailable());
    EXPECT_EQ(connection->ReceiveCapacity(), 1024);
}

TEST_F(ConnectionTest, WhatAClientMayHoldIsBounded) {
    struct {
        const char* what;
        bool paired;
        std::string bytes;
        bool overflowed;
    } cases[] = {
        {"a hello of 64 KiB", false, std::string(64 * 1024 - 1, 'h') + '\0', false},
        {"64 KiB and one byte before the hello", false, std::string(64 * 1024 + 1, 'h'), true},
        {"a hello and more than 64 KiB behind it", false, "hello\0"s + std::string(64 * 1024, 'm'), true},
        {"a paired client's message in progress", true, std::string(200 * 1024, 'm'), false},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        SCOPED_TRACE(c.what);
        if (c.paired)
            connection->MarkPaired();
        PeerWrites(c.bytes);
        for (int i = 0; i < 10 && !connection->Overflowed(); ++i)
            connection->ReceiveAvailable();
        EXPECT_EQ(connection->Overflowed(), c.overflowed);
        EXPECT_LE(connection->UnreadLength(), c.paired ? client_limits::kMaxUnterminated : 64 * 1024);
    }
}

TEST_F(ConnectionTest, SendGoesStraightOutWhenNothingWaits) {
    ASSERT_TRUE(connection->QueueAndSend(std::string(5000, 'q').data(), 5000));
    EXPECT_EQ(connection->PendingLength(), 0);
    EXPECT_EQ(connection->PendingBlocks(), 0u);
    EXPECT_EQ(PeerReadsAll(), std::string(5000, 'q'));
}

TEST_F(ConnectionTest, WhatTheSocketDoesNotTakeWaitsInBlocks) {
    struct {
        int length;
        std::size_t blocks;
    } cases[] = {{4, 1},
                 {5000, 1},
                 {client_limits::kOutputBlock, 1},
                 {client_limits::kOutputBlock + 1, 2},
                 {200000, 4}};
    for (auto c : cases) {
        TearDown();
        SetUp();
        SCOPED_TRACE(c.length);
        FillPeer();
        ASSERT_TRUE(connection->QueueAndSend(std::string(c.length, 'q').data(), c.length));
        EXPECT_EQ(connection->PendingLength(), c.length);
        EXPECT_EQ(connection->PendingBlocks(), c.blocks);
        EXPECT_TRUE(connection->SendPending());  // would block: everything stays
        EXPECT_EQ(connection->PendingLength(), c.length);
    }
}

TEST_F(ConnectionTest, PartialSendQueuesTheRestBehindWhatWaits) {
    // More than the socket can take at once, so the first send is partial.
    std::string first(1 << 20, 'x');
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(connection->QueueAndSend(first.data(), static_cast<std::int32_t>(first.size())));
    std::int32_t held = connection->PendingLength();
    ASSERT_GT(held, 0);
    ASSERT_LT(held, static_cast<std::int32_t>(first.size()));

    std::string second(100000, '2');
    ASSERT_TRUE(connection->QueueAndSend(second.data(), static_cast<std::int32_t>(second.size())));
    EXPECT_EQ(connection->PendingLength(), held + static_cast<std::int32_t>(second.size()));

    std::string received;
    while (received.size() < first.size() + second.size()) {
        received += PeerReadsAll();
        ASSERT_TRUE(connection->SendPending());
    }
    EXPECT_EQ(received, first + second);
    EXPECT_EQ(connection->PendingLength(), 0);
    EXPECT_EQ(connection->PendingBlocks(), 0u);  // given back once everything went
}

TEST_F(ConnectionTest, SmallMessagesToAPeerThatDoesNotReadFillWholeBlocks) {
    // A block per message, or a buffer grown by the message, would copy or allocate for each of the 131,072.
    FillPeer();
    const std::string message = std::string(31, 'm') + '\0';
    for (int i = 0; i < (4 << 20) / 32; ++i)
        ASSERT_TRUE(connection->QueueAndSend(message.data(), 32));
    EXPECT_EQ(connection->PendingLength(), 4 << 20);
    EXPECT_LE(connection->PendingBlocks(),
              static_cast<std::size_t>((4 << 20) / client_limits::kOutputBlock + 8));
}

TEST_F(ConnectionTest, SendToAClosedPeerFailsAndKeepsWhatWaits) {
    ::close(fds[1]);
    fds[1] = -1;
    EXPECT_FALSE(connection->QueueAndSend("abc\0", 4));
    EXPECT_EQ(connection->PendingLength(), 4);
    EXPECT_FALSE(connection->SendPending());
    EXPECT_EQ(connection->PendingLength(), 4);
}

TEST_F(ConnectionTest, ReceiveAfterPeerClosedKeepsWhatWasHeld) {
    PeerWrites("tail"s);
    ::close(fds[1]);
    fds[1] = -1;
    EXPECT_FALSE(connection->ReceiveAvailable());
    EXPECT_EQ(connection->ReceiveLength(), 4);
}

// A loopback TCP pair: its buffers hold far more than a socketpair's, enough to pass the read budget.
TEST(ConnectionBudgetTest, ALongReadStopsAtAMessageBoundaryAndResumes) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int writer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int reader = ::accept(listener, nullptr, nullptr);

    std::string message(3000, 'm');
    message.back() = '\0';
    std::string all;
    while (all.size() < 1000 * message.size())
        all += message;
    ::fcntl(writer, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    for (ssize_t n;
         written < all.size() && (n = ::write(writer, all.data() + written, all.size() - written)) > 0;) {
        written += static_cast<std::size_t>(n);
    }
    ASSERT_GT(written, 2u * client_limits::kReadBudget);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Connection connection(static_cast<SocketHandle>(reader));
    connection.MarkPaired();
    std::string received;
    int budgetStops = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < written - written % message.size() &&
           std::chrono::steady_clock::now() < deadline) {
        // False: the socket ran dry before a boundary; the rest is still on its way over loopback.
        if (!connection.ReceiveAvailable())
            continue;
        EXPECT_LE(connection.UnreadLength(), 2 * client_limits::kReadBudget);
        budgetStops += connection.MorePending();
        const char* next = nullptr;
        for (std::int32_t n; (n = connection.NextMessage(&next)) > 0;)
            received.append(next, n);
    }
    EXPECT_GT(budgetStops, 0);
    EXPECT_EQ(received.size(), written - written % message.size());
    EXPECT_TRUE(received == all.substr(0, received.size()));
    ::close(writer);
    ::close(reader);
    ::close(listener);
}

}  // namespace
