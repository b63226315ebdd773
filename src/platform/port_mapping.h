#pragma once
// Port forwarding on the local network's router: UPnP IGD first, NAT-PMP when no IGD answers. Every call
// waits on the network (discovery for seconds), so they belong on a worker thread, never the GUI thread.

#include <cstdint>

struct NativeRouter;
using RouterHandle = NativeRouter*;

// The router that answered, or nullptr when none did (or the platform has no way to ask).
RouterHandle FindRouter();

struct PortMappingGrant {
    std::uint32_t externalIpv4 = 0;  // the router's public address, network byte order; 0 when it did not say
    std::uint16_t externalPort = 0;  // a NAT-PMP router may hand out another port than the one asked for
    std::uint32_t leaseSeconds = 0;  // 0: the mapping lasts until it is removed
};

// Asks the router to forward external TCP port `port` to this machine's port `port` for the lease; asking
// again renews it. False when the router refuses or stops answering.
bool MapPort(RouterHandle router, std::uint16_t port, std::uint32_t leaseSeconds, PortMappingGrant& grant);

// Removes the mapping that MapPort made; failures are ignored, the lease ends it anyway.
void UnmapPort(RouterHandle router, const PortMappingGrant& grant, std::uint16_t port);

void ReleaseRouter(RouterHandle router);
