#include "config/client_limits.h"

#include <chrono>

#include "app/application.h"
#include "app/command_ids.h"
#include "platform/socket.h"

namespace {

// Descriptors kept for the listening socket, the event loop, the log, the settings file and the version
// check: the connection table stops short of the process's limit by this many.
constexpr std::size_t kDescriptorReserve = 64;
constexpr int kHelloCheckIntervalMs = 1000;

std::size_t DefaultMaxClients() {
    std::size_t limit = SocketDescriptorLimit();
    return limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
}

// One row for each limit key of the Connect section: its default and where it goes.
struct LimitKey {
    const char16_t* key;
    std::size_t (*defaultNumber)();
    std::size_t ClientLimits::*field;
};

const LimitKey kLimitKeys[] = {
    {u"MaxClients", &DefaultMaxClients, &ClientLimits::maxClients},
    {u"MaxClientsPerAddress", [] { return std::size_t{32}; }, &ClientLimits::maxClientsPerAddress},
    // A game connects once a match; a few players behind one router, each retrying, stay far below these.
    {u"ConnectBurstPerAddress", [] { return std::size_t{32}; }, &ClientLimits::connectBurstPerAddress},
    {u"ConnectRatePerAddress", [] { return std::size_t{2}; }, &ClientLimits::connectsPerSecondPerAddress},
    {u"HelloTimeout", [] { return std::size_t{15}; }, &ClientLimits::helloTimeoutSeconds},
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
    StartCommandTimer(mainWindow, CMD_CHECK_HELLO_TIMEOUT, kHelloCheckIntervalMs);
}

// The limits bind only what comes next: connections already held stay, even past a lowered limit.
bool Application::ReadClientLimits() {
    SettingsReport report;
    CheckedSettings settings(*settingsPath, report);
    ClientLimits limits = ReadLimitSettings(settings);
    server->SetLimits(limits.maxClients, limits.maxClientsPerAddress);
    server->SetConnectRate(limits.connectBurstPerAddress, limits.connectsPerSecondPerAddress);
    helloTimeout = std::chrono::seconds(limits.helloTimeoutSeconds);
    return ShowSettingProblems(report);
}

// A client that connects and never says who it is would hold its descriptor for the life of the server.
void Application::DropClientsWithoutHello() {
    server->DropUnadmittedAcceptedBefore(std::chrono::steady_clock::now() - helloTimeout);
}
