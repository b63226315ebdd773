#pragma once
// The General/Metrics setting: where the metrics endpoint listens, "127.0.0.1:9312". The settings read it
// with a check, CheckedSettings::MetricsAddress.

#include <cstdint>
#include <string>
#include <string_view>

// Splits "HOST:PORT" into a host (a dotted address or a name, UTF-8) and a port from 1 to 65535; false
// for anything else.
bool ParseMetricsAddress(std::u16string_view text, std::string& host, std::uint16_t& port);
