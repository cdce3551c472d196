#pragma once

// Shared by the key-agreement tests only.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/crypto/ed25519.hpp"
#include "quorrim/cgka.hpp"

namespace norvex::quorrim::testing {

struct Member {
    base::crypto::Ed25519SigningKey signer = base::crypto::Ed25519SigningKey::generate();
    MemberId id{signer.public_key()};
    ShareSecretKey prekey = ShareSecretKey::generate();
    ShareKey share_key = prekey.share_key();
};

inline Identifier random_id() {
    return Identifier{base::crypto::Ed25519SigningKey::generate().public_key()};
}

inline OperationDigest digest_of_byte(std::uint8_t b) {
    mintrel_crypto::Bytes32 raw{};
    raw.fill(b);
    return OperationDigest::from_raw(raw);
}

// The signed first Add of a document whose creator is `m`.
inline SignedOperation init_add(const Member& m, const DocumentId& doc) {
    return mintrel_crypto::sign_record(m.signer, CgkaOperation{CgkaAdd{m.id, m.share_key, 0, {}, {}, doc}});
}

// The creator's own state: it holds its leaf secret.
inline Cgka creator_state(const Member& m, const DocumentId& doc) {
    Cgka c = Cgka::new_from_init_add(doc, m.id, m.share_key, init_add(m, doc));
    c.owner_secret_keys.insert_or_assign(m.share_key, m.prekey);
    return c;
}

inline ShareKey key_of(std::uint8_t b) {
    ShareKey k;
    k.bytes.fill(b);
    return k;
}

// The kind of the key-agreement error `f` throws; a failure when it throws none.
inline CgkaError::Kind error_kind(const std::function<void()>& f) {
    try {
        f();
    } catch (const CgkaError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return CgkaError::Kind::Conversion;
}

inline std::vector<std::uint8_t> tree_bytes(const CgkaTree& t) {
    base::codec::RecordWriter w;
    t.write_compact(w);
    return w.take();
}

}  // namespace norvex::quorrim::testing
