#pragma once
// The one object that holds the server's state. Its operations live beside their subjects: settings and the
// log in config/, admission and dispatch in match/, the address token beside the commands in app/.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/port_mapper.h"
#include "match/player.h"
#include "net/socket_server.h"
#include "platform/front_end.h"
#include "platform/log_file.h"

class Application {
  public:
    explicit Application(WindowHandle mainWindow);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Commands and status display.
    void OnCommand(int command);
    void ShowStartingStatus(PanelHandle panel);
    void RefreshPlayerCount();
    bool CopyToClipboard(std::u16string_view text);

    // Settings file.
    std::u16string ReadString(std::u16string_view section, std::u16string_view key, std::size_t bufferChars);
    void WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    bool ReadBool(std::u16string_view section, std::u16string_view key);
    void EnsureString(std::u16string_view section, std::u16string_view key, std::u16string_view defaultText);
    void EnsureInt(std::u16string_view section, std::u16string_view key, int defaultNumber);
    void WriteInt(std::u16string_view section, std::u16string_view key, int number);

    // Activity log and version check.
    void WriteLog(std::u16string_view line);
    bool CheckVersion();

    // Admission, matching and pairing.
    bool AdmitPlayer(SocketHandle socket, std::u16string_view helloBody);
    bool PairPlayers(Player* newcomer, Player* waiting);

    // Socket events, relay and removal.
    void OnSocketEvent(SocketHandle socket, int event);
    bool IsKnownSocket(SocketHandle socket) const { return players.count(socket) != 0; }
    void RemovePair(SocketHandle socket, bool failed);
    void RemovePlayer(Player* player, bool failed);

    // The address token: shows it (returned) and puts it in the copy buffer.
    std::u16string MakeAddressToken(std::uint32_t ipv4, std::uint16_t port);

    // The router's port mapping: started once listening, shown when the worker reports back.
    void StartPortMapping(std::uint16_t port, bool advertiseRouterAddress);
    void ShowPortMapping();

    // State as tests and the front ends observe it.
    SocketServer* Server() { return server.get(); }
    std::size_t PlayerCount() const { return players.size(); }
    const std::set<Player*>& WaitingPool() const { return waitingPool; }
    Player* FindPlayer(SocketHandle socket) const;
    const std::u16string& CopyBuffer() const { return copyBuffer; }

  private:
    void StartListening();
    // The plain address text or the token, on the panel and in the copy buffer.
    void ShowAdvertisedAddress(const std::u16string& addressText, std::uint32_t ipv4, std::uint16_t port);
    void ReadMessages(SocketHandle socket);
    bool HandleFirstMessage(SocketHandle socket, const char* message, std::int32_t length);
    bool RelayMessage(Player* player, const char* message, std::int32_t length);
    void DropOverflowingClient(SocketHandle socket);

    WindowHandle mainWindow;
    PanelHandle panel = nullptr;
    LogFileHandle logFile = nullptr;
    std::unique_ptr<SocketServer> server;
    std::map<SocketHandle, std::unique_ptr<Player>> players;
    // Ordered by the Player's address: the pool scan visits it in that order.
    std::set<Player*> waitingPool;
    std::optional<std::u16string> settingsPath;
    std::u16string copyBuffer;
    std::unique_ptr<PortMapper> portMapper;
    // Address is empty: the router's external address replaces this host's once the mapping is made.
    bool advertiseRouterAddress = false;
};
