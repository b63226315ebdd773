// What a stranger's connections may hold. The address is handed to anyone, so one host must not be able to
// take the server from everyone else: the limits are settings with defaults, and missing keys stay missing.

#include "app/application.h"
#include "app/command_ids.h"
#include "platform/socket.h"

namespace {

// Descriptors kept for the listening socket, the event loop, the log, the settings file and the version
// check: the connection table stops short of the process's limit by this many.
constexpr std::size_t kDescriptorReserve = 64;
constexpr std::size_t kDefaultPerAddress = 32;
// A game connects once a match; a few players behind one router, each retrying, stay far below these.
constexpr std::size_t kDefaultConnectBurst = 32;
constexpr std::size_t kDefaultConnectsPerSecond = 2;
constexpr std::size_t kDefaultHelloTimeoutSeconds = 15;
constexpr int kHelloCheckIntervalMs = 1000;

std::size_t DefaultMaxClients() {
    std::size_t limit = SocketDescriptorLimit();
    return limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
}

}  // namespace

void Application::ApplyClientLimits() {
    ReadClientLimits();
    StartCommandTimer(mainWindow, CMD_CHECK_HELLO_TIMEOUT, kHelloCheckIntervalMs);
}

// The limits bind only what comes next: connections already held stay, even past a lowered limit.
void Application::ReadClientLimits() {
    server->SetLimits(ReadCount(u"Connect", u"MaxClients", DefaultMaxClients()),
                      ReadCount(u"Connect", u"MaxClientsPerAddress", kDefaultPerAddress));
    server->SetConnectRate(ReadCount(u"Connect", u"ConnectBurstPerAddress", kDefaultConnectBurst),
                           ReadCount(u"Connect", u"ConnectRatePerAddress", kDefaultConnectsPerSecond));
    helloTimeout = std::chrono::seconds(ReadCount(u"Connect", u"HelloTimeout", kDefaultHelloTimeoutSeconds));
}

// A client that connects and never says who it is would hold its descriptor for the life of the server.
void Application::DropClientsWithoutHello() {
    server->DropUnadmittedAcceptedBefore(std::chrono::steady_clock::now() - helloTimeout);
}
