#pragma once

// Member codes: a device's contact card (its engine's current signed prekey record, which
// names its member id) written as text, two lower-case hex digits per byte, for a user to hand
// to an administrator.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "p2p/auth/membership.hpp"

namespace norvex::p2p {

// This device's contact card as bytes. Changes nothing.
asio::awaitable<Bytes> local_contact_card_bytes(std::shared_ptr<MembershipAuth> auth);

// Takes in a contact card (bytes after the card are ignored) and saves; gives the member id
// the card names. Throws P2pError "malformed contact card: …", "ingesting contact card: …", or
// the save's error (the engine knows the member then, the file does not yet).
asio::awaitable<MemberId> receive_contact_card_bytes(std::shared_ptr<MembershipAuth> auth,
                                                     std::span<const std::uint8_t> card);

// Two lower-case hex digits per byte.
std::string member_code_text(std::span<const std::uint8_t> card);
// The bytes of a member code (hex pairs of either case), none when the text is not ASCII, of
// odd length or not all hex digits. Says nothing about whether the bytes are a card.
std::optional<Bytes> read_member_code(std::string_view text);

}  // namespace norvex::p2p
