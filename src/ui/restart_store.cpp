#include "ui/restart_store.h"

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "handover/state_format.h"
#include "platform/posix/service_notify.h"
#include "platform/posix/stored_descriptors.h"
#include "platform/text.h"

namespace {

const std::string kStateName = "state";

// Long enough for a busy manager to take in the descriptors of thousands of clients.
constexpr int kManagerAnswerMilliseconds = 5000;

std::string ClientName(std::size_t index) {
    return "c" + std::to_string(index);
}

int StateInMemory(const std::string& bytes) {
    int fd = ::memfd_create("kestrelmoor-state", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t got = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (got <= 0) {
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(got);
    }
    return fd;
}

bool ReadState(int fd, std::string& bytes) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size < 0)
        return false;
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t read = 0;
    while (read < bytes.size()) {
        ssize_t got = ::pread(fd, bytes.data() + read, bytes.size() - read, static_cast<off_t>(read));
        if (got <= 0)
            return false;
        read += static_cast<std::size_t>(got);
    }
    return true;
}

bool IsListening(int fd) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0;
}

std::uint16_t PortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// A refused state: the listening socket alone, as a state with no client, so that the start listens on
// it; every other descriptor is closed.
std::unique_ptr<HandedOver> ListenerAlone(const std::map<std::string, int>& stored) {
    std::unique_ptr<HandedOver> alone;
    for (const auto& [name, fd] : stored) {
        if (alone == nullptr && IsListening(fd)) {
            alone = std::make_unique<HandedOver>();
            alone->record.server.listener = 0;
            alone->record.server.port = PortOf(fd);
            alone->descriptors.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    return alone;
}

}  // namespace

bool StoreForRestart(Application& application, std::string& failure) {
    if (!ServiceManagerListens()) {
        failure = "no service manager keeps descriptors";
        return false;
    }
    std::vector<int> descriptors;
    int state = StateInMemory(EncodeHandoverState(application.CaptureForHandover(descriptors)));
    std::vector<std::string> stored;
    bool complete = state >= 0;
    if (!complete)
        failure = "the state could not be written to memory";
    // One descriptor a message: the manager keeps no order, so each is found again by its name.
    for (std::size_t i = 0; complete && i < descriptors.size(); ++i) {
        complete = StoreWithServiceManager(descriptors[i], ClientName(i));
        if (complete)
            stored.push_back(ClientName(i));
    }
    if (complete) {
        complete = StoreWithServiceManager(state, kStateName);
        if (complete)
            stored.push_back(kStateName);
    }
    if (!complete && failure.empty())
        failure = "the service manager did not take a descriptor";
    if (complete && !AwaitServiceManager(kManagerAnswerMilliseconds)) {
        complete = false;
        failure = "the service manager did not confirm the stored descriptors";
    }
    if (state >= 0)
        ::close(state);
    if (!complete) {
        EmptyStore(stored);
        application.ResumeServing();
        return false;
    }
    application.Relinquish();
    return true;
}

StoredRestart TakeStoredRestart(std::string& failure) {
    StoredRestart restart;
    std::map<std::string, int> stored = TakeStoredDescriptors();
    for (const auto& entry : stored)
        restart.names.push_back(entry.first);
    auto stateEntry = stored.find(kStateName);
    if (stateEntry == stored.end()) {
        if (!stored.empty())
            failure = "descriptors were stored without a state";
        restart.state = ListenerAlone(stored);
        return restart;
    }
    int stateFd = stateEntry->second;
    stored.erase(stateEntry);
    auto handed = std::make_unique<HandedOver>();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        auto client = stored.find(ClientName(i));
        if (client == stored.end())
            break;
        handed->descriptors.push_back(client->second);
    }
    std::string bytes;
    std::u16string reason;
    if (handed->descriptors.size() != stored.size()) {
        failure = "the stored descriptors are not numbered in order";
    } else if (!ReadState(stateFd, bytes)) {
        failure = "the stored state could not be read";
    } else if (!DecodeHandoverState(bytes, handed->descriptors.size(), handed->record, reason)) {
        failure = ToNarrow(reason);
    } else {
        restart.state = std::move(handed);
    }
    ::close(stateFd);
    if (restart.state == nullptr)
        restart.state = ListenerAlone(stored);
    return restart;
}

void EmptyStore(const std::vector<std::string>& names) {
    if (names.empty())
        return;
    for (const std::string& name : names)
        RemoveFromServiceManager(name);
    AwaitServiceManager(kManagerAnswerMilliseconds);
}
