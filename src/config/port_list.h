#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The Connect/Port value as a list: pieces between commas, each read like wcstoul in base 10; the single
// default port when there is no piece.
std::vector<std::int32_t> ParsePortList(std::u16string_view value);
