// The Windows program does not ask the router yet: MinGW lacks the UPnP NAT interface's header, and the
// program serves without a mapping exactly as it does when no router answers.

#include <windows.h>

#include "platform/port_mapping.h"

RouterHandle FindRouter() {
    ::OutputDebugStringW(L"Kestrelmoor: automatic port mapping is not available in the Windows program.\n");
    return nullptr;
}

bool MapPort(RouterHandle, std::uint16_t, std::uint32_t, PortMappingGrant&) {
    return false;
}

void UnmapPort(RouterHandle, const PortMappingGrant&, std::uint16_t) {}

void ReleaseRouter(RouterHandle) {}
