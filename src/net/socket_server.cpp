#include "net/socket_server.h"

#include <algorithm>
#include <thread>

#include "app/command_ids.h"
#include "net/address_text.h"
#include "net/client_limits.h"
#include "platform/front_end.h"
#include "platform/memory.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

void CutToBuffer(std::u16string& text) {
    if (text.size() > kTextBufferChars - 1)
        text.resize(kTextBufferChars - 1);
}

}  // namespace

bool IsLoopbackAddress(std::uint32_t ipv4) {
    return reinterpret_cast<const std::uint8_t*>(&ipv4)[0] == 127;
}

SocketServer::SocketServer(WindowHandle window)
    : window(window), receiveScratch(new char[client_limits::kReadBudget]) {}

SocketServer::~SocketServer() {
    Stop();
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        CloseAll();
    }
    if (listenSocket != kNoSocket)
        SocketCloseListener(listenSocket);
    // A listener on port 0 was never told to stop, and closing it does not wake a waiting poll: the wake does.
    SetStopped(true);
    if (acceptThread != nullptr) {
        SocketWakeAccept();
        JoinThread(acceptThread);
    }
    SocketForgetAcceptWake();
    // A client accepted between the sweep above and the thread's end is closed here rather than left open.
    CloseAll();
}

void SocketServer::CloseAll() {
    for (SocketHandle socket : connections.Sockets())
        Close(socket, CloseKind::kOrderly);
}

bool SocketServer::Listen(int port, std::u16string& address, std::u16string& addressText, std::uint32_t& ipv4,
                          SocketHandle listening) {
    listenFailure.clear();
    addressFailed = false;
    addressNote.clear();
    std::string hostName;
    if (address.empty()) {
        std::u16string note;
        if (!GetLocalHostAddress(hostName, ipv4, note)) {
            listenFailure = u"this machine's name \"" + FromNarrow(hostName) + u"\" does not resolve";
            addressFailed = true;
            ShowAlert(u"アドレスが無効です。");
            return false;
        }
        addressNote = note;
        address = FromNarrow(hostName);
        CutToBuffer(address);
    } else if (!ResolveHostIpv4(ToNarrow(address), ipv4)) {
        listenFailure = u"Connect/Address: \"" + address + u"\" does not resolve";
        addressFailed = true;
        ShowAlert(u"アドレスが無効です。");
        return false;
    }
    addressText = AddressText(ipv4, port);
    CutToBuffer(addressText);

    if (listening != kNoSocket) {
        listenSocket = listening;
        this->port = port;
        stopped = false;
        return true;
    }
    std::u16string portName = u"port " + FromNarrow(std::to_string(port)) + u": cannot listen: ";
    SocketHandle socket = SocketCreateTcp();
    if (socket == kNoSocket) {
        listenFailure = portName + LastSocketErrorText();
        return false;
    }
    if (!SocketBindAny(socket, static_cast<std::uint16_t>(port))) {
        listenFailure = portName + LastSocketErrorText();
        SocketClose(socket);
        return false;
    }
    if (!SocketListen(socket)) {
        listenFailure = portName + LastSocketErrorText();
        SocketClose(socket);
        ShowAlert(
            u"待ち受け状態の確立に失敗しました。ネットワークへの接続が限定されているか、無効になっている可能"
            u"性"
            u"があります。");
        return false;
    }
    listenSocket = socket;
    this->port = port;
    stopped = false;
    return true;
}

void SocketServer::SetLimits(std::size_t maxClients, std::size_t maxClientsPerAddress) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    this->maxClients = maxClients;
    this->maxClientsPerAddress = maxClientsPerAddress;
}

void SocketServer::SetConnectRate(std::size_t burst, std::size_t perSecond) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    connectRate.Set(burst, perSecond);
}

void SocketServer::StartAcceptThread() {
    acceptThread = StartThread(&SocketServer::AcceptThread, this);
}

void SocketServer::AcceptThread(void* argument) {
    auto* server = static_cast<SocketServer*>(argument);
    // Running out of descriptors or memory is load, not a reason to stop listening: accepting pauses,
    // longer while it lasts, and goes on.
    int backOffMs = 0;
    for (;;) {
        AcceptResult result = server->AcceptOne();
        if (result == AcceptResult::kEnded || server->IsStopped())
            break;
        // The wake was meant for another server of this process: its thread stops soon, and the wake
        // with it.
        if (result == AcceptResult::kWoken) {
            std::this_thread::yield();
            continue;
        }
        if (result == AcceptResult::kBusy) {
            backOffMs = std::clamp(2 * backOffMs, 100, 1000);
            server->PauseAccepting(backOffMs);
            continue;
        }
        backOffMs = 0;
        if (result == AcceptResult::kEntered)
            PostCommand(server->window, CMD_CLIENT_ACCEPTED);
    }
    std::lock_guard<std::recursive_mutex> guard(server->lock);
    if (!server->handingOver)
        PostCommand(server->window, CMD_LISTENING_ENDED);
}

