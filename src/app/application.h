#pragma once
// The one object that holds the server's state. Its operations live beside their subjects: settings and the
// log in config/, admission and dispatch in match/, the address token beside the commands in app/.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/port_mapper.h"
#include "config/checked_settings.h"
#include "handover/state_records.h"
#include "match/player.h"
#include "match/waiting_pool.h"
#include "net/socket_server.h"
#include "platform/front_end.h"
#include "platform/log_file.h"
#include "status/server_counters.h"
#include "status/status_snapshot.h"

class Application {
  public:
    // predecessor: the state a program before this one handed over. ShowStartingStatus listens on its
    // socket, and TakeOverClients, called next, carries on with its clients and starts accepting.
    explicit Application(WindowHandle mainWindow, const HandedOver* predecessor = nullptr);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Commands and status display.
    void OnCommand(int command);
    void ShowStartingStatus(PanelHandle panel);
    void RefreshPlayerCount();
    bool CopyToClipboard(std::u16string_view text);

    // Settings file. Truth values, counts and the token key are read with a check (config/checked_settings.h).
    std::u16string ReadString(std::u16string_view section, std::u16string_view key, std::size_t bufferChars);
    void WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    void EnsureString(std::u16string_view section, std::u16string_view key, std::u16string_view defaultText);
    void EnsureInt(std::u16string_view section, std::u16string_view key, int defaultNumber);
    void WriteInt(std::u16string_view section, std::u16string_view key, int number);
    // Says each problem of the report as a status note, naming the settings file; true when there was none.
    bool ShowSettingProblems(const SettingsReport& report);

    // Re-reads what may change while serving and reopens the log; see settings_reload.cpp. A reading with
    // any problem changes nothing; false then.
    bool ReloadSettings();

    // Activity log and version check.
    void WriteLog(std::u16string_view line);
    bool CheckVersion();

    // Admission, matching and pairing.
    bool AdmitPlayer(SocketHandle socket, std::u16string_view helloBody);
    bool PairPlayers(Player* newcomer, Player* waiting);

    // Socket events, relay and removal.
    void OnSocketEvent(SocketHandle socket, int event);
    // The sockets of the next two events: what relaying their messages reads is fetched from memory
    // meanwhile, in two steps, since the partner's connection is found through the Player.
    void PrepareSocketEvents(SocketHandle next, SocketHandle afterNext);
    bool IsKnownSocket(SocketHandle socket) const { return players.Find(socket) != nullptr; }
    // Why a pair ends. The client left in order: its partner is still owed what was relayed to it, and
    // its connection drains. A failed relay (the " x" marker) or a client that broke a bound: both go.
    enum class PairEnd { kLeft, kFailed, kOverflowed };
    void RemovePair(SocketHandle socket, PairEnd end);
    // How a removed Player's connection ends. kClose: in order, or with a reset when output owed to it is
    // thrown away; kReset: it lost something; kDrain: its partner left, and the connection stays until the
    // output owed to it is delivered; kLeave: it ended its own sending side, and is drained likewise.
    enum class Farewell { kClose, kReset, kDrain, kLeave };
    void RemovePlayer(Player* player, bool failed, Farewell farewell);

    // The hand-over (handover/application_handover.cpp). Stops accepting, leaving the socket listening,
    // and describes everything this program holds; the descriptors are appended to the list. Nothing may
    // be handled between this and Relinquish or ResumeServing.
    HandoverRecord CaptureForHandover(std::vector<int>& descriptors);
    // The successor has taken over: this program drops its copies of the sockets and the log without a
    // word to anyone (no shutdown, no reset, no Stop line) and holds nothing more.
    void Relinquish();
    // The hand-over failed: this program goes on serving everything.
    void ResumeServing();
    // Enters the predecessor's log, connections and Players, each Player in its old place in the order of
    // identities. Nothing is sent or read yet, and nothing accepted: the predecessor may still go on
    // instead, until this program has confirmed and starts the accept thread (Server()->StartAcceptThread).
    // Nothing happens when listening failed.
    void TakeOverClients();

    // The address token: shows it (returned) and puts it in the copy buffer.
    std::u16string MakeAddressToken(std::uint32_t ipv4, std::uint16_t port);

    // The router's port mapping: started once listening, shown when the worker reports back.
    void StartPortMapping(std::uint16_t port, bool advertiseRouterAddress);
    void ShowPortMapping();

