/*
 * Checks relay URLs, keeps a node's addresses in one canonical order, and converts them to and
 * from binary records and text tickets. Writing goes from the address through a RecordWriter to
 * base32 behind a prefix; reading undoes these steps in reverse and validates at each one. Decoded
 * addresses pass through the same constructor as others, so the sorted, duplicate-free form holds
 * whatever order the input had. Record failures surface as RecordError from NodeAddr and as
 * TicketError from EndpointTicket.
 */
#include "net/core/node_addr.hpp"

#include <algorithm>
#include <cctype>

#include "base/codec/base32.hpp"
#include "base/codec/record.hpp"

namespace norvex::net {
namespace {

bool is_scheme_char(char c) {
    // The cast matters: passing a negative char to the cctype functions is undefined behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Schemes whose URLs always name a host after "//".
bool needs_host(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp";
}

}  // namespace

// Splits at the first colon, checks the scheme, then the characters of the whole text, and for
// schemes that need one, the host. Nothing is normalised: the lower-cased scheme serves only the
// lookup, and the result holds the text as given, so two spellings of one URL are different
// values.
std::optional<RelayUrl> RelayUrl::parse(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme(text.substr(0, colon));
    if (std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) return std::nullopt;
    if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::nullopt;
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A URL is one token: spaces, controls and non-ASCII bytes would have to be escaped.
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    if (needs_host(scheme)) {
        if (rest.substr(0, 2) != "//") return std::nullopt;
        std::string_view authority = rest.substr(2);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) authority = authority.substr(at + 1);
        std::string_view host = authority;
        // An IPv6 literal contains colons itself, so the port is looked for only after the closing
        // bracket: [2001:db8::1]:443 gives the host [2001:db8::1] and the port 443.
        if (!host.empty() && host.front() == '[') {
            auto close = host.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view port = host.substr(close + 1);
            host = host.substr(0, close + 1);
            if (!port.empty() && port.front() != ':') return std::nullopt;
            // Drops the colon. An empty port passes the digit check, since all_of is true for an
            // empty range.
            port = port.empty() ? port : port.substr(1);
            if (!std::all_of(port.begin(), port.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                return std::nullopt;
        } else if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
            std::string_view port = host.substr(pc + 1);
            host = host.substr(0, pc);
            if (!std::all_of(port.begin(), port.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                return std::nullopt;
        }
        if (host.empty() || host == "[]") return std::nullopt;
    } else if (rest.empty()) {
        return std::nullopt;
    }
    return RelayUrl{std::string(text)};
}

NodeAddr::NodeAddr(NodeId id, std::vector<TransportAddr> addrs)
    : id_(id), addrs_(std::move(addrs)) {
    // Sorting has to come first, because unique removes only neighbouring duplicates. The variant
    // compares by alternative before value, so relay URLs precede direct addresses.
    std::sort(addrs_.begin(), addrs_.end());
    addrs_.erase(std::unique(addrs_.begin(), addrs_.end()), addrs_.end());
}

std::vector<DirectAddr> NodeAddr::direct_addrs() const {
    std::vector<DirectAddr> out;
    for (const auto& a : addrs_) {
        if (const auto* d = std::get_if<DirectAddr>(&a)) out.push_back(*d);
    }
    return out;
}

std::vector<RelayUrl> NodeAddr::relay_urls() const {
    std::vector<RelayUrl> out;
    for (const auto& a : addrs_) {
        if (const auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
    }
    return out;
}

bool NodeAddr::has_relay() const {
    return std::any_of(addrs_.begin(), addrs_.end(),
                       [](const TransportAddr& a) { return std::holds_alternative<RelayUrl>(a); });
}

NodeAddr NodeAddr::relays_only() const {
    std::vector<TransportAddr> relays;
    for (const auto& a : addrs_) {
        if (std::holds_alternative<RelayUrl>(a)) relays.push_back(a);
    }
    return NodeAddr(id_, std::move(relays));
}

namespace {

// These numbers are part of the record format. Changing one would make records already written
// unreadable or give them another meaning.
enum : std::uint32_t { kAltRelay = 0, kAltDirect = 1 };
enum : std::uint32_t { kIpv4 = 0, kIpv6 = 1 };

}  // namespace

// Writes the id, the number of addresses, then each address behind its tag. Since addrs_ is in
// canonical order, equal addresses give equal bytes.
void NodeAddr::encode(base::codec::RecordWriter& w) const {
    w.raw(id_.bytes());
    w.varint(addrs_.size());
    for (const auto& a : addrs_) {
        if (const auto* relay = std::get_if<RelayUrl>(&a)) {
            w.varint(kAltRelay);
            w.text(relay->text);
            continue;
        }
        const auto& d = std::get<DirectAddr>(a);
        w.varint(kAltDirect);
        if (d.address().is_v4()) {
            w.varint(kIpv4);
            w.raw(d.address().to_v4().to_bytes());
        } else {
            w.varint(kIpv6);
            w.raw(d.address().to_v6().to_bytes());
        }
        // A varint takes seven bits at a time, lowest first: port 4433 is 34 * 128 + 81, so it is
        // written as 0xd1 (81 with the continuation bit) and 0x22 (34).
        w.varint(d.port());
    }
}

// Reads the fields in the order encode wrote them and stops after the last address, leaving later
// bytes to the caller. The code after each invalid() call relies on it throwing: the optionals are
// dereferenced without another check.
NodeAddr NodeAddr::decode(base::codec::RecordReader& r) {
    using base::codec::RecordReader;
    auto key = r.ed25519_point();
    auto id = NodeId::from_bytes(key);
    if (!id) RecordReader::invalid();
    std::uint64_t count = r.count();
    std::vector<TransportAddr> addrs;
    // The count is read from the input before a single entry has been seen, so it goes through
    // reservation instead of straight into reserve.
    addrs.reserve(r.reservation(count, 64));
    for (std::uint64_t i = 0; i < count; ++i) {
        switch (r.varint_u32()) {
            case kAltRelay: {
                auto url = RelayUrl::parse(r.text());
                if (!url) RecordReader::invalid();
                addrs.emplace_back(std::move(*url));
                break;
            }
            case kAltDirect: {
                std::uint32_t family = r.varint_u32();
                if (family == kIpv4) {
                    // Address and port are read in separate statements because the order in which
                    // function arguments are evaluated is unspecified, and the address bytes come
                    // first in the record.
                    auto ip = r.raw_array<4>();
                    std::uint16_t port = r.varint_u16();
                    addrs.emplace_back(DirectAddr(asio::ip::address_v4(ip), port));
                } else if (family == kIpv6) {
                    auto ip = r.raw_array<16>();
                    std::uint16_t port = r.varint_u16();
                    addrs.emplace_back(DirectAddr(asio::ip::address_v6(ip), port));
                } else {
                    RecordReader::invalid();
                }
                break;
            }
            default:
                // Alternative 2 is a custom transport this build does not have.
                RecordReader::invalid();
        }
    }
    return NodeAddr(*id, std::move(addrs));
}

namespace {

std::string ticket_error_text(TicketError::Kind kind, std::string_view prefix) {
    switch (kind) {
        case TicketError::Kind::Prefix:
            return "wrong prefix, expected " + std::string(prefix);
        case TicketError::Kind::Encoding:
            return "ticket parse error: invalid base32 encoding";
        case TicketError::Kind::Record:
            return "ticket parse error: malformed record";
    }
    // Reached only for a value outside the enumerators.
    return "ticket parse error";
}

constexpr std::string_view kEndpointPrefix = "endpoint";

}  // namespace

TicketError::TicketError(Kind kind, std::string_view prefix)
    : std::runtime_error(ticket_error_text(kind, prefix)), kind_(kind) {}

std::string encode_ticket(std::string_view prefix, std::span<const std::uint8_t> record) {
    std::string out(prefix);
    out += base::codec::base32_encode(record, /*lower_case=*/true);
    // This covers the prefix too. As decode_ticket compares the prefix exactly, callers need to
    // pass one without upper-case letters for the ticket to be readable again.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Bytes decode_ticket(std::string_view prefix, std::string_view text) {
    if (text.size() < prefix.size() || text.substr(0, prefix.size()) != prefix) {
        throw TicketError(TicketError::Kind::Prefix, prefix);
    }
    std::string body(text.substr(prefix.size()));
    // The decoder is given the upper-case alphabet, so lower-case letters are folded first. Other
    // characters are left for it to judge.
    for (char& c : body) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto bytes = base::codec::base32_decode(body);
    if (!bytes) throw TicketError(TicketError::Kind::Encoding, prefix);
    return std::move(*bytes);
}

std::string EndpointTicket::encode() const {
    base::codec::RecordWriter w;
    // The leading 0 tells which form of ticket follows; parse accepts no other number.
    w.varint(0);
    addr.encode(w);
    return encode_ticket(kEndpointPrefix, w.buffer());
}

EndpointTicket EndpointTicket::parse(std::string_view text) {
    // Stays outside the try block, so Prefix and Encoding errors reach the caller unchanged.
    Bytes bytes = decode_ticket(kEndpointPrefix, text);
    try {
        base::codec::RecordReader r(bytes);
        // Thrown inside the try block, so an unknown leading number is reported as Kind::Record
        // like other malformed records.
        if (r.varint_u32() != 0) base::codec::RecordReader::invalid();
        return EndpointTicket{NodeAddr::decode(r)};
    } catch (const base::codec::RecordError&) {
        throw TicketError(TicketError::Kind::Record, kEndpointPrefix);
    }
}

}  // namespace norvex::net
