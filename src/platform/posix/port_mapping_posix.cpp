// UPnP IGD through miniupnpc, NAT-PMP through libnatpmp. miniupnpc's calls carry their own timeouts (a few
// seconds); libnatpmp would retry for about a minute, so its answers are awaited here for two seconds at
// most.

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "platform/port_mapping.h"

struct NativeRouter {
    bool upnp = false;
    UPNPUrls urls{};
    IGDdatas igd{};
    char lanAddress[64] = {};
    natpmp_t natpmp{};
};

namespace {

constexpr int kDiscoveryMilliseconds = 2000;
constexpr auto kNatPmpAnswerWait = std::chrono::seconds(2);
constexpr char kDescription[] = "Kestrelmoor";

bool ParseIpv4(const char* text, std::uint32_t& ipv4) {
    in_addr address{};
    if (inet_pton(AF_INET, text, &address) != 1)
        return false;
    ipv4 = address.s_addr;
    return true;
}

// Waits for the answer to the request just sent, letting libnatpmp resend on its schedule in between.
bool AwaitNatPmpAnswer(natpmp_t& natpmp, natpmpresp_t& answer) {
    auto deadline = std::chrono::steady_clock::now() + kNatPmpAnswerWait;
    for (;;) {
        int result = readnatpmpresponseorretry(&natpmp, &answer);
        if (result == 0)
            return true;
        if (result != NATPMP_TRYAGAIN)
            return false;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        timeval wait{};
        getnatpmprequesttimeout(&natpmp, &wait);
        auto leftMicros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        if (wait.tv_sec * 1000000 + wait.tv_usec > leftMicros) {
            wait.tv_sec = leftMicros / 1000000;
            wait.tv_usec = leftMicros % 1000000;
        }
        // poll, not select: with many clients held the socket's number may be past what an fd_set holds.
        pollfd readable{natpmp.s, POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000));
    }
}

// The library's own verdict on the IGD it chose: 1 is one whose internet connection is up. Since API
// version 18 it also says 2 for one whose external address is private, which before counted among those not
// connected; a mapping on such a router is still made, and the address it reports tells the rest.
int ValidIgd(UPNPDev* devices, NativeRouter& router) {
#if MINIUPNPC_API_VERSION >= 18
    char wanAddress[64] = {};
    return UPNP_GetValidIGD(devices, &router.urls, &router.igd, router.lanAddress, sizeof router.lanAddress,
                            wanAddress, sizeof wanAddress);
#else
    return UPNP_GetValidIGD(devices, &router.urls, &router.igd, router.lanAddress, sizeof router.lanAddress);
#endif
}

// Whether the IGD states an external address other than none: one not connected at all does not.
bool StatesExternalAddress(NativeRouter& router) {
    char external[40] = {};
    std::uint32_t ipv4 = 0;
    return UPNP_GetExternalIPAddress(router.urls.controlURL, router.igd.first.servicetype, external) ==
               UPNPCOMMAND_SUCCESS &&
           ParseIpv4(external, ipv4) && ipv4 != 0;
}

bool FindIgd(NativeRouter& router) {
    int error = 0;
    UPNPDev* devices = upnpDiscover(kDiscoveryMilliseconds, nullptr, nullptr, 0, 0, 2, &error);
    if (devices == nullptr)
        return false;
    int found = ValidIgd(devices, router);
    freeUPNPDevlist(devices);
    if (found == 1 || (found == 2 && StatesExternalAddress(router)))
        return true;
    if (found != 0)
        FreeUPNPUrls(&router.urls);
    return false;
}

bool FindNatPmpGateway(NativeRouter& router) {
    if (initnatpmp(&router.natpmp, 0, 0) != 0)
        return false;
    natpmpresp_t answer{};
    if (sendpublicaddressrequest(&router.natpmp) < 0 || !AwaitNatPmpAnswer(router.natpmp, answer)) {
        closenatpmp(&router.natpmp);
        return false;
    }
    return true;
}

