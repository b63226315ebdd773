#pragma once
// Keeps the listening port forwarded on the router while the server runs. A worker thread finds the router,
// asks for the mapping, posts CMD_PORT_MAPPING_KNOWN, renews the mapping at half its lease and removes it
// when the PortMapper goes. Nothing here waits on the network on the GUI thread.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/events.h"
#include "platform/port_mapping.h"
#include "platform/thread.h"

class PortMapper {
  public:
    struct Outcome {
        bool mapped = false;
        PortMappingGrant grant;
    };

    PortMapper(WindowHandle window, std::uint16_t port, std::uint32_t leaseSeconds);
    // Asks the worker to remove the mapping and waits for it at most kRemovalWait: a router that stopped
    // answering must not hold up the exit. The lease ends a mapping left behind.
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    static constexpr std::chrono::milliseconds kRemovalWait{1000};

    // What the worker found; complete once CMD_PORT_MAPPING_KNOWN has arrived.
    Outcome Result();

  private:
    struct Work;
    static void Run(void* work);

    std::shared_ptr<Work> work;
    ThreadHandle thread = nullptr;
};
