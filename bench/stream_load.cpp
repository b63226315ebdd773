// The load generator's stream mode: how fast one pair can push messages through the relay.
//
//   stream --port P [--size S] [--seconds T] [--server-pid PID] [--read-mib-per-second R]
//       One pair: one side sends S-byte messages (default 1024, the terminator included) as fast as the relay
//       takes them, the other reads as fast as it can, or with R at most R MiB a second (a share every
//       millisecond), each on a thread of its own. Every message carries its number and is checked byte for
//       byte, in order. After a second of warming up, T seconds (default 5) are measured: the bytes that
//       arrived a second, the server's CPU share and CPU time per MiB, and its resident memory at the end.

#include "stream_load.h"

#include "load_common.h"

namespace bench {
namespace {

// A blocking connection that has said hello and got its start message.
int Join(int port, std::uint32_t key, const std::string& name) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    std::string hello = Hello(key, name);
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        Fail("could not send the hello");
    return fd;
}

void AwaitStart(int fd) {
    char start[11];
    for (std::size_t got = 0; got < sizeof start;) {
        ssize_t n = ::recv(fd, start + got, sizeof start - got, 0);
        if (n <= 0)
            Fail("expected the start message");
        got += static_cast<std::size_t>(n);
    }
    if (start[10] != '\0')
        Fail("expected the start message");
}

// Message n: its number in 16 hex digits, a filler letter, the terminator.
void WriteMessage(char* at, std::size_t size, std::uint64_t number) {
    std::snprintf(at, 17, "%016llx", static_cast<unsigned long long>(number));
    std::memset(at + 16, 'a' + static_cast<int>(number % 26), size - 17);
    at[size - 1] = '\0';
}

struct Stream {
    std::size_t size = 1024;
    std::size_t readPerMillisecond = 0;  // 0: as fast as it can
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> bytesRead{0};
};

void Send(int fd, Stream& stream) {
    // 64 messages a send, or one of the largest.
    std::size_t perSend = std::max<std::size_t>(1, 65536 / stream.size);
    std::vector<char> block(perSend * stream.size);
    for (std::uint64_t number = 0; !stream.stop.load(std::memory_order_relaxed);) {
        for (std::size_t i = 0; i < perSend; ++i)
            WriteMessage(block.data() + i * stream.size, stream.size, number++);
        if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) {
            if (!stream.stop)
                Fail("the relay stopped taking the stream");
            return;
        }
    }
}

void Read(int fd, Stream& stream) {
    std::vector<char> chunk(65536), expected(stream.size);
    std::uint64_t number = 0;
    std::size_t within = 0;  // how much of message `number` has been checked
    WriteMessage(expected.data(), stream.size, number);
    Clock::time_point tick = Clock::now();
    for (;;) {
        std::size_t want = chunk.size();
        if (stream.readPerMillisecond > 0) {
            tick += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(tick);
            want = std::min(want, stream.readPerMillisecond);
        }
        ssize_t n = ::recv(fd, chunk.data(), want, 0);
        if (n <= 0) {
            if (!stream.stop)
                Fail("the stream ended early");
            return;
        }
        stream.bytesRead.fetch_add(static_cast<unsigned long long>(n), std::memory_order_relaxed);
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            std::size_t take = std::min(static_cast<std::size_t>(n) - at, stream.size - within);
            if (std::memcmp(chunk.data() + at, expected.data() + within, take) != 0)
                Fail("message " + std::to_string(number) + " arrived altered or out of order");
            at += take;
            within += take;
            if (within == stream.size) {
                within = 0;
                WriteMessage(expected.data(), stream.size, ++number);
            }
        }
    }
}

}  // namespace

int RunStream(const std::map<std::string, std::string>& options) {
    int port = static_cast<int>(Number(options, "port"));
    long pid = Number(options, "server-pid", 0), seconds = Number(options, "seconds", 5);
    Stream stream;
    stream.size = static_cast<std::size_t>(Number(options, "size", 1024));
    if (stream.size < 18)
        Fail("--size is at least 18: a message carries its number");
    stream.readPerMillisecond =
        static_cast<std::size_t>(Number(options, "read-mib-per-second", 0)) * 1024 * 1024 / 1000;
    std::uint32_t key = 0x600000u + static_cast<std::uint32_t>(::getpid() & 0xffff);
    int sender = Join(port, key, "sender");
    int reader = Join(port, key, "reader");
    AwaitStart(sender);
    AwaitStart(reader);
    std::thread sending(Send, sender, std::ref(stream));
    std::thread reading(Read, reader, std::ref(stream));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    unsigned long long bytesFrom = stream.bytesRead;
    double cpuFrom = ProcessCpuSeconds(pid);
    Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    unsigned long long bytes = stream.bytesRead - bytesFrom;
    double cpu = ProcessCpuSeconds(pid) - cpuFrom;
    double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    long resident = pid > 0 ? ResidentKiB(pid) : 0;
    stream.stop = true;
    ::shutdown(sender, SHUT_RDWR);
    ::shutdown(reader, SHUT_RDWR);
    sending.join();
    reading.join();
    ::close(sender);
    ::close(reader);
    double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf(
        "mode=stream size=%zu seconds=%.3f bytes=%llu mib_per_second=%.1f server_cpu_pct=%.0f "
        "server_cpu_ms_per_mib=%.3f server_resident_kib=%ld\n",
        stream.size, elapsed, bytes, mib / elapsed, 100 * cpu / elapsed, mib > 0 ? 1e3 * cpu / mib : 0,
        resident);
    return 0;
}

}  // namespace bench
