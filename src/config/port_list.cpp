#include "config/port_list.h"

#include "net/socket_server.h"

namespace {

bool IsSpace(char16_t unit) {
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r');
}

std::u16string_view Trimmed(std::u16string_view piece) {
    while (!piece.empty() && IsSpace(piece.front()))
        piece.remove_prefix(1);
    while (!piece.empty() && IsSpace(piece.back()))
        piece.remove_suffix(1);
    return piece;
}

// The whole piece must be the number: "16020x" is as much a typo as "abc", and reading its digits alone
// would listen on a port the user never wrote.
bool ParsePort(std::u16string_view piece, std::uint16_t& port) {
    piece = Trimmed(piece);
    if (!piece.empty() && piece.front() == u'+')
        piece.remove_prefix(1);
    if (piece.empty())
        return false;
    std::uint32_t value = 0;
    for (char16_t unit : piece) {
        if (unit < u'0' || unit > u'9')
            return false;
        value = value * 10 + (unit - u'0');
        if (value > 65535)
            return false;
    }
    if (value == 0)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

std::vector<std::uint16_t> ParsePortList(std::u16string_view value, std::vector<std::u16string>& problems) {
    std::vector<std::uint16_t> ports;
    bool anyPiece = false;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(u',', start);
        if (comma == std::u16string_view::npos)
            comma = value.size();
        if (comma > start) {
            anyPiece = true;
            std::u16string_view piece = value.substr(start, comma - start);
            std::uint16_t port = 0;
            if (ParsePort(piece, port))
                ports.push_back(port);
            else
                problems.push_back(u"Connect/Port: \"" + std::u16string(piece) +
                                   u"\" is not a port number from 1 to 65535; it is skipped");
        }
        start = comma + 1;
    }
    if (!anyPiece)
        ports.push_back(DEFAULT_PORT);
    return ports;
}
