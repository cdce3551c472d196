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

#include "base/crypto/aead.hpp"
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

// The heads of the project's key agreement (none when it has none). Which members read the
// project, and which keys reach them all, follows from these: while they stay the same, so does
// what keys_short_of_readers finds. Throws P2pError "unknown project <id>", "doc for project <id>
// vanished".
asio::awaitable<std::set<SealRef>> reader_key_heads(std::shared_ptr<MembershipAuth> auth, std::string id);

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

// Where the parts of a sealed content lie, read from its first bytes alone, so that a content
// too large to hold twice can be opened as it is read: the ciphertext with its tag at
// `body_offset`, `body_size` bytes long, then the four digests (kSealedTrailer bytes). Bytes
// after those are ignored, as decode_encrypted_content ignores them.
inline constexpr std::size_t kSealedHeadMax = 24 + 10;
inline constexpr std::size_t kSealedTrailer = 4 * 32;
struct SealedLayout {
    std::uint64_t body_offset = 0;
    std::uint64_t body_size = 0;
    std::uint64_t trailer_offset() const { return body_offset + body_size; }
};
// The first kSealedHeadMax bytes (or all, when fewer) of a record of `total` bytes; none when
// they do not begin a sealed record of that size.
std::optional<SealedLayout> read_sealed_layout(std::span<const std::uint8_t> head, std::uint64_t total);

// The opener of one content of the project, found from the record's head and trailer as
// decrypt_content_for_doc finds its key; the ciphertext goes through it in pieces. Throws
// P2pError carrying a ContentKeyError as decrypt_content_for_doc does.
asio::awaitable<std::unique_ptr<base::crypto::XChaCha20Poly1305Opener>> open_content_for_doc(
    std::shared_ptr<MembershipAuth> auth, std::string id, std::span<const std::uint8_t> head,
    std::span<const std::uint8_t> trailer);

}  // namespace norvex::p2p
