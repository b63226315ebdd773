#pragma once
// Everything one client can make the server hold, in one place. The address is handed to strangers, so
// each bound here is what a hostile client gets at most; the settings named beside some of them move a
// default, never the shape.
//
// A client's worst case, in the order it meets the bounds:
// - accepted, no hello yet (`Connect`/`HelloTimeout` seconds at most): kMaxBeforePairing bytes of input;
// - admitted and waiting for a partner: the same, since nothing it sends goes anywhere;
// - paired: a message in progress of kMaxUnterminated bytes (its buffer up to twice that while it
//   grows), and output its partner sent that it does not read, kMaxPendingOutput plus one read's worth,
//   besides kSystemSendBuffer held by the system;
// - its partner left: the output still owed to it, for kDrainDeadline at most.
// Over all clients together the bytes held stay within `Connect`/`MaxBufferedMiB`: past it the largest
// holder goes first. How many clients there are is `Connect`/`MaxClients`, `Connect`/`MaxClientsPerAddress`,
// and how fast one address may open them `Connect`/`ConnectBurstPerAddress`,
// `Connect`/`ConnectRatePerAddress`.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace client_limits {

// Input held without a NUL: one message in progress.
constexpr std::int32_t kMaxUnterminated = 1 << 20;
// Input held by a client that is not paired (before its hello, or waiting): nothing it sends is relayed,
// so it has no business sending much.
constexpr std::int32_t kMaxBeforePairing = 64 * 1024;
// What one read event takes from one client before the other sockets get their turn.
constexpr std::int32_t kReadBudget = 64 * 1024;
// One read's budget is what bounds a client that is not paired.
static_assert(kMaxBeforePairing <= kReadBudget);
// Output waiting for a peer that reads slower than its partner sends: past it the relay has failed.
constexpr std::int32_t kMaxPendingOutput = 4 << 20;
// Pending output is kept in blocks of at most this size.
constexpr std::int32_t kOutputBlock = 64 * 1024;
// A receive buffer grown past this for a large message goes back to its first size once it is empty.
constexpr std::int32_t kKeptReceiveCapacity = 256 * 1024;
// What the system may hold to send to one client, on top of what the program holds.
constexpr int kSystemSendBuffer = 256 * 1024;
// How long the output owed to a client whose partner left may take to be delivered.
constexpr std::chrono::seconds kDrainDeadline{30};

// Defaults of the settings.
constexpr std::size_t kDefaultPerAddress = 32;
// A game connects once a match; a few players behind one router, each retrying, stay far below these.
constexpr std::size_t kDefaultConnectBurstPerAddress = 32;
constexpr std::size_t kDefaultConnectsPerSecondPerAddress = 2;
constexpr std::size_t kDefaultHelloTimeoutSeconds = 15;
// Descriptors kept for the listening socket, the event loop, the log, the settings file and the version
// check: the connection table stops short of the process's limit by this many.
constexpr std::size_t kDescriptorReserve = 64;
// `Connect`/`MaxBufferedMiB` by default: a share of the machine's memory, and no less than a floor that
// lets a few hundred healthy pairs be.
constexpr std::size_t kBudgetShareOfMemory = 8;
constexpr std::size_t kMinimumBudgetMiB = 64;

}  // namespace client_limits
