// The load generator's stream mode (stream_load.cpp).
#pragma once

#include <map>
#include <string>

namespace bench {

int RunStream(const std::map<std::string, std::string>& options);

}  // namespace bench
