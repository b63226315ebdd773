#include <cstdlib>
#include <string>

#include "app/application.h"
#include "app/command_ids.h"
#include "net/address_text.h"
#include "platform/text.h"

namespace {

// About an hour: long enough that renewals are rare, short enough that a mapping left behind by a crash
// does not stay open for long.
constexpr std::uint32_t kLeaseSeconds = 3600;

// Addresses no one outside can connect to: the private ranges, and the range providers use for the NAT
// in front of their customers' routers (100.64.0.0/10). A router that reports one of these sits behind
// another NAT, and a port forwarded on it reaches no further.
bool IsBehindAnotherNat(std::uint32_t ipv4) {
    const auto* octet = reinterpret_cast<const std::uint8_t*>(&ipv4);
    return octet[0] == 10 || (octet[0] == 172 && (octet[1] & 0xf0) == 16) ||
           (octet[0] == 192 && octet[1] == 168) || (octet[0] == 100 && (octet[1] & 0xc0) == 64);
}

// The end-to-end test watches a renewal happen within seconds; nothing else sets this.
std::uint32_t LeaseSeconds() {
    const char* text = std::getenv("KESTRELMOOR_TEST_LEASE_SECONDS");
    if (text == nullptr)
        return kLeaseSeconds;
    long seconds = std::strtol(text, nullptr, 10);
    return seconds > 0 && seconds <= static_cast<long>(kLeaseSeconds) ? static_cast<std::uint32_t>(seconds)
                                                                      : kLeaseSeconds;
}

}  // namespace

void Application::StartPortMapping(std::uint16_t port, bool advertiseRouterAddress) {
    this->advertiseRouterAddress = advertiseRouterAddress;
    portMapper = std::make_unique<PortMapper>(mainWindow, port, LeaseSeconds());
}

void Application::ShowPortMapping() {
    if (portMapper == nullptr)
        return;
    PortMapper::Outcome outcome = portMapper->Result();
    if (!outcome.mapped) {
        // The server serves on as before; only players outside this network may not reach it.
        ShowStatusNote(u"ルーターのポート転送を設定できませんでした。");
        return;
    }
    if (IsBehindAnotherNat(outcome.grant.externalIpv4)) {
        ShowStatusNote(
            u"ルーターの外側のアドレス " + DottedIpv4(outcome.grant.externalIpv4) +
            u" はプロバイダーの NAT の内側にあり、外部のプレイヤーはこのアドレスに接続できません。");
        return;
    }
    // A router that maps but keeps its address to itself leaves the advertised address as it was.
    if (!advertiseRouterAddress || outcome.grant.externalIpv4 == 0)
        return;
    advertisedHost = DottedIpv4(outcome.grant.externalIpv4);
    SetPanelText(panel, IDC_HOST_NAME, advertisedHost);
    ShowAdvertisedAddress(AddressText(outcome.grant.externalIpv4, outcome.grant.externalPort),
                          outcome.grant.externalIpv4, outcome.grant.externalPort);
}
