#pragma once
// The built program serving on a free loopback port with logging on, and the client-side helpers the
// end-to-end fault tests share: pairing two clients, checksummed streams, counting log lines.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "hello_builder.h"
#include "support/log_lines.h"
#include "support/running_program.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"

inline const std::string kStartMessage(
    "\x01\x08"
    "02000703\0",
    11);

class ServedProgram {
  public:
    // connectSettings: further lines of the Connect section; descriptorLimit as RunningProgram takes it.
    explicit ServedProgram(const std::string& connectSettings = "", rlim_t descriptorLimit = 0) {
        program = StartServing(
            dir, port,
            [&](int listenPort) {
                dir.Write("kestrelmoor.ini",
                          "[Connect]\nAddress=127.0.0.1\nPort=" + std::to_string(listenPort) +
                              "\nIsShowIP=1\n" + connectSettings + "[General]\nLogging=1\n");
            },
            KESTRELMOOR_PROGRAM, descriptorLimit);
        EXPECT_TRUE(program->WaitForOutput("count: 0\n"));
    }

    // The last count line the console printed.
    std::string Count() const {
        std::string out = program->Stdout();
        std::size_t at = out.rfind("count: ");
        return at == std::string::npos ? "" : out.substr(at + 7, out.find('\n', at) - at - 7);
    }
    bool WaitForCount(const std::string& count, int timeoutMs = 10000) const {
        return RunningProgram::WaitUntil([&] { return Count() == count; }, timeoutMs);
    }
    std::string Log() const { return dir.Read("log.txt"); }

    TempDir dir;
    int port = 0;
    std::unique_ptr<RunningProgram> program;
};

inline HelloFields NamedHello(const std::string& name, std::uint32_t key) {
    HelloFields f;
    f.name = std::u16string(name.begin(), name.end());
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", key);
    f.key = std::u16string(hex, hex + 8);
    return f;
}

struct ClientPair {
    TcpClient first, second;
};

// Two clients with their own key, paired: both have read the start message.
inline ClientPair Pair(int port, const std::string& firstName, const std::string& secondName,
                       std::uint32_t key) {
    ClientPair pair{TcpClient(port), TcpClient()};
    pair.first.Send(FirstMessage(NamedHello(firstName, key)));
    // The second must arrive after the first was admitted, so the log's order is fixed.
    EXPECT_TRUE(pair.first.StaysQuiet(50));
    pair.second.Connect(port);
    pair.second.Send(FirstMessage(NamedHello(secondName, key)));
    EXPECT_EQ(pair.first.Receive(11), kStartMessage);
    EXPECT_EQ(pair.second.Receive(11), kStartMessage);
    return pair;
}

// A stream of messages whose bytes come from a seeded generator: the receiver regenerates and compares.
inline std::string SeededMessages(std::uint32_t seed, int messages, std::size_t maxLength) {
    std::mt19937 random(seed);
    std::string stream;
    for (int i = 0; i < messages; ++i) {
        std::size_t length = random() % maxLength;
        for (std::size_t j = 0; j < length; ++j)
            stream.push_back(static_cast<char>(1 + random() % 255));
        stream.push_back('\0');
    }
    return stream;
}

// A healthy pair's traffic both ways, checked byte for byte.
inline void ExpectIntactRelay(ClientPair& pair, std::uint32_t seed) {
    std::string there = SeededMessages(seed, 50, 2000), back = SeededMessages(seed + 1, 50, 2000);
    std::thread sender([&] { pair.first.Send(there); });
    std::string got = pair.second.Receive(there.size());
    sender.join();
    EXPECT_TRUE(got == there) << "received " << got.size() << " of " << there.size() << " bytes, or altered";
    pair.second.Send(back);
    got = pair.first.Receive(back.size());
    EXPECT_TRUE(got == back) << "received " << got.size() << " of " << back.size() << " bytes, or altered";
}
