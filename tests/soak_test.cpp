// A bounded soak of the running program: pairs join, relay seeded streams both ways and leave, at random.
// No byte may be lost or altered, the count must come back to 0, and the server's memory must not grow
// from one round of load to the next. KESTRELMOOR_SOAK_SECONDS sets the length (default 40).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "support/served_program.h"

namespace {

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

struct Soak {
    explicit Soak(ServedProgram& served) : served(served), random(20261213) {}

    // One round of load for the given time; every pair is gone when it returns.
    void Round(std::chrono::seconds length) {
        std::vector<ClientPair> live;
        auto deadline = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < deadline && !::testing::Test::HasFailure()) {
            unsigned action = random() % 10;
            if (action < 3 && live.size() < 24) {
                std::uint32_t key = ++pairs;
                live.push_back(Pair(served.port, "w" + std::to_string(key), "n" + std::to_string(key), key));
            } else if (action < 8 && !live.empty()) {
                ClientPair& pair = live[random() % live.size()];
                bool forward = random() % 2 == 0;
                TcpClient& from = forward ? pair.first : pair.second;
                TcpClient& to = forward ? pair.second : pair.first;
                std::string stream =
                    SeededMessages(static_cast<std::uint32_t>(random()), 1 + random() % 20, 4096);
                ASSERT_TRUE(from.Send(stream));
                std::string got = to.Receive(stream.size());
                ASSERT_TRUE(got == stream)
                    << "pair lost or altered bytes: " << got.size() << " of " << stream.size();
                bytes += stream.size();
            } else if (!live.empty()) {
                std::size_t index = random() % live.size();
                bool firstLeaves = random() % 2 == 0;
                (firstLeaves ? live[index].first : live[index].second).Close();
                ASSERT_TRUE((firstLeaves ? live[index].second : live[index].first).WaitClosed());
                live.erase(live.begin() + static_cast<long>(index));
            }
        }
        live.clear();
        EXPECT_TRUE(served.WaitForCount("0"));
    }

    ServedProgram& served;
    std::mt19937 random;
    std::uint32_t pairs = 0;
    std::size_t bytes = 0;
};

TEST(SoakTest, PairsComeAndGoWithoutLossOrGrowth) {
    const char* configured = std::getenv("KESTRELMOOR_SOAK_SECONDS");
    int seconds = configured != nullptr ? std::atoi(configured) : 40;
    ServedProgram served;
    Soak soak(served);
    soak.Round(std::chrono::seconds(seconds / 2));
    long afterFirst = ResidentKiB(served.program->Pid());
    soak.Round(std::chrono::seconds(seconds - seconds / 2));
    long afterSecond = ResidentKiB(served.program->Pid());
    RecordProperty("pairs", static_cast<int>(soak.pairs));
    RecordProperty("relayed_bytes", std::to_string(soak.bytes));
    std::printf("soak: %u pairs, %zu bytes relayed, resident %ld KiB then %ld KiB\n", soak.pairs, soak.bytes,
                afterFirst, afterSecond);
    // A sanitizer's allocator quarantines what is freed, so only a plain build shows the server's own memory.
    if (!KESTRELMOOR_SANITIZED) {
        EXPECT_LE(afterSecond, afterFirst + 1024) << "the server grew between two rounds of the same load";
    }

    std::string log = served.Log();
    EXPECT_EQ(CountLines(log, "c : "), static_cast<int>(soak.pairs));
    EXPECT_EQ(CountLines(log, "m : "), static_cast<int>(soak.pairs));
    EXPECT_EQ(CountLines(log, "s : "), 2 * static_cast<int>(soak.pairs));
    EXPECT_EQ(log.find(" x\r\n"), std::string::npos);
    EXPECT_EQ(served.program->Stderr(), "");  // no alert, and no sanitizer report
}

}  // namespace
