#include "config/limit_settings.h"

#include <algorithm>
#include <chrono>

#include "app/application.h"
#include "app/command_ids.h"
#include "net/client_limits.h"
#include "platform/memory.h"
#include "platform/socket.h"

using namespace client_limits;

namespace {

constexpr int kOverdueCheckIntervalMs = 1000;
constexpr std::size_t kMiB = 1 << 20;

std::size_t DefaultMaxClients() {
    return SocketDescriptorLimit(kDescriptorReserve);
}

std::size_t DefaultMemoryBudgetMiB() {
    return std::max<std::size_t>(PhysicalMemoryBytes() / kBudgetShareOfMemory / kMiB, kMinimumBudgetMiB);
}

// One row for each limit key of the Connect section: its default and where it goes.
struct LimitKey {
    const char16_t* key;
    std::size_t (*defaultNumber)();
    std::size_t ClientLimits::*field;
};

const LimitKey kLimitKeys[] = {
    {u"MaxClients", &DefaultMaxClients, &ClientLimits::maxClients},
    {u"MaxClientsPerAddress", [] { return kDefaultPerAddress; }, &ClientLimits::maxClientsPerAddress},
    {u"ConnectBurstPerAddress", [] { return kDefaultConnectBurstPerAddress; },
     &ClientLimits::connectBurstPerAddress},
    {u"ConnectRatePerAddress", [] { return kDefaultConnectsPerSecondPerAddress; },
     &ClientLimits::connectsPerSecondPerAddress},
    {u"HelloTimeout", [] { return kDefaultHelloTimeoutSeconds; }, &ClientLimits::helloTimeoutSeconds},
    {u"StallTimeout", [] { return kDefaultStallTimeoutSeconds; }, &ClientLimits::stallTimeoutSeconds},
    {u"MaxBufferedMiB", &DefaultMemoryBudgetMiB, &ClientLimits::maxBufferedMiB},
};

}  // namespace

ClientLimits ReadLimitSettings(CheckedSettings& settings) {
    ClientLimits limits;
    for (const LimitKey& limit : kLimitKeys)
        limits.*limit.field = settings.Count(u"Connect", limit.key, limit.defaultNumber());
    return limits;
}

void Application::ApplyClientLimits() {
    ReadClientLimits();
    StartCommandTimer(mainWindow, CMD_CHECK_HELLO_TIMEOUT, kOverdueCheckIntervalMs);
}

// The limits bind only what comes next: connections already held stay, even past a lowered limit, and a
// lowered memory budget is met at the next read, by the largest holders.
bool Application::ReadClientLimits() {
    SettingsReport report;
    CheckedSettings settings(*settingsPath, report);
    ClientLimits limits = ReadLimitSettings(settings);
    server->SetLimits(limits.maxClients, limits.maxClientsPerAddress);
    server->SetConnectRate(limits.connectBurstPerAddress, limits.connectsPerSecondPerAddress);
    server->SetMemoryBudget(limits.maxBufferedMiB * kMiB);
    helloTimeout = std::chrono::seconds(limits.helloTimeoutSeconds);
    stallTimeout = std::chrono::seconds(limits.stallTimeoutSeconds);
    return ShowSettingProblems(report);
}

// A client that connects and never says who it is would hold its descriptor for the life of the server, a
// waiting one its input, and one that stops reading while it is owed output would hold that output and
// its partner.
void Application::CloseOverdueClients() {
    auto now = std::chrono::steady_clock::now();
    server->Lock();
    SocketServer::Overdue overdue =
        server->CloseOverdue(now - helloTimeout, now - kDrainDeadline, now - stallTimeout);
    CountDrainsGivenUp(overdue.drainsGivenUp);
    // Ended from the held-back sender's side, so that the log names the reader first, as for any failed
    // relay.
    for (SocketHandle socket : overdue.stalled) {
        if (Player* player = FindPlayer(socket); player != nullptr && player->HasPeer())
            EndPair(player->Peer()->ClientSocket(), PairEnd::kFailed);
    }
    for (SocketHandle socket : overdue.heldInput)
        RemovePlayer(FindPlayer(socket), false, Farewell::kReset);
    server->Unlock();
    if (!overdue.stalled.empty() || !overdue.heldInput.empty())
        RefreshPlayerCount();
    server->ReturnFreedMemory();
}
