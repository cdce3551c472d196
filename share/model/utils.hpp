#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/document.hpp"

namespace norvex::share::model {

// The longest texts taken from a shared document into the library, in bytes.
inline constexpr size_t kSharedTextMaxBytes = 262144;

// At most kSharedTextMaxBytes bytes, cut before the first whole character that would pass it.
std::string truncate_shared_text(std::string_view text);

// The items, in order, that are not byte for byte among `excluded` (repeats in items stay).
std::vector<std::string> strings_not_in(const std::vector<std::string>& items, const std::vector<std::string>& excluded);

// Change hashes spelled in hexadecimal (either case). ShareError::Crdt with the first bad
// text's failure: "Odd number of digits", "Invalid character 'c' at position i", or the
// wrong-length text of a change hash.
std::vector<automerge::ChangeHash> parse_change_hashes(const std::vector<std::string>& texts);

// Characters 2k and 2k+1 of an ASCII text as one byte; none unless both are hex digits.
std::optional<uint8_t> parse_hex_byte(std::string_view text, size_t k);

// None for non-ASCII text, an odd length or a pair that is not two hex digits.
std::optional<std::vector<uint8_t>> decode_hex(std::string_view text);
// 64 lower-case hex digits.
std::string hex_id32(const std::array<uint8_t, 32>& id);
// Exactly 64 hex digits of either case.
std::optional<std::array<uint8_t, 32>> parse_hex_id32(std::string_view text);

// The documents the plain per-project sync protocol serves, by share id. The peer-to-peer
// layer's handler holds one of these; its lock is taken only for an insert or a copy out.
class ServedDocs {
public:
    // Replaces an earlier document under the same id.
    void insert(const std::string& share_id, automerge::Document doc);
    // Adds an empty document under the id unless one is there.
    void insert_if_absent(const std::string& share_id);
    std::optional<automerge::Document> get(const std::string& share_id) const;
    bool contains(const std::string& share_id) const;
    // Merges `from` into the document of the id (it gains every change it lacks); false when
    // the id has none. Merge failures are the document library's and leave it unchanged.
    bool merge_into(const std::string& share_id, const automerge::Document& from);
    // Stops serving the id; false when it was not served.
    bool withdraw(const std::string& share_id);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, automerge::Document, std::less<>> docs_;
};

void register_shared_doc(ServedDocs& table, const std::string& share_id, automerge::Document doc);

}  // namespace norvex::share::model
