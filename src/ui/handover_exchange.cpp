#include "ui/handover_exchange.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "handover/state_format.h"
#include "platform/posix/handover_channel.h"
#include "platform/posix/successor_process.h"
#include "platform/text.h"

namespace {

// Long enough for a successor to start and read the state of thousands of clients on a loaded machine;
// short enough that the clients of a server whose successor hangs are not held for long.
constexpr std::chrono::seconds kHandoverDeadline{5};

}  // namespace

bool HandOverToSuccessor(Application& application, const std::vector<std::string>& arguments, int& channel,
                         pid_t& successorPid, std::string& failure) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        failure = "no channel for the hand-over";
        return false;
    }
    // Only the successor's end outlives the exec.
    ::fcntl(ends[1], F_SETFD, 0);
    pid_t successor = StartSuccessor(arguments, ends[1], failure);
    ::close(ends[1]);
    if (successor < 0) {
        ::close(ends[0]);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + kHandoverDeadline;
    std::vector<int> descriptors;
    std::string bytes = EncodeHandoverState(application.CaptureForHandover(descriptors));
    if (!SendHandoverState(ends[0], bytes, descriptors, deadline, failure) ||
        !AwaitTakenOver(ends[0], deadline, failure)) {
        EndSuccessor(successor);
        ::close(ends[0]);
        application.ResumeServing();
        return false;
    }
    application.Relinquish();
    channel = ends[0];
    successorPid = successor;
    return true;
}

std::unique_ptr<HandedOver> ReceivePredecessorState(int channel, std::string& failure) {
    auto handed = std::make_unique<HandedOver>();
    std::string bytes;
    auto deadline = std::chrono::steady_clock::now() + kHandoverDeadline;
    std::u16string reason;
    if (!ReceiveHandoverState(channel, bytes, handed->descriptors, deadline, failure)) {
        // Whatever came is not ours to keep: the predecessor still holds every socket.
    } else if (!DecodeHandoverState(bytes, handed->descriptors.size(), handed->record, reason)) {
        failure = ToNarrow(reason);
    } else {
        return handed;
    }
    for (int fd : handed->descriptors)
        ::close(fd);
    SendRefusal(channel, failure);
    return nullptr;
}

bool CompleteTakeOver(Application& application, int channel, std::string& failure) {
    if (application.Server() == nullptr || application.ListeningFailed()) {
        failure = "the successor could not listen";
        SendRefusal(channel, failure);
        return false;
    }
    application.TakeOverClients();
    SendTakenOver(channel);
    application.Server()->StartAcceptThread();
    AwaitChannelEnd(channel, std::chrono::steady_clock::now() + kHandoverDeadline);
    ::close(channel);
    return true;
}
