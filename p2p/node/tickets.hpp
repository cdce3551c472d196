#pragma once

// The tickets users hand to each other: a kind prefix, then the record in lower-case base32.
// The record starts with the host's node address (net's address record); parse errors are
// net's TicketError, whose three kinds are the prefix, the base32 text and the record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/secret.hpp"
#include "net/core/node_addr.hpp"

namespace norvex::p2p {

using TicketParseError = net::TicketError;

inline constexpr std::string_view kShareTicketPrefix = "norvexshare";
inline constexpr std::string_view kInviteTicketPrefix = "norvexinvite";
inline constexpr std::string_view kNodeTicketPrefix = "norvexnode";

// What the host of a plain share asks of a peer before it serves the share: 32 bytes the host
// derives from a key only it holds and the share id, so the ticket is the only way in.
using AccessSecret = base::crypto::SecretBytes<32>;

// A plainly shared project: its host and share id, and the access secret. The secret follows
// the share id in the record; a reader that does not know it skips it with the other trailing
// bytes. A ticket without one is still read (it names the share, but its host refuses it).
struct ShareTicket {
    net::NodeAddr host;
    std::string share_id;
    std::optional<AccessSecret> secret;

    std::string encode() const;
    static ShareTicket parse(std::string_view text);  // throws TicketParseError
};

// An end-to-end-encrypted project: its host, share id, the sync engine's document id and the
// membership document and group ids.
struct InviteTicket {
    net::NodeAddr host;
    std::string share_id;
    std::array<std::uint8_t, 16> engine_doc_id{};
    std::array<std::uint8_t, 32> membership_doc_id{};
    std::array<std::uint8_t, 32> group_id{};

    std::string encode() const;
    static InviteTicket parse(std::string_view text);
    bool operator==(const InviteTicket&) const = default;
};

// A node alone (a remote backend's address).
struct NodeTicket {
    net::NodeAddr addr;

    std::string encode() const;
    static NodeTicket parse(std::string_view text);
    bool operator==(const NodeTicket&) const = default;
};

}  // namespace norvex::p2p