    // State as tests and the front ends observe it.
    SocketServer* Server() { return server.get(); }
    // The bytes held for all clients together and their budget (Connect/MaxBufferedMiB); 0 without a server.
    std::size_t BytesHeldForClients() { return server == nullptr ? 0 : server->BytesHeldForClients(); }
    std::size_t ClientMemoryBudget() { return server == nullptr ? 0 : server->ClientMemoryBudget(); }
    // No port of the list could be opened: the program does not serve.
    bool ListeningFailed() const { return listeningFailed; }
    std::size_t PlayerCount() const { return players.Size(); }
    // Pairs relaying now; a walk over the Players, for a caller that asks seldom.
    std::size_t PairCount() const;
    const WaitingPool& Waiting() const { return waitingPool; }
    Player* FindPlayer(SocketHandle socket) const;
    const std::u16string& CopyBuffer() const { return copyBuffer; }
    const ServerCounters& Counters() const { return counters; }
    // Everything the status command and the metrics show, taken at once.
    StatusSnapshot TakeStatusSnapshot(SnapshotDetail detail = SnapshotDetail::kEveryPlayer);

  private:
    void StartListening();
    // The limits a stranger's connections are held to, from the settings, and their hello timer.
    void ApplyClientLimits();
    // Reads the limits afresh and applies them from now on; each malformed value is said as
    // ShowSettingProblems says it. Called once listening has started and again by a reload; true when
    // every limit was well formed.
    bool ReadClientLimits();
    // Opens the log with its start line; one that cannot be opened is said.
    void StartActivityLog();
    void StopActivityLog();
    void ReopenActivityLog();
    // Closes clients silent past the hello timeout and drains past their deadline, and gives memory freed
    // meanwhile back to the system.
    void CloseOverdueClients();
    // Past the memory budget, fails the clients holding the most until the total is back under it.
    void ShedLargestHolders();
    // Drains given up with output owed: their relays count as failed, not as ended normally.
    void CountDrainsGivenUp(std::size_t drains);
    // Reads the sender held back for the socket's client again once that client has caught up.
    void ResumeHeldBackSender(SocketHandle socket);
    // The plain address text or the token, on the panel and in the copy buffer.
    void ShowAdvertisedAddress(const std::u16string& addressText, std::uint32_t ipv4, std::uint16_t port);
    void ReadMessages(SocketHandle socket);
    void ReadBeforeClose(SocketHandle socket);
    bool HandleFirstMessage(SocketHandle socket, const char* message, std::int32_t length);
    bool RelayMessages(Player* player, const char* messages, std::int32_t length);
    void ForgetRunning(Player* player);
    void DropOverflowingClient(SocketHandle socket);
    // Removes the socket's Player and its peer, counting how their relay ended when it had one.
    void EndPair(SocketHandle socket, PairEnd end);

    WindowHandle mainWindow;
    const HandedOver* predecessor = nullptr;
    PanelHandle panel = nullptr;
    LogFileHandle logFile = nullptr;
    std::unique_ptr<SocketServer> server;
    // Looked up for every relayed read.
    SocketTable<Player> players;
    WaitingPool waitingPool;
    // Paired, attachable Players by name: a noWait newcomer attaches to those its allow list names.
    std::multimap<std::u16string, Player*> attachableRunning;
    std::chrono::seconds helloTimeout{0};
    std::chrono::seconds stallTimeout{0};
    std::optional<std::u16string> settingsPath;
    std::u16string copyBuffer;
    std::unique_ptr<PortMapper> portMapper;
    // Address is empty: the router's external address replaces this host's once the mapping is made.
    bool advertiseRouterAddress = false;
    // IsShowIP as listening (or the last reload) found it: the plain address is shown instead of the token.
    bool showPlainAddress = false;
    bool listeningFailed = false;
    // The settings texts the server listens by; a reload tells when they have changed since.
    struct ListeningSettings {
        std::u16string address;
        std::u16string port;
        std::u16string metrics;
    };
    std::optional<ListeningSettings> listenedWith;
    // What the panel's address field was last made from, so that a reload can show it with the new key.
    struct Advertised {
        std::u16string text;
        std::uint32_t ipv4 = 0;
        std::uint16_t port = 0;
    };
    Advertised advertised;
    // The token key in force: read when listening starts and by each reload that finds no problem, so
    // that an edit waiting for a reload (or refused by one) never changes a token made meanwhile.
    std::array<std::uint8_t, 16> tokenKey{};
    // The host the panel shows beside it.
    std::u16string advertisedHost;
    ServerCounters counters;
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
};
