#pragma once
// The activity log's connect, match and disconnect lines.

#include <cstddef>
#include <string>
#include <string_view>

std::u16string ConnectLine(std::u16string_view name, std::size_t count);
std::u16string MatchLine(std::u16string_view newcomer, std::u16string_view waiting);
std::u16string DisconnectLine(std::u16string_view name, std::size_t count, bool failed);
