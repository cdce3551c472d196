/*
 * Converts change hashes, actor ids and object ids to and from text and bytes. Hex input passes
 * through detail::from_hex, which turns the codec's exception into a Decode error. Change hashes
 * let that error through, while the actor and object parsers catch it and throw their own kind, so
 * bad text gives one kind of error per type of id.
 */
#include "automerge/ids.hpp"

#include <charconv>

#include "automerge/error.hpp"
#include "base/codec/hex.hpp"
#include "base/crypto/random.hpp"

namespace norvex::automerge {

namespace detail {

std::string to_hex(std::span<const uint8_t> b) { return base::codec::encode_hex(b); }

std::vector<uint8_t> from_hex(std::string_view text) {
    try {
        return base::codec::decode_hex_pairs(text);
    } catch (const base::codec::HexCharError& e) {
        if (e.kind() == base::codec::HexCharError::Kind::InvalidStringLength) {
            throw Error(Error::Kind::Decode, "Odd number of digits");
        }
        // Only ASCII characters are echoed; casting a larger value to one char would put a broken
        // UTF-8 byte into the message.
        std::string c = e.character() < 0x80 ? std::string(1, static_cast<char>(e.character()))
                                              : std::string("?");
        throw Error(Error::Kind::Decode,
                    "Invalid character '" + c + "' at position " + std::to_string(e.index()));
    }
}

}  // namespace detail

std::string ChangeHash::hex() const { return detail::to_hex(bytes); }

ChangeHash ChangeHash::from_bytes(std::span<const uint8_t> b) {
    if (b.size() != 32) {
        throw Error(Error::Kind::Decode,
                    "incorrect length, change hash should be 32 bytes, got " +
                        std::to_string(b.size()));
    }
    ChangeHash h;
    std::copy(b.begin(), b.end(), h.bytes.begin());
    return h;
}

ChangeHash ChangeHash::from_hex(std::string_view text) {
    return from_bytes(detail::from_hex(text));
}

std::string debug_heads(const Heads& heads) {
    std::string s = "[";
    for (size_t i = 0; i < heads.size(); ++i) {
        if (i > 0) s += ", ";
        s += "ChangeHash(\"" + heads[i].hex() + "\")";
    }
    return s + "]";
}

ActorId ActorId::random() {
    ActorId a;
    a.bytes_.resize(16);
    base::crypto::random_bytes(a.bytes_);
    return a;
}

ActorId ActorId::from_bytes(std::span<const uint8_t> b) {
    if (b.empty()) throw Error(Error::Kind::InvalidActor, "invalid actor id");
    ActorId a;
    a.bytes_.assign(b.begin(), b.end());
    return a;
}

ActorId ActorId::from_hex(std::string_view text) {
    std::vector<uint8_t> b;
    try {
        b = detail::from_hex(text);
    } catch (const Error&) {
        // Replaces the decoder's detailed text, so bad hex reads the same as the empty id that
        // from_bytes refuses below.
        throw Error(Error::Kind::InvalidActor, "invalid actor id");
    }
    return from_bytes(b);
}

std::string ActorId::hex() const { return detail::to_hex(bytes_); }

std::string ObjId::to_string() const {
    if (is_root()) return "_root";
    return std::to_string(counter_) + "@" + actor_.hex();
}

ObjId ObjId::parse(std::string_view text) {
    if (text == "_root") return root();
    auto at = text.find('@');
    uint64_t ctr = 0;
    if (at == std::string_view::npos || at == 0) {
        throw Error(Error::Kind::InvalidObject, "invalid object id " + std::string(text));
    }
    // from_chars reports overflow through ec and stops at the first non-digit, so p must land
    // exactly on the '@': "12x@ab" stops at the x and is refused. Counter 0 is refused too,
    // because ObjId treats it as the root, which is written only as "_root".
    auto [p, ec] = std::from_chars(text.data(), text.data() + at, ctr);
    if (ec != std::errc() || p != text.data() + at || ctr == 0) {
        throw Error(Error::Kind::InvalidObject, "invalid object id " + std::string(text));
    }
    try {
        return ObjId(ctr, ActorId::from_hex(text.substr(at + 1)));
    } catch (const Error&) {
        throw Error(Error::Kind::InvalidObject, "invalid object id " + std::string(text));
    }
}

}  // namespace norvex::automerge
