#pragma once

// Content of end-to-end-encrypted projects: encrypted by the membership engine for the
// project's members, carried as the bytes of an EncryptedContent record (the nonce, the
// ciphertext with its tag, and the four 32-byte values a member needs to find the key).

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/auth/membership.hpp"
#include "p2p/node/error.hpp"

namespace norvex::quorrim {
struct EncryptedContent;
}

namespace norvex::p2p {

// 24 nonce bytes, the ciphertext as a byte string, then the PCS key's digest, the key
// update's digest, the content reference and the predecessor digest, 32 bytes each.
Bytes encode_encrypted_content(const quorrim::EncryptedContent& content);
// Throws the record decoder's base::codec::RecordError.
quorrim::EncryptedContent decode_encrypted_content(std::span<const std::uint8_t> bytes);

// What a sealed content shows without being opened: the reference it was sealed with and the
// key-agreement operation that made its key. None for bytes that are no sealed record.
using SealRef = std::array<std::uint8_t, 32>;
struct SealMark {
    SealRef content_ref{};
    SealRef key_op{};
    bool operator==(const SealMark&) const = default;
};
std::optional<SealMark> read_seal_mark(std::span<const std::uint8_t> sealed);

// Encrypts one plaintext for the project's members under op_lock, then saves the state (the
// engine may have made a new key) before any bytes are returned. Throws P2pError: "unknown
// project <id>", "doc for project <id> vanished", "encrypting content: …", or the save's.
asio::awaitable<Bytes> encrypt_content_for_doc(std::shared_ptr<MembershipAuth> auth, std::string id,
                                               std::span<const std::uint8_t> plaintext);
// The same for many plaintexts with one op_lock hold and one save: a large flush pays for one
// save instead of one per commit. Each gets a fresh content reference, or with `refs` (one per
// plaintext) the one given: a content sealed again keeps its reference, so a member that cannot
// open the older seal can tell that it holds the content under the newer one.
asio::awaitable<std::vector<Bytes>> encrypt_contents_for_doc(std::shared_ptr<MembershipAuth> auth, std::string id,
                                                             std::vector<Bytes> plaintexts, std::vector<SealRef> refs = {});

// Of these key operations, the ones whose key some member now reading the project lacks: a
// content sealed under such a key is closed to that member (a member added later, say). An
// operation the project's key agreement does not know counts among them. Throws P2pError
// "unknown project <id>", "doc for project <id> vanished".
asio::awaitable<std::set<SealRef>> keys_short_of_readers(std::shared_ptr<MembershipAuth> auth, std::string id,
                                                         std::set<SealRef> key_ops);

// The plaintext of one encrypted content of the project. Throws P2pError carrying a
// ContentKeyError: UnknownProject (no entry, or no document in the engine), KeyNotFound (no
// key for the content's epoch), Other (a record that does not decode or does not open).
asio::awaitable<Bytes> decrypt_content_for_doc(std::shared_ptr<MembershipAuth> auth, std::string id,
                                               std::span<const std::uint8_t> sealed);
// The same for many contents of one project in one use of the engine: each plaintext, or why
// that one did not open, in order. A refresh of thousands of commits pays for one hop to the
// engine instead of one per commit.
using DecryptOutcome = std::variant<Bytes, ContentKeyError>;
asio::awaitable<std::vector<DecryptOutcome>> decrypt_contents_for_doc(std::shared_ptr<MembershipAuth> auth,
                                                                      std::string id, std::vector<Bytes> sealed);

}  // namespace norvex::p2p
