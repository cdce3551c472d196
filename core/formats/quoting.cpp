/*
 * Quotes text for messages, reads IP addresses into one value type, and judges whether an address
 * is publicly routable. Addresses come from text, from raw bytes or from a socket address, and are
 * held in network byte order whichever way they came. is_global_address then compares their
 * leading bits with fixed lists of ranges, one list for each family.
 */
#include "core/formats/quoting.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace norvex::core {

std::string quote_literal(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // The quote is fixed before the loop, since the loop escapes only this one: it's becomes
    // "it's", while text holding both kinds gets single quotes and a backslash before each single
    // quote.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c == quote) out += '\\';
                out += c;
        }
    }
    out += quote;
    return out;
}

IpAddress IpAddress::v4_from(std::array<uint8_t, 4> b) {
    IpAddress a;
    std::memcpy(a.bytes.data(), b.data(), 4);
    return a;
}

IpAddress IpAddress::v6_from(const std::array<uint8_t, 16>& b) {
    IpAddress a;
    a.v6 = true;
    a.bytes = b;
    return a;
}

// The copy gives inet_pton the terminated string it needs. IPv4 is tried first, and v6 is set only
// once that has failed; host names give none, as nothing is resolved here.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    std::string s(text);
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    IpAddress a;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
        return a;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
        return a;
    }
    return std::nullopt;
}

namespace {

bool in_v4(const uint8_t* b, uint32_t net, int prefix) {
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (v & mask) == net;
}

bool global_v4(const uint8_t* b) {
    struct Range {
        uint32_t net;
        int prefix;
    };
    static constexpr Range kNonGlobal[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
        {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    for (const auto& r : kNonGlobal) {
        if (in_v4(b, r.net, r.prefix)) return false;
    }
    return true;
}

bool in_v6(const std::array<uint8_t, 16>& a, std::initializer_list<uint8_t> prefix_bytes, int prefix_bits) {
    // Bytes not listed count as zero, so an empty list with 128 bits matches only the all-zero
    // address.
    std::array<uint8_t, 16> net{};
    size_t i = 0;
    for (uint8_t x : prefix_bytes) net[i++] = x;
    for (int bit = 0; bit < prefix_bits; ++bit) {
        int byte = bit / 8, shift = 7 - bit % 8;
        if (((a[static_cast<size_t>(byte)] >> shift) & 1) != ((net[static_cast<size_t>(byte)] >> shift) & 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_global_address(const IpAddress& address) {
    if (!address.v6) return global_v4(address.bytes.data());
    const auto& a = address.bytes;
    if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return global_v4(a.data() + 12);
    if (in_v6(a, {}, 128)) return false;                                     // ::
    if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128)) return false;  // ::1
    if (in_v6(a, {0xff}, 8)) return false;
    if (in_v6(a, {0xfc}, 7)) return false;
    if (in_v6(a, {0xfe, 0x80}, 10)) return false;
    if (in_v6(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;
    if (in_v6(a, {0x01, 0x00}, 64)) return false;
    if (in_v6(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return false;
    return true;
}

}  // namespace norvex::core
