#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The Connect/Port value as the list of ports to try: pieces between commas (empty pieces are skipped);
// the single default port when there is no piece. A piece that is not a whole number from 1 to 65535 is
// skipped, and one line naming it goes to problems: such a port would be advertised but never listened
// on. A list whose every piece was skipped is empty.
std::vector<std::uint16_t> ParsePortList(std::u16string_view value, std::vector<std::u16string>& problems);
