/*
 * Plans the edits that turn one keyed list into another while keeping matched elements in place.
 * The common prefix and suffix are trimmed first, and a longest-common-subsequence table then
 * decides what happens in the differing middle. Edits come out front to back and must be applied
 * in that order, since each index refers to the list as the earlier edits left it.
 */
#include "share/model/keyed_list.hpp"

#include <algorithm>
#include <unordered_map>

namespace norvex::share::model {

namespace {

// The indexes are whole-list ones. In the suffix scan they are equal only when both lists have the
// same length, so otherwise an absent key ends that scan.
bool keys_match(const ListKey& a, size_t ia, const ListKey& b, size_t ib) {
    if (a && b) return *a == *b;
    return !a && !b && ia == ib;
}

}  // namespace

std::vector<ListEdit> plan_keyed_edits(const std::vector<ListKey>& old_keys, const std::vector<ListKey>& new_keys) {
    using K = ListEdit::Kind;
    const size_t m = old_keys.size();
    const size_t n = new_keys.size();
    std::vector<ListEdit> out;
    if (n == 0) {
        // Each deletion shifts the rest down, so the next victim is again at index 0.
        for (size_t k = 0; k < m; ++k) out.push_back({K::Delete, 0, 0});
        return out;
    }
    if (m == 0) {
        for (size_t k = 0; k < n; ++k) out.push_back({K::Insert, k, k});
        return out;
    }
    size_t p = 0;
    while (p < std::min(m, n) && keys_match(new_keys[p], p, old_keys[p], p)) ++p;
    // Equal keys say nothing about the rest of an element, so Updates are still issued.
    if (p == m && p == n) {
        for (size_t k = 0; k < n; ++k) out.push_back({K::Update, k, k});
        return out;
    }
    // The bound keeps the suffix from overlapping the prefix: old {A} and new {A, A} give p = 1
    // and s = 0, leaving one insertion.
    size_t s = 0;
    while (s < std::min(m - p, n - p) && keys_match(new_keys[n - 1 - s], n - 1 - s, old_keys[m - 1 - s], m - 1 - s)) ++s;
    const size_t big_n = n - p - s;  // new middle
    const size_t big_m = m - p - s;  // old middle

    // Counts the elements already settled. Update and Insert advance it; Delete does not, because
    // the next element slides into the same place.
    size_t pos = 0;
    for (size_t k = 0; k < p; ++k) out.push_back({K::Update, pos++, k});

    // Keys of the middles as small integers: equal present keys share a number; absent keys get
    // -1 (new) and -2 (old), which match only at equal middle indexes (equal list indexes,
    // since both middles start at p).
    std::vector<int64_t> nid(big_n), oid(big_m);
    {
        std::unordered_map<std::string, int64_t> ids;
        ids.reserve(big_n + big_m);
        auto id_of = [&](const ListKey& k, int64_t absent) -> int64_t {
            if (!k) return absent;
            return ids.try_emplace(*k, static_cast<int64_t>(ids.size())).first->second;
        };
        for (size_t i = 0; i < big_n; ++i) nid[i] = id_of(new_keys[p + i], -1);
        for (size_t j = 0; j < big_m; ++j) oid[j] = id_of(old_keys[p + j], -2);
    }
    auto match = [&](size_t i, size_t j) { return (nid[i] >= 0 && nid[i] == oid[j]) || (nid[i] == -1 && oid[j] == -2 && i == j); };

    size_t i = 0, j = 0;
    const uint64_t cells = static_cast<uint64_t>(big_n) * static_cast<uint64_t>(big_m);
    if (cells > 0 && cells <= kMaxLcsCells) {
        // Only the walk's choice at each unmatched cell is kept: whether the table value to the
        // right, T(i, j + 1), is at least the one below, T(i + 1, j). Rows of T are rolled.
        std::vector<uint64_t> prefer_delete((cells + 63) / 64, 0);
        // The extra zero column stands for the end of the old middle. 32 bits suffice: with at
        // most 2^26 cells, the shorter middle, and so any table value, is at most 8192.
        std::vector<uint32_t> below(big_m + 1, 0), row(big_m + 1, 0);
        for (size_t ii = big_n; ii-- > 0;) {
            row[big_m] = 0;
            for (size_t jj = big_m; jj-- > 0;) {
                if (match(ii, jj)) {
                    row[jj] = below[jj + 1] + 1;
                } else {
                    const uint32_t right = row[jj + 1];
                    const uint32_t down = below[jj];
                    // Ties choose deletion. For old {A, B} and new {B, A}, right and down are both
                    // 1 at the first cell, so A is deleted, B updated and A inserted again.
                    if (right >= down) {
                        const uint64_t bit = static_cast<uint64_t>(ii) * big_m + jj;
                        prefer_delete[bit / 64] |= uint64_t{1} << (bit % 64);
                    }
                    row[jj] = std::max(right, down);
                }
            }
            std::swap(row, below);
        }
        while (i < big_n && j < big_m) {
            if (match(i, j)) {
                out.push_back({K::Update, pos++, p + i});
                ++i;
                ++j;
                continue;
            }
            const uint64_t bit = static_cast<uint64_t>(i) * big_m + j;
            if ((prefer_delete[bit / 64] >> (bit % 64)) & 1U) {
                out.push_back({K::Delete, pos, 0});
                ++j;
            } else {
                out.push_back({K::Insert, pos++, p + i});
                ++i;
            }
        }
    }
    // After a walk at most one of these two loops has work. If the walk was skipped, i and j are
    // still 0, so the whole old middle is deleted and the new one inserted.
    for (; j < big_m; ++j) out.push_back({K::Delete, pos, 0});
    for (; i < big_n; ++i) out.push_back({K::Insert, pos++, p + i});
    for (size_t k = 0; k < s; ++k) out.push_back({K::Update, pos++, n - s + k});
    return out;
}

}  // namespace norvex::share::model
