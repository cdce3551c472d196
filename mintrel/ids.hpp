#pragma once

// The names every membership record uses: principal identifiers (Ed25519 verifying keys),
// content references, the after-content map, and their text forms in messages.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "mintrel_crypto/digest.hpp"
#include "mintrel_crypto/identifier.hpp"
#include "mintrel_crypto/share_key.hpp"
#include "mintrel_crypto/signed.hpp"

namespace norvex::mintrel {

using mintrel_crypto::Bytes32;
using mintrel_crypto::Digest;
using mintrel_crypto::Identifier;
using mintrel_crypto::ShareKey;
using mintrel_crypto::ShareSecretKey;
using mintrel_crypto::Signed;
using Signature = base::crypto::Ed25519Signature;

// Every principal is named by the verifying key of its signing key; the three names say
// which kind of principal a value is meant to name.
using IndividualId = Identifier;
using GroupId = Identifier;
using DocumentId = Identifier;

// A point of a document's content, named by its 32-byte hash.
using ContentRef = Bytes32;
// The content a record comes after, per document, ordered by the documents' identifiers.
using AfterContent = std::map<DocumentId, std::vector<ContentRef>>;

// The device's signing key signs every record this device makes; signing cannot fail.
using Signer = base::crypto::Ed25519SigningKey;

// "0x" and 64 lower-case hex digits: how messages name a principal.
std::string id_text(const Identifier& id);
// "Digest(" 64 hex digits ")": how messages name a record.
std::string digest_text(const Bytes32& raw);
template <typename T>
std::string digest_text(const Digest<T>& d) {
    return digest_text(d.raw);
}
// "IndividualId(Identifier(0x…))", "GroupId(Identifier(0x…))", "DocumentId(0x…)".
std::string individual_id_debug(const IndividualId& id);
std::string group_id_debug(const GroupId& id);
std::string document_id_debug(const DocumentId& id);

// Hash of 32 uniformly distributed bytes (digests, payload keys).
struct Bytes32Hash {
    std::size_t operator()(const Bytes32& b) const noexcept { return mintrel_crypto::hash_32_bytes(b); }
};

// Hash of a 64-byte signature for the replay's working tables: its first bytes are as
// random as any mix of them.
struct SignatureHash {
    std::size_t operator()(const Signature& s) const noexcept {
        std::size_t h = 0;
        for (int i = 0; i < 8; ++i) h = (h << 8) | s[static_cast<std::size_t>(i)];
        return h;
    }
};

}  // namespace norvex::mintrel
