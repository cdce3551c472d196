#pragma once

// The signed envelope of every published membership and key-agreement record, and signing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "base/codec/hex.hpp"
#include "base/crypto/ed25519.hpp"
#include "mintrel_crypto/digest.hpp"

namespace norvex::mintrel_crypto {

using Ed25519Signature = base::crypto::Ed25519Signature;

class SigningError : public std::exception {
public:
    enum class Kind { SigningFailed, SerializationFailed };
    SigningError(Kind k, std::string inner);
    Kind kind() const noexcept { return kind_; }
    const std::string& inner() const noexcept { return inner_; }
    // "Signing failed: …" or "Payload serialization failed: …"
    const char* what() const noexcept override { return text_.c_str(); }
    // The variant name with the carried error in parentheses.
    std::string debug_string() const;

private:
    Kind kind_;
    std::string inner_;
    std::string text_;
};

// A signed record that does not check out. The canonical encoder cannot fail, so in this
// system only the first kind occurs; the second keeps the envelope's contract whole.
class VerificationError : public std::exception {
public:
    enum class Kind { SignatureVerificationFailed, PayloadDeserializationFailed };
    VerificationError(Kind k, std::string inner);
    Kind kind() const noexcept { return kind_; }
    // "Signature verification failed: …" or "Payload deserialization failed: …"
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string text_;
};

// Pure Ed25519 (RFC 8032) over the given bytes. Cannot fail with this key type; SigningError
// is the contract for signers that can.
Ed25519Signature try_sign_bytes_sync_basic(const base::crypto::Ed25519SigningKey& key,
                                           std::span<const std::uint8_t> payload_bytes);

namespace detail {
// A digest filled at most once, safely under concurrent first requests; a copy keeps a value
// that is already there and otherwise starts empty.
class DigestCell {
public:
    DigestCell() = default;
    DigestCell(const DigestCell& o) noexcept { copy_from(o); }
    DigestCell& operator=(const DigestCell& o) noexcept {
        if (this != &o) copy_from(o);
        return *this;
    }

    template <typename F>
    const Bytes32& get(F&& compute) const {
        int s = state_.load(std::memory_order_acquire);
        if (s == kReady) return raw_;
        int expected = kEmpty;
        if (state_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
            raw_ = compute();
            state_.store(kReady, std::memory_order_release);
            state_.notify_all();
            return raw_;
        }
        while ((s = state_.load(std::memory_order_acquire)) != kReady) state_.wait(s);
        return raw_;
    }
    bool filled() const noexcept { return state_.load(std::memory_order_acquire) == kReady; }

private:
    static constexpr int kEmpty = 0, kBusy = 1, kReady = 2;
    void copy_from(const DigestCell& o) noexcept {
        if (o.state_.load(std::memory_order_acquire) == kReady) {
            raw_ = o.raw_;
            state_.store(kReady, std::memory_order_release);
        } else {
            state_.store(kEmpty, std::memory_order_release);
        }
    }
    mutable std::atomic<int> state_{kEmpty};
    mutable Bytes32 raw_{};
};
}  // namespace detail

// {payload, issuer, signature}; the signature covers the canonical bytes of the payload, the
// digest covers the whole envelope (so the same payload signed twice, or by two members,
// has two digests). Shared read-only once built.
template <typename T>
class Signed {
public:
    static constexpr const char* kRecordName = "Signed";

    Signed(T payload, const Identifier& issuer, const Ed25519Signature& signature)
        : payload_(std::move(payload)), issuer_(issuer), signature_(signature) {}

    const T& payload() const noexcept { return payload_; }
    const Identifier& issuer() const noexcept { return issuer_; }
    const Ed25519Signature& signature() const noexcept { return signature_; }

    // Computed on first request, then kept.
    Digest<Signed> digest() const {
        return Digest<Signed>::from_raw(cache_.get([this] { return Digest<Signed>::hash(*this).raw; }));
    }
    bool digest_cached() const noexcept { return cache_.filled(); }

    std::vector<std::uint8_t> to_bytes() const { return to_canonical_bytes(*this); }

    // Signed { payload: …, issuer: <64 hex>, signature: <128 hex> }
    std::string debug_string() const {
        std::string p = "…";
        if constexpr (requires(const T& t) { t.debug_string(); }) p = payload_.debug_string();
        return "Signed { payload: " + p + ", issuer: " + issuer_.to_hex() +
               ", signature: " + base::codec::encode_hex(signature_) + " }";
    }

    // The signature checked against the re-encoded payload (strict Ed25519).
    bool signature_is_valid() const {
        const auto bytes = to_canonical_bytes(payload_);
        return base::crypto::ed25519_verify(issuer_.bytes, bytes, signature_);
    }

    // As signature_is_valid, reporting a failure as VerificationError.
    void try_verify() const {
        if (!signature_is_valid()) {
            throw VerificationError(VerificationError::Kind::SignatureVerificationFailed,
                                    "the signature does not match the issuer's key");
        }
    }

    // Equal when issuer and signature are equal; the payload is not compared.
    friend bool operator==(const Signed& a, const Signed& b) noexcept {
        return a.issuer_ == b.issuer_ && a.signature_ == b.signature_;
    }

private:
    T payload_;
    Identifier issuer_;
    Ed25519Signature signature_;
    detail::DigestCell cache_;
};

template <typename T>
std::size_t canonical_size(const Signed<T>& s) {
    return canonical_size(s.payload()) + base::codec::kCanonicalIdSize + 64;
}

template <typename T>
void canonical_write(base::codec::CanonicalWriter& w, const Signed<T>& s) {
    canonical_write(w, s.payload());
    w.ed25519_id(s.issuer().bytes);
    w.raw(s.signature());
}

// Encodes the payload, signs those bytes and wraps them with the key's public half as issuer.
template <typename T>
Signed<T> sign_record(const base::crypto::Ed25519SigningKey& key, T payload) {
    const auto bytes = to_canonical_bytes(payload);
    auto sig = try_sign_bytes_sync_basic(key, bytes);
    return Signed<T>(std::move(payload), Identifier{key.public_key()}, sig);
}

}  // namespace norvex::mintrel_crypto
