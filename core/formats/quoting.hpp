#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace norvex::core {

// A user's text put into an error message recognisably: in single quotes (double quotes when
// it holds a single quote and no double quote), with backslash, tab, line feed, carriage
// return and the chosen quote escaped.
std::string quote_literal(std::string_view text);

// An IPv4 or IPv6 address; IPv4 addresses keep their 4 bytes in the first four places.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};

    static IpAddress v4_from(std::array<uint8_t, 4> b);
    static IpAddress v6_from(const std::array<uint8_t, 16>& b);
    static std::optional<IpAddress> parse(std::string_view text);
    static std::optional<IpAddress> from_sockaddr(const sockaddr* sa);
};

// False for loopback, private, link-local, shared, documentation, benchmarking, multicast,
// reserved and the other non-public ranges, so fetches of outside URLs never reach the local
// machine or network. IPv4-mapped IPv6 addresses are judged as IPv4.
bool is_global_address(const IpAddress& address);

}  // namespace norvex::core