void SocketServer::PauseAccepting(int milliseconds) {
    constexpr int kSliceMs = 20;
    for (int waited = 0; waited < milliseconds && !IsStopped(); waited += kSliceMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
}

SocketServer::AcceptResult SocketServer::AcceptOne() {
    AcceptedClient client = SocketAccept(listenSocket);
    if (client.status == AcceptStatus::kBusy) {
        CountRefusals(Refusal::kResources, client.shed);
        return AcceptResult::kBusy;
    }
    if (client.status == AcceptStatus::kFailed)
        return AcceptResult::kEnded;
    if (client.status == AcceptStatus::kNoRoom) {
        CountRefusals(Refusal::kResources, 1);
        return AcceptResult::kRefused;
    }
    if (client.status == AcceptStatus::kWoken)
        return AcceptResult::kWoken;
    // Only the table is touched under the lock: the GUI thread waits for it on every event.
    auto connection = std::make_unique<Connection>(client.socket, client.peerIpv4);
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (!IsLoopbackAddress(client.peerIpv4) &&
            !connectRate.Admit(client.peerIpv4, std::chrono::steady_clock::now())) {
            SocketAbort(client.socket);
            CountRefusals(Refusal::kRate, 1);
            return AcceptResult::kRateLimited;
        }
        bool full = connections.Size() >= maxClients;
        if (full || !AdmitAddress(client.peerIpv4)) {
            SocketAbort(client.socket);
            CountRefusals(full ? Refusal::kMaxClients : Refusal::kPerAddress, 1);
            return AcceptResult::kRefused;
        }
        connection->CountIn(&memory);
        if (auto replaced = connections.Put(client.socket, std::move(connection)))
            ForgetAddress(replaced->PeerIpv4());
    }
    SocketEnableKeepAlive(client.socket);
    SocketDisableDelay(client.socket);
    SocketBoundBuffers(client.socket, client_limits::kSystemSendBuffer, client_limits::kSystemReceiveBuffer);
    if (WatchSocket(window, client.socket)) {
        acceptedCount.fetch_add(1, std::memory_order_relaxed);
        return AcceptResult::kEntered;
    }
    // Out of what notifications need (memory, say): that is load too, so the client goes and accepting
    // pauses.
    std::lock_guard<std::recursive_mutex> guard(lock);
    Close(client.socket, CloseKind::kReset);
    CountRefusals(Refusal::kResources, 1);
    return AcceptResult::kBusy;
}

bool SocketServer::AdmitAddress(std::uint32_t ipv4) {
    if (IsLoopbackAddress(ipv4))
        return true;
    std::size_t& held = connectionsPerAddress[ipv4];
    if (held >= maxClientsPerAddress) {
        if (held == 0)
            connectionsPerAddress.erase(ipv4);
        return false;
    }
    ++held;
    return true;
}

void SocketServer::ForgetAddress(std::uint32_t ipv4) {
    auto found = connectionsPerAddress.find(ipv4);
    if (found != connectionsPerAddress.end() && --found->second == 0)
        connectionsPerAddress.erase(found);
}

bool SocketServer::IsStopped() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return stopped;
}

void SocketServer::SetStopped(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    stopped = value;
}

void SocketServer::Stop() {
    if (port == 0)
        return;
    SetStopped(true);
    SocketInterruptAccept(listenSocket, static_cast<std::uint16_t>(port));
    port = 0;
}

// Notifications a closed socket left behind are dropped by the platform's own check (a generation on
// Linux, the live marker on Windows): closing needs no pause to let them drain.
void SocketServer::Close(SocketHandle socket, CloseKind kind) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::unique_ptr<Connection> connection = connections.Take(socket);
    if (connection == nullptr)
        return;
    UnwatchSocket(window, socket);
    if (connection->ReadingPaused())
        --pausedCount;
    if (kind == CloseKind::kReset || connection->PendingLength() > 0) {
        SocketAbort(socket);
    } else {
        SocketShutdownSend(socket);
        connection->DiscardInput();
        SocketClose(socket);
    }
    ForgetAddress(connection->PeerIpv4());
}

