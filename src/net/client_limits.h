#pragma once
// Everything one client can make the server hold, in one place. The address is handed to strangers, so
// each bound here is what a hostile client gets at most; the settings named beside some of them move a
// default, never the shape.
//
// A client's worst case, in the order it meets the bounds:
// - accepted, no hello yet (`Connect`/`HelloTimeout` seconds at most): kMaxBeforePairing bytes of input;
// - admitted and waiting for a partner: the same, since nothing it sends goes anywhere, and input held
//   without a partner to take it for `Connect`/`HelloTimeout` seconds at most;
// - paired: a message in progress of kMaxUnterminated bytes (its buffer up to twice that while it
//   grows), and output its partner sent that it does not read: past kPauseAbove its partner is no longer
//   read, so at most kPauseAbove plus the last read's worth (a read's budget, or the rest of one message in
//   progress);
// - its partner left: the output still owed to it, while the client takes some of it at least every
//   kDrainDeadline;
// - always, in the system: kSystemReceiveBuffer and kSystemSendBuffer for its socket.
// A pair in full flow therefore holds about 2 * (kPauseAbove + kReadBudget) of output and
// 2 * (kSystemReceiveBuffer + kSystemSendBuffer) in the system, 1.25 MiB together, plus the buffers of the
// messages in progress (up to 2 MiB each for one of the largest size).
// Over all clients together the bytes held stay within `Connect`/`MaxBufferedMiB`: past it the clients
// that hold much and relay nothing go first (see SocketServer::ShedCandidate). How many clients there are
// is `Connect`/`MaxClients`, `Connect`/`MaxClientsPerAddress`, and how fast one address may open them
// `Connect`/`ConnectBurstPerAddress`, `Connect`/`ConnectRatePerAddress`.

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
// Flow control. A sender is not read while its partner has more than kPauseAbove bytes of output waiting,
// and is read again once that is below kResumeBelow: the system's TCP window then holds the sender back,
// and a slow reader costs the server no more than this, however long it takes. What keeps a reader's
// connection full is the system's send buffer beside it (kSystemSendBuffer, which Linux doubles), and what
// refills it on resume is the sender's bytes already in our receive buffer; the output held here is only
// the reserve between the two, so it can be small. Measured (docs/BENCHMARKS.md): one pair streaming 1 KiB
// messages flat out moves as many bytes a second at 64/16 KiB as at 256/64 or 1024/256, within the noise,
// while a pair whose reader never reads holds about 144 KiB instead of 330: 300 of them stay inside a
// 64 MiB budget, where at 256 KiB they are shed and come back over and over. Resuming at a quarter leaves
// the reader 16 KiB and its system buffer to take while the sender's next bytes come in.
constexpr std::int32_t kPauseAbove = 64 * 1024;
constexpr std::int32_t kResumeBelow = 16 * 1024;
// Pending output is kept in blocks of at most this size.
constexpr std::int32_t kOutputBlock = 64 * 1024;
// A receive buffer grown past this for a large message goes back to its first size once it is empty.
constexpr std::int32_t kKeptReceiveCapacity = 256 * 1024;
// What the system may hold to send to one client, and what it may hold received from one, on top of what
// the program holds. Without the second bound the system lets a sender that is not read fill megabytes.
constexpr int kSystemSendBuffer = 256 * 1024;
constexpr int kSystemReceiveBuffer = 256 * 1024;
// The output owed to a client whose partner left is given up when the client takes none of it for this
// long: a slow reader that keeps reading is never cut off.
constexpr std::chrono::seconds kDrainDeadline{30};

// Defaults of the settings.
constexpr std::size_t kDefaultPerAddress = 32;
// A game connects once a match; a few players behind one router, each retrying, stay far below these.
constexpr std::size_t kDefaultConnectBurstPerAddress = 32;
constexpr std::size_t kDefaultConnectsPerSecondPerAddress = 2;
constexpr std::size_t kDefaultHelloTimeoutSeconds = 15;
// A partner that takes no byte at all of the output waiting for it for this long has failed the relay. A
// loading screen or a burst of Wi-Fi loss lasts seconds; a minute is a machine that is gone.
constexpr std::size_t kDefaultStallTimeoutSeconds = 60;
// Descriptors kept for the listening socket, the event loop, the log, the settings file and the version
// check: the connection table stops short of the process's limit by this many.
constexpr std::size_t kDescriptorReserve = 64;
// `Connect`/`MaxBufferedMiB` by default: a share of the machine's memory, and no less than a floor that
// lets a few hundred healthy pairs be.
constexpr std::size_t kBudgetShareOfMemory = 8;
constexpr std::size_t kMinimumBudgetMiB = 64;

}  // namespace client_limits
