#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::automerge {

// SHA-256 of a change chunk; the identity of a change everywhere.
struct ChangeHash {
    std::array<uint8_t, 32> bytes{};

    std::string hex() const;
    // Fails with "incorrect length, change hash should be 32 bytes, got N".
    static ChangeHash from_bytes(std::span<const uint8_t> b);
    // Either case; fails with the texts of a hex decode or a wrong length.
    static ChangeHash from_hex(std::string_view text);

    auto operator<=>(const ChangeHash&) const = default;
    bool operator==(const ChangeHash&) const = default;
};

// Sorted ascending by bytes.
using Heads = std::vector<ChangeHash>;

// "[ChangeHash(\"hex\"), …]", the debugging form of a head set.
std::string debug_heads(const Heads& heads);

class ActorId {
public:
    ActorId() = default;
    // 16 random bytes.
    static ActorId random();
    // Refuses an empty id ("invalid actor id").
    static ActorId from_bytes(std::span<const uint8_t> b);
    static ActorId from_hex(std::string_view text);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::string hex() const;
    bool empty() const { return bytes_.empty(); }

    // Written out: g++ 12 takes the defaulted comparison's inlined memcmp for a read past the
    // largest object and warns in every optimised build.
    std::strong_ordering operator<=>(const ActorId& other) const {
        const std::size_t n = std::min(bytes_.size(), other.bytes_.size());
        const int c = n == 0 ? 0 : std::memcmp(bytes_.data(), other.bytes_.data(), n);
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return bytes_.size() <=> other.bytes_.size();
    }
    bool operator==(const ActorId&) const = default;

private:
    std::vector<uint8_t> bytes_;
};

// The root map, or the id (counter@actor) of the op that created an object.
class ObjId {
public:
    ObjId() = default;
    ObjId(uint64_t counter, ActorId actor) : counter_(counter), actor_(std::move(actor)) {}
    static ObjId root() { return {}; }

    bool is_root() const { return counter_ == 0; }
    uint64_t counter() const { return counter_; }
    const ActorId& actor() const { return actor_; }
    // "_root" or "<counter>@<actor hex>".
    std::string to_string() const;
    // The inverse of to_string; fails with Kind::InvalidObject.
    static ObjId parse(std::string_view text);

    bool operator==(const ObjId&) const = default;

private:
    uint64_t counter_ = 0;
    ActorId actor_;
};

namespace detail {
std::string to_hex(std::span<const uint8_t> b);
std::vector<uint8_t> from_hex(std::string_view text);
}  // namespace detail

}  // namespace norvex::automerge