bool MapPortUpnp(NativeRouter& router, std::uint16_t port, std::uint32_t leaseSeconds,
                 PortMappingGrant& grant) {
    std::string portText = std::to_string(port);
    std::string leaseText = std::to_string(leaseSeconds);
    const char* control = router.urls.controlURL;
    const char* service = router.igd.first.servicetype;
    int result = UPNP_AddPortMapping(control, service, portText.c_str(), portText.c_str(), router.lanAddress,
                                     kDescription, "TCP", nullptr, leaseText.c_str());
    // Some IGDs take only mappings without an end; those are removed at exit all the same.
    if (result == 725) {
        leaseSeconds = 0;
        result = UPNP_AddPortMapping(control, service, portText.c_str(), portText.c_str(), router.lanAddress,
                                     kDescription, "TCP", nullptr, "0");
    }
    if (result != UPNPCOMMAND_SUCCESS)
        return false;
    // The mapping is made; an IGD that does not tell its address leaves the advertised one as it was.
    char external[40] = {};
    if (UPNP_GetExternalIPAddress(control, service, external) != UPNPCOMMAND_SUCCESS ||
        !ParseIpv4(external, grant.externalIpv4))
        grant.externalIpv4 = 0;
    grant.externalPort = port;
    grant.leaseSeconds = leaseSeconds;
    return true;
}

bool MapPortNatPmp(NativeRouter& router, std::uint16_t port, std::uint32_t leaseSeconds,
                   PortMappingGrant& grant) {
    natpmpresp_t answer{};
    if (sendpublicaddressrequest(&router.natpmp) < 0 || !AwaitNatPmpAnswer(router.natpmp, answer))
        return false;
    std::uint32_t externalIpv4 = answer.pnu.publicaddress.addr.s_addr;
    if (sendnewportmappingrequest(&router.natpmp, NATPMP_PROTOCOL_TCP, port, port, leaseSeconds) < 0 ||
        !AwaitNatPmpAnswer(router.natpmp, answer) || answer.type != NATPMP_RESPTYPE_TCPPORTMAPPING)
        return false;
    // A lifetime of 0 is a mapping already gone, and port 0 forwards nothing: neither is a mapping made.
    if (answer.pnu.newportmapping.lifetime == 0 || answer.pnu.newportmapping.mappedpublicport == 0)
        return false;
    grant.externalIpv4 = externalIpv4;
    grant.externalPort = answer.pnu.newportmapping.mappedpublicport;
    grant.leaseSeconds = answer.pnu.newportmapping.lifetime;
    return true;
}

}  // namespace

RouterHandle FindRouter() {
    auto* router = new NativeRouter;
    if (FindIgd(*router)) {
        router->upnp = true;
        return router;
    }
    if (FindNatPmpGateway(*router))
        return router;
    delete router;
    return nullptr;
}

bool MapPort(RouterHandle router, std::uint16_t port, std::uint32_t leaseSeconds, PortMappingGrant& grant) {
    return router->upnp ? MapPortUpnp(*router, port, leaseSeconds, grant)
                        : MapPortNatPmp(*router, port, leaseSeconds, grant);
}

void UnmapPort(RouterHandle router, const PortMappingGrant& grant, std::uint16_t port) {
    if (router->upnp) {
        std::string externalText = std::to_string(grant.externalPort);
        UPNP_DeletePortMapping(router->urls.controlURL, router->igd.first.servicetype, externalText.c_str(),
                               "TCP", nullptr);
        return;
    }
    // A NAT-PMP mapping ends with a request for a lifetime of zero.
    natpmpresp_t answer{};
    if (sendnewportmappingrequest(&router->natpmp, NATPMP_PROTOCOL_TCP, port, 0, 0) >= 0)
        AwaitNatPmpAnswer(router->natpmp, answer);
}

void ReleaseRouter(RouterHandle router) {
    if (router->upnp)
        FreeUPNPUrls(&router->urls);
    else
        closenatpmp(&router->natpmp);
    delete router;
}
