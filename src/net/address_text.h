#pragma once
// The plain address as players are given it: the IPv4 address dotted, then ":" and the port unless it is the
// default port.

#include <cstdint>
#include <string>

// ipv4 in network byte order: 10.0.0.7 for the bytes 10, 0, 0, 7.
std::u16string DottedIpv4(std::uint32_t ipv4);

// 10.0.0.7 on the default port, 10.0.0.7:80 on port 80.
std::u16string AddressText(std::uint32_t ipv4, int port);
