#pragma once
// What the service manager is told while the program serves (see platform/posix/service_notify.h): ready
// once listening succeeded, reloading and ready again around a reload, stopping at exit; a status line with
// the players, the pairs and the advertised address, which `systemctl status` shows in place of a journal
// line per player; and the watchdog's keep-alive, sent by a timer of the event loop itself, so that a loop
// that stalls stops it and the manager restarts the service. Without a service manager it does nothing.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/application.h"
#include "platform/posix/event_loop.h"

class ServiceState {
  public:
    ServiceState(EventLoop& loop, Application& application);
    ~ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    // Serving: READY=1 with the first status line.
    void Ready();
    // Around a reload: RELOADING=1 before, READY=1 after, whatever the reload found.
    void Reloading();
    void Reloaded();
    // STOPPING=1: the program is on its way out.
    void Stopping();
    // This program handed every client over and is about to end: the successor is the service's main
    // process from now on (MAINPID=), which the manager has taken in before this one exits, so that the
    // exit is not the service's end. False when a manager listens and did not confirm it in time.
    bool HandedOver(pid_t successor);

  private:
    static void OnWatchdog(void* context);
    static void OnStatusTimer(void* context);
    int StartTimer(std::uint64_t intervalMicroseconds, void (*callback)(void*));
    std::string StatusLine();

    Application& application;
    EventLoop& loop;
    int watchdogTimer = -1;
    int statusTimer = -1;
    std::string lastStatus;
    // What the last status line was made from: the walk that counts the pairs is taken again only when
    // players came or went or a pair began or ended.
    struct Seen {
        std::size_t players = SIZE_MAX;
        std::uint64_t pairsBegun = 0;
        std::uint64_t pairsEnded = 0;
        std::u16string address;
        bool operator==(const Seen& other) const {
            return players == other.players && pairsBegun == other.pairsBegun &&
                   pairsEnded == other.pairsEnded && address == other.address;
        }
    };
    Seen seen;
};
