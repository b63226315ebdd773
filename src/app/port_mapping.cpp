#include <cstdlib>
#include <string>

#include "app/application.h"
#include "app/command_ids.h"
#include "platform/text.h"

namespace {

// About an hour: long enough that renewals are rare, short enough that a mapping left behind by a crash
// does not stay open for long.
constexpr std::uint32_t kLeaseSeconds = 3600;

// The end-to-end test watches a renewal happen within seconds; nothing else sets this.
std::uint32_t LeaseSeconds() {
    const char* text = std::getenv("KESTRELMOOR_TEST_LEASE_SECONDS");
    if (text == nullptr)
        return kLeaseSeconds;
    long seconds = std::strtol(text, nullptr, 10);
    return seconds > 0 && seconds <= static_cast<long>(kLeaseSeconds) ? static_cast<std::uint32_t>(seconds)
                                                                      : kLeaseSeconds;
}

std::u16string DottedIpv4(std::uint32_t ipv4) {
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&ipv4);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(octets[i]);
    }
    return FromNarrow(text);
}

// The router's address as the plain address shows it: dotted, with the port unless it is the default.
std::u16string PlainAddress(std::uint32_t ipv4, std::uint16_t port) {
    std::u16string text = DottedIpv4(ipv4);
    if (port != DEFAULT_PORT) {
        std::string digits = std::to_string(port);
        text += u':';
        text += std::u16string(digits.begin(), digits.end());
    }
    return text;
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
    // A router that maps but keeps its address to itself leaves the advertised address as it was.
    if (!advertiseRouterAddress || outcome.grant.externalIpv4 == 0)
        return;
    SetPanelText(panel, IDC_HOST_NAME, DottedIpv4(outcome.grant.externalIpv4));
    ShowAdvertisedAddress(PlainAddress(outcome.grant.externalIpv4, outcome.grant.externalPort),
                          outcome.grant.externalIpv4, outcome.grant.externalPort);
}
