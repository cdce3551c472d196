/*
 * Holds the share model's helpers for text limits, hexadecimal ids and the table of served
 * documents. The hex readers share hex_digit and differ in how they fail: parse_change_hashes
 * throws a ShareError that names the fault, while the others return none. Each ServedDocs method
 * takes the one mutex for its whole body, so calls on a table run one after another.
 */
#include "share/model/utils.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "share/model/share_error.hpp"

namespace norvex::share::model {

namespace am = automerge;

std::string truncate_shared_text(std::string_view text) {
    if (text.size() <= kSharedTextMaxBytes) return std::string(text);
    // The text is longer than the limit here, so text[cut] exists. A three-byte character starting
    // at 262143 has a continuation byte at 262144; cut steps back once and the result is 262143
    // bytes long.
    size_t cut = kSharedTextMaxBytes;
    // Back up over continuation bytes to the start of the character that would pass the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

std::vector<std::string> strings_not_in(const std::vector<std::string>& items, const std::vector<std::string>& excluded) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (std::find(excluded.begin(), excluded.end(), item) == excluded.end()) out.push_back(item);
    }
    return out;
}

namespace {

// The digit's value from 0 to 15, or -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The first bad text throws, so a caller never gets part of a list.
std::vector<am::ChangeHash> parse_change_hashes(const std::vector<std::string>& texts) {
    std::vector<am::ChangeHash> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
        // Tested before the characters, so "xyz" reports its length and not the 'x'. It also keeps
        // t[i + 1] in range below.
        if (t.size() % 2 != 0) throw ShareError::crdt("Odd number of digits");
        std::vector<uint8_t> bytes;
        bytes.reserve(t.size() / 2);
        for (size_t i = 0; i < t.size(); i += 2) {
            for (size_t j = i; j < i + 2; ++j) {
                // Positions count bytes: "aéb" is four bytes long and reports 'é' at position 1.
                if (hex_digit(t[j]) < 0) {
                    // The character as written: a whole UTF-8 sequence when it starts one.
                    size_t len = 1;
                    const auto lead = static_cast<unsigned char>(t[j]);
                    if (lead >= 0xF0) len = 4;
                    else if (lead >= 0xE0) len = 3;
                    else if (lead >= 0xC0) len = 2;
                    // The length is clamped to what is left, for a sequence cut off by the end of
                    // the text.
                    throw ShareError::crdt(
                        fmt::format("Invalid character '{}' at position {}", t.substr(j, std::min(len, t.size() - j)), j));
                }
            }
            bytes.push_back(static_cast<uint8_t>(hex_digit(t[i]) * 16 + hex_digit(t[i + 1])));
        }
        // An empty text passes the loop and fails here with "got 0". The check also guards the
        // copy into the hash below.
        if (bytes.size() != 32) {
            throw ShareError::crdt(
                fmt::format("incorrect length, change hash should be {} bytes, got {}", 32, bytes.size()));
        }
        am::ChangeHash h;
        std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
        out.push_back(h);
    }
    return out;
}

std::optional<uint8_t> parse_hex_byte(std::string_view text, size_t k) {
    // Needs both characters: with five characters and k = 2, 2k + 1 is 5 and the lone last digit
    // is not read.
    if (2 * k + 1 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[2 * k]);
    const int lo = hex_digit(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<uint8_t>(hi * 16 + lo);
}

std::optional<std::vector<uint8_t>> decode_hex(std::string_view text) {
    // An empty text is even and decodes to an empty vector, not to none.
    if (text.size() % 2 != 0) return std::nullopt;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t k = 0; k < text.size() / 2; ++k) {
        auto b = parse_hex_byte(text, k);
        if (!b) return std::nullopt;
        out.push_back(*b);
    }
    return out;
}

std::string hex_id32(const std::array<uint8_t, 32>& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : id) {
        // High half first: 0x1f is written as "1f", which parse_hex_id32 reads back.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::optional<std::array<uint8_t, 32>> parse_hex_id32(std::string_view text) {
    auto bytes = decode_hex(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

void ServedDocs::insert(const std::string& share_id, am::Document doc) {
    std::lock_guard lock(mutex_);
    docs_.insert_or_assign(share_id, std::move(doc));
}

std::optional<am::Document> ServedDocs::get(const std::string& share_id) const {
    std::lock_guard lock(mutex_);
    auto it = docs_.find(share_id);
    if (it == docs_.end()) return std::nullopt;
    // The copy is made while the lock is still held, and no reference into the map leaves the
    // class.
    return it->second;
}

void ServedDocs::insert_if_absent(const std::string& share_id) {
    std::lock_guard lock(mutex_);
    // Looking and adding happen under one lock, so a document inserted by another thread is not
    // replaced, as it could be with contains() followed by insert().
    if (docs_.find(share_id) == docs_.end()) docs_.emplace(share_id, am::Document());
}

bool ServedDocs::contains(const std::string& share_id) const {
    std::lock_guard lock(mutex_);
    return docs_.find(share_id) != docs_.end();
}

bool ServedDocs::merge_into(const std::string& share_id, const am::Document& from) {
    std::lock_guard lock(mutex_);
    auto it = docs_.find(share_id);
    if (it == docs_.end()) return false;
    // Merges in place under the lock, so other calls on the table wait until it ends; an exception
    // releases the lock on its way out.
    it->second.merge(from);
    return true;
}

bool ServedDocs::withdraw(const std::string& share_id) {
    std::lock_guard lock(mutex_);
    // Copies handed out by get() earlier stay with their holders.
    return docs_.erase(share_id) > 0;
}

size_t ServedDocs::size() const {
    std::lock_guard lock(mutex_);
    return docs_.size();
}

// Replaces a document already under the id, as insert does.
void register_shared_doc(ServedDocs& table, const std::string& share_id, am::Document doc) {
    table.insert(share_id, std::move(doc));
}

}  // namespace norvex::share::model
