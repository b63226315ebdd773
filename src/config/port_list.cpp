#include "config/port_list.h"

#include "net/socket_server.h"

namespace {

bool IsSpace(char16_t unit) {
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r');
}

// wcstoul in base 10 with the 32-bit unsigned long of Windows: white space, an optional sign, digits up to
// the first other unit; no digits give 0, a number past 32 bits saturates, a minus sign negates modulo 2^32.
std::int32_t ParseUnsignedDecimal(std::u16string_view piece) {
    std::size_t i = 0;
    while (i < piece.size() && IsSpace(piece[i]))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == u'+' || piece[i] == u'-'))
        negative = piece[i++] == u'-';
    std::uint64_t value = 0;
    for (; i < piece.size() && piece[i] >= u'0' && piece[i] <= u'9'; ++i) {
        value = value * 10 + (piece[i] - u'0');
        if (value > UINT32_MAX)
            return -1;
    }
    std::uint32_t result = static_cast<std::uint32_t>(value);
    return static_cast<std::int32_t>(negative ? 0u - result : result);
}

}  // namespace

std::vector<std::int32_t> ParsePortList(std::u16string_view value) {
    std::vector<std::int32_t> ports;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(u',', start);
        if (comma == std::u16string_view::npos)
            comma = value.size();
        if (comma > start)
            ports.push_back(ParseUnsignedDecimal(value.substr(start, comma - start)));
        start = comma + 1;
    }
    if (ports.empty())
        ports.push_back(DEFAULT_PORT);
    return ports;
}
