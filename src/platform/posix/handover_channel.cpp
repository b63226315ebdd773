#include "platform/posix/handover_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The kernel's limit of descriptors in one message (SCM_MAX_FD).
constexpr std::size_t kDescriptorsPerMessage = 253;

constexpr char kTakenOver = 'K';
constexpr char kRefused = 'F';

struct Header {
    std::uint64_t length;
    std::uint64_t descriptors;
};

// Waits until the channel is ready for the events or the deadline passed; false then.
bool WaitReady(int channel, short events, HandoverDeadline deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{channel, events, 0};
        int got = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (got > 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
    }
}

bool SendAll(int channel, const char* data, std::size_t length, HandoverDeadline deadline,
             std::string& failure) {
    while (length > 0) {
        ssize_t sent = ::send(channel, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            length -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitReady(channel, POLLOUT, deadline)) {
                failure = "the successor did not take the state in time";
                return false;
            }
        } else {
            failure = std::string("the successor's channel failed: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool ReceiveAll(int channel, char* data, std::size_t length, HandoverDeadline deadline,
                std::string& failure) {
    while (length > 0) {
        ssize_t got = ::recv(channel, data, length, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            length -= static_cast<std::size_t>(got);
        } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitReady(channel, POLLIN, deadline)) {
                failure = "the state did not come in time";
                return false;
            }
        } else {
            failure = got == 0 ? "the state was cut short"
                               : std::string("the channel failed: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Client descriptors live above the range select can name where the limit allows, as the accepted ones do.
int AboveSelectRange(int fd) {
    rlimit limit{};
    if (fd >= FD_SETSIZE || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= FD_SETSIZE)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (moved < 0)
        return fd;
    ::close(fd);
    return moved;
}

}  // namespace

bool SendHandoverState(int channel, const std::string& bytes, const std::vector<int>& descriptors,
                       HandoverDeadline deadline, std::string& failure) {
    Header header{bytes.size(), descriptors.size()};
    if (!SendAll(channel, reinterpret_cast<const char*>(&header), sizeof header, deadline, failure))
        return false;
    for (std::size_t first = 0; first < descriptors.size(); first += kDescriptorsPerMessage) {
        std::size_t count = std::min(kDescriptorsPerMessage, descriptors.size() - first);
        char mark = 'D';
        iovec data{&mark, 1};
        std::vector<char> control(CMSG_SPACE(count * sizeof(int)));
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(rights), descriptors.data() + first, count * sizeof(int));
        for (;;) {
            if (::sendmsg(channel, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                break;
            if ((errno != EAGAIN && errno != EINTR) || !WaitReady(channel, POLLOUT, deadline)) {
                failure = std::string("the descriptors could not be passed: ") + std::strerror(errno);
                return false;
            }
        }
    }
    return SendAll(channel, bytes.data(), bytes.size(), deadline, failure);
}

bool ReceiveHandoverState(int channel, std::string& bytes, std::vector<int>& descriptors,
                          HandoverDeadline deadline, std::string& failure) {
    Header header{};
    if (!ReceiveAll(channel, reinterpret_cast<char*>(&header), sizeof header, deadline, failure))
        return false;
    while (descriptors.size() < header.descriptors) {
        char mark = 0;
        iovec data{&mark, 1};
        std::vector<char> control(CMSG_SPACE(kDescriptorsPerMessage * sizeof(int)));
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        ssize_t got = ::recvmsg(channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitReady(channel, POLLIN, deadline)) {
                failure = "the descriptors did not come in time";
                return false;
            }
            continue;
        }
        if (got != 1 || (message.msg_flags & MSG_CTRUNC) != 0) {
            failure = "the descriptors did not all come";
            return false;
        }
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS)
                continue;
            std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
                descriptors.push_back(AboveSelectRange(fd));
            }
        }
    }
    // The bytes are checked by the reader of the state; here only their length is bounded by what came.
    bytes.resize(static_cast<std::size_t>(header.length));
    return ReceiveAll(channel, bytes.data(), bytes.size(), deadline, failure);
}

void SendTakenOver(int channel) {
    (void)!::send(channel, &kTakenOver, 1, MSG_NOSIGNAL);
}

void SendRefusal(int channel, const std::string& reason) {
    std::string message = kRefused + reason;
    (void)!::send(channel, message.data(), message.size(), MSG_NOSIGNAL);
}

bool AwaitTakenOver(int channel, HandoverDeadline deadline, std::string& failure) {
    std::string answer;
    char chunk[512];
    for (;;) {
        if (!WaitReady(channel, POLLIN, deadline)) {
            failure = "the successor did not say it had taken over in time";
            return false;
        }
        ssize_t got = ::recv(channel, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got > 0 && answer.empty() && chunk[0] == kTakenOver)
            return true;
        if (got > 0) {
            answer.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        // The channel ended: the successor exited, with its reason or without one.
        failure = answer.size() > 1 ? "the successor refused: " + answer.substr(1)
                                    : "the successor ended before it took over";
        return false;
    }
}

void AwaitChannelEnd(int channel, HandoverDeadline deadline) {
    char chunk[64];
    while (WaitReady(channel, POLLIN, deadline)) {
        ssize_t got = ::recv(channel, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}
