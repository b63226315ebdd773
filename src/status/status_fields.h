#pragma once
// The fields of the status view as text, shared by the table, the JSON and the metrics. Everything here is
// UTF-8, ready for a terminal or a socket.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/socket_server.h"

// A name for a JSON string, quotes included: a control character is escaped, never passed through.
std::string JsonString(std::u16string_view text);

// A name for a terminal: control characters (C0, DEL and C1, which a terminal would act on) shown as '?'.
std::string PrintableName(std::u16string_view text);

// Text from elsewhere made safe for a terminal: each control character but the line feed and the tab is
// written as \u00XX (JSON's own escape, so that JSON stays JSON), and bytes that are not UTF-8 as U+FFFD.
std::string TerminalText(std::string_view utf8);

// The columns a name takes in a terminal: East Asian wide characters take two.
std::size_t DisplayWidth(std::string_view utf8);

// The client's version as the hello carries it, two hex digits per part: 0x02000703 is "2.0.7.3".
std::string VersionText(std::uint32_t version);

// The match key as eight lowercase hex digits, as the hello carries it.
std::string MatchKeyText(std::uint32_t matchKey);

std::string Ipv4Text(std::uint32_t ipv4);

// Coordinated universal time to the second: "2026-12-13T15:23:04Z".
std::string UtcText(std::chrono::system_clock::time_point time);

// A duration a person reads at a glance: "45s", "12m 03s", "3h 07m", "2d 04h".
std::string DurationText(std::chrono::seconds duration);

// The SocketServer's refusal reasons as label values, in its order.
const char* RefusalName(std::size_t reason);
