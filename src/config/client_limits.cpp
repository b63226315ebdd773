// What a stranger's connections may hold. The address is handed to anyone, so one host must not be able to
// take the server from everyone else: the limits are settings with defaults, and missing keys stay missing.
// The bounds themselves, and a client's worst case, are in net/client_limits.h.

#include "net/client_limits.h"

#include "app/application.h"
#include "app/command_ids.h"
#include "platform/memory.h"
#include "platform/socket.h"

using namespace client_limits;

namespace {

constexpr int kOverdueCheckIntervalMs = 1000;
constexpr std::size_t kMiB = 1 << 20;

std::size_t DefaultMaxClients() {
    std::size_t limit = SocketDescriptorLimit();
    return limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
}

std::size_t DefaultMemoryBudgetMiB() {
    return std::max<std::size_t>(PhysicalMemoryBytes() / kBudgetShareOfMemory / kMiB, kMinimumBudgetMiB);
}

}  // namespace

void Application::ApplyClientLimits() {
    server->SetLimits(ReadCount(u"Connect", u"MaxClients", DefaultMaxClients()),
                      ReadCount(u"Connect", u"MaxClientsPerAddress", kDefaultPerAddress));
    server->SetMemoryBudget(ReadCount(u"Connect", u"MaxBufferedMiB", DefaultMemoryBudgetMiB()) * kMiB);
    helloTimeout = std::chrono::seconds(ReadCount(u"Connect", u"HelloTimeout", kDefaultHelloTimeoutSeconds));
    StartCommandTimer(mainWindow, CMD_CHECK_HELLO_TIMEOUT, kOverdueCheckIntervalMs);
}

// A client that connects and never says who it is would hold its descriptor for the life of the server,
// and one that stops reading while it is owed output would hold that output.
void Application::CloseOverdueClients() {
    auto now = std::chrono::steady_clock::now();
    server->CloseOverdue(now - helloTimeout, now - kDrainDeadline);
    server->ReturnFreedMemory();
}
