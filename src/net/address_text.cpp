#include "net/address_text.h"

#include "net/socket_server.h"
#include "platform/text.h"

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

std::u16string AddressText(std::uint32_t ipv4, int port) {
    std::u16string text = DottedIpv4(ipv4);
    if (port != DEFAULT_PORT) {
        std::string digits = std::to_string(port);
        text += u':';
        text += std::u16string(digits.begin(), digits.end());
    }
    return text;
}
