// Flow control, end to end with the built program: a partner that reads late holds its sender back rather
// than making the server hold what it sends, and gets every byte in the end.

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/served_program.h"

namespace {

// Numbered 1 KiB messages, so that a lost, doubled or reordered one shows.
std::string NumberedMessages(std::size_t total) {
    std::string stream;
    stream.reserve(total);
    for (std::size_t i = 0; stream.size() < total; ++i) {
        std::string number = std::to_string(i) + ":";
        stream += number + std::string(1023 - number.size(), static_cast<char>('a' + i % 26)) + '\0';
    }
    return stream;
}

TEST(FlowControlTest, AReaderThatStartsLateGetsEveryByteWhileTheServerHoldsLittle) {
    ServedProgram served;
    ClientPair pair = Pair(served.port, "sender", "late", 1);
    long residentBefore = served.program->ResidentKiB();
    const std::string stream = NumberedMessages(48u << 20);
    std::thread sending([&] { pair.first.Send(stream); });

    long residentPeak = residentBefore;
    auto readFrom = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < readFrom) {
        residentPeak = std::max(residentPeak, served.program->ResidentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string arrived = pair.second.Receive(stream.size(), {}, 60000);
    sending.join();
    EXPECT_EQ(arrived.size(), stream.size());
    EXPECT_TRUE(arrived == stream) << "bytes lost, doubled or out of order";
    EXPECT_TRUE(pair.second.StaysQuiet(100)) << "more than was sent";
    EXPECT_EQ(served.Log().find(" x"), std::string::npos) << served.Log();
    if (!KESTRELMOOR_SANITIZED) {
        EXPECT_LE(residentPeak - residentBefore, 16 * 1024) << "KiB the server grew while the reader waited";
        std::printf("resident memory: %ld KiB before, %ld KiB at the peak\n", residentBefore, residentPeak);
    }
}

}  // namespace