void SocketServer::Drain(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Connection* connection = connections.Find(socket);
    if (connection == nullptr)
        return;
    // What it still sends is read and thrown away from now on, so it must be read again.
    if (connection->ReadingPaused())
        ResumeReading(socket);
    connection->StartDrain(true);
    AdvanceDrain(socket, connection);
}

void SocketServer::DrainLeaver(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Connection* connection = connections.Find(socket);
    if (connection == nullptr)
        return;
    if (connection->PendingLength() == 0) {
        Close(socket, CloseKind::kOrderly);
        return;
    }
    if (connection->ReadingPaused())
        ResumeReading(socket);
    connection->StartDrain(false);
    PeerClosed(socket);
}

void SocketServer::PauseReading(SocketHandle socket) {
    Connection* connection = connections.Find(socket);
    if (connection == nullptr || connection->ReadingPaused())
        return;
    connection->PauseReading();
    ++pausedCount;
    PauseReadNotifications(window, socket);
}

void SocketServer::ResumeReading(SocketHandle socket) {
    Connection* connection = connections.Find(socket);
    if (connection == nullptr || !connection->ReadingPaused())
        return;
    bool closeDue = connection->CloseDeferred();
    connection->ResumeReading();
    --pausedCount;
    ResumeReadNotifications(window, socket, closeDue);
}

bool SocketServer::ReadingPaused(SocketHandle socket) {
    Connection* connection = connections.Find(socket);
    return connection != nullptr && connection->ReadingPaused();
}

void SocketServer::DeferClose(SocketHandle socket) {
    if (Connection* connection = connections.Find(socket))
        connection->DeferClose();
}

void SocketServer::AdvanceDrain(SocketHandle socket, Connection* connection) {
    if (connection->PendingLength() > 0)
        return;
    if (!connection->ShutDownForWriting()) {
        SocketShutdownSend(socket);
        connection->MarkShutDown();
    }
    if (connection->PeerEnded())
        Close(socket, CloseKind::kOrderly);
}

void SocketServer::PeerClosed(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Connection* connection = connections.Find(socket);
    if (connection == nullptr)
        return;
    if (!connection->Draining()) {
        Close(socket, CloseKind::kOrderly);
        return;
    }
    connection->MarkPeerEnded();
    // A client gone for good (a reset rather than the end of its stream) can no longer take the output:
    // the next send says so, and the drain ends here rather than at its deadline.
    if (!connection->SendPending()) {
        Close(socket, CloseKind::kReset);
        return;
    }
    if (connection->PendingLength() > 0)
        RequestWriteNotification(window, socket);
    AdvanceDrain(socket, connection);
}

SocketServer::Overdue SocketServer::CloseOverdue(std::chrono::steady_clock::time_point helloDeadline,
                                                 std::chrono::steady_clock::time_point drainDeadline,
                                                 std::chrono::steady_clock::time_point stallDeadline) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Overdue overdue;
    for (SocketHandle socket : connections.Sockets()) {
        const Connection* connection = connections.Find(socket);
        if (connection->Draining()) {
            if (connection->LastOutputProgress() < drainDeadline) {
                overdue.drainsGivenUp +=
                    connection->SettlesRelay() && connection->PendingLength() > 0 ? 1 : 0;
                Close(socket, CloseKind::kReset);
            }
        } else if (!connection->Admitted()) {
            if (connection->AcceptedAt() < helloDeadline)
                Close(socket, CloseKind::kReset);
        } else if (connection->Paired()) {
            if (connection->PendingLength() > 0 && connection->LastOutputProgress() < stallDeadline)
                overdue.stalled.push_back(socket);
        } else if (connection->PartialMessageLength() > 0 &&
                   connection->PartialMessageSince() < helloDeadline) {
            overdue.heldInput.push_back(socket);
        }
    }
    return overdue;
}

Connection* SocketServer::ConnectionOrLost(SocketHandle socket) {
    Connection* connection = connections.Find(socket);
    if (connection != nullptr)
        return connection;
    UnwatchSocket(window, socket);
    SocketClose(socket);
    ShowAlert(u"Lost Connection");
    return nullptr;
}

bool SocketServer::Receive(SocketHandle socket) {
    Connection* connection = ConnectionOrLost(socket);
    if (connection == nullptr || connection->ReadingPaused())
        return false;
    if (connection->Draining()) {
        if (!connection->DiscardInput())
            PeerClosed(socket);
        else if (connection->MorePending())
            RequestReadNotification(window, socket);
        return false;
    }
    // The messages another connection borrowed from the scratch buffer are copied before it is overwritten.
    if (scratchBorrower != socket) {
        if (Connection* borrower = connections.Find(scratchBorrower))
            borrower->KeepOwnCopy();
    }
    bool received = connection->ReceiveAvailable(receiveScratch.get());
    scratchBorrower = connection->HoldsBorrowed() ? socket : kNoSocket;
    if (!received)
        return false;
    // The read stopped at its budget with more waiting: the rest comes after the other sockets' turns.
    if (connection->MorePending())
        RequestReadNotification(window, socket);
    return true;
}

std::int32_t SocketServer::NextMessage(SocketHandle socket, const char** message) {
    Connection* connection = connections.Find(socket);
    return connection == nullptr ? -1 : connection->NextMessage(message);
}

std::int32_t SocketServer::NextMessages(SocketHandle socket, const char** messages) {
    Connection* connection = connections.Find(socket);
    return connection == nullptr ? -1 : connection->NextMessages(messages);
}

bool SocketServer::Send(SocketHandle socket, const char* data, std::int32_t length) {
    Connection* connection = ConnectionOrLost(socket);
    if (connection == nullptr || !connection->QueueAndSend(data, length))
        return false;
    if (connection->PendingLength() > 0)
        RequestWriteNotification(window, socket);
    return true;
}

bool SocketServer::Flush(SocketHandle socket) {
    Connection* connection = ConnectionOrLost(socket);
    if (connection == nullptr)
        return false;
    if (!connection->SendPending()) {
        // A client that can no longer be sent to owes us nothing more either.
        if (connection->Draining())
            Close(socket, CloseKind::kReset);
        return false;
    }
    if (connection->PendingLength() > 0)
        RequestWriteNotification(window, socket);
    else if (connection->Draining())
        AdvanceDrain(socket, connection);
    return true;
}

void SocketServer::MarkAdmitted(SocketHandle socket) {
    if (Connection* connection = connections.Find(socket))
        connection->MarkAdmitted();
}

void SocketServer::MarkPaired(SocketHandle socket) {
    if (Connection* connection = connections.Find(socket))
        connection->MarkPaired();
}

void SocketServer::SetMemoryBudget(std::size_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    memory.SetBudget(bytes);
}

std::size_t SocketServer::BytesHeldForClients() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return memory.Held();
}

std::size_t SocketServer::ClientMemoryBudget() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return memory.Budget();
}

bool SocketServer::RelaysNothing(const Connection& connection,
                                 std::chrono::steady_clock::time_point now) const {
    // A reader that took nothing for a second while output waits is stalled, not slow.
    constexpr std::chrono::seconds kStalledAfter{1};
    if (!connection.Paired() || connection.Draining())
        return true;
    return connection.PendingLength() > 0 && now - connection.LastOutputProgress() >= kStalledAfter;
}

SocketHandle SocketServer::ShedCandidate() const {
    auto now = std::chrono::steady_clock::now();
    std::map<std::uint32_t, std::size_t> heldPerAddress;
    for (SocketHandle socket : memory.LargeHolders()) {
        const Connection* connection = connections.Find(socket);
        if (connection != nullptr && RelaysNothing(*connection, now))
            heldPerAddress[connection->PeerIpv4()] += connection->HeldBytes();
    }
    auto address = std::max_element(heldPerAddress.begin(), heldPerAddress.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    SocketHandle largest = kNoSocket;
    std::size_t most = 0;
    for (SocketHandle socket : memory.LargeHolders()) {
        const Connection* connection = connections.Find(socket);
        if (connection == nullptr || connection->HeldBytes() <= most)
            continue;
        bool candidate = address == heldPerAddress.end()
                             ? true
                             : RelaysNothing(*connection, now) && connection->PeerIpv4() == address->first;
        if (candidate) {
            most = connection->HeldBytes();
            largest = socket;
        }
    }
    return largest;
}

void SocketServer::ReturnFreedMemory() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (memory.ShouldReturnFreedMemory())
        ReturnFreeMemoryToSystem();
}

std::int32_t SocketServer::PendingOutputLength(SocketHandle socket) {
    Connection* connection = connections.Find(socket);
    return connection == nullptr ? 0 : connection->PendingLength();
}

const Connection* SocketServer::FindConnection(SocketHandle socket) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return connections.Find(socket);
}

std::size_t SocketServer::ConnectionCount() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return connections.Size();
}
