#include "sorvane/stratree.hpp"

#include <algorithm>
#include <set>

#include "base/crypto/blake3.hpp"

namespace norvex::sorvane {

namespace {

bool contains(const std::vector<CommitHash>& list, const CommitHash& h) {
    return std::find(list.begin(), list.end(), h) != list.end();
}

// Keeps the first occurrence of each value, in source order.
template <typename T>
std::vector<T> missing_from(const std::vector<T>& source, const std::set<T>& other) {
    std::vector<T> out;
    std::set<T> seen;
    for (const auto& v : source) {
        if (other.count(v) == 0 && seen.insert(v).second) out.push_back(v);
    }
    return out;
}


// Loose commits by value, held by reference in one open-addressed array made for at most `n`:
// two trees of a long history compared through a node-based set were tens of thousands of
// small allocations for each comparison, which a sync makes while it holds everything else.
class CommitRefSet {
public:
    explicit CommitRefSet(std::size_t n) {
        std::size_t cap = 16;
        while (cap * 3 < n * 4) cap *= 2;
        slots_.assign(cap, nullptr);
    }
    // Whether `c` was not in the set yet. At most `n` values are ever taken, so a free slot is
    // always found.
    bool insert(const LooseCommit* c) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = CommitRefHash{}(c) & mask;; at = (at + 1) & mask) {
            if (slots_[at] == nullptr) {
                slots_[at] = c;
                return true;
            }
            if (CommitRefEq{}(slots_[at], c)) return false;
        }
    }

private:
    std::vector<const LooseCommit*> slots_;
};

// missing_from for loose commits, as places in `source`: one set that starts as `other` and
// takes each value given, so that a value already in it is either in `other` or given before.
std::vector<std::size_t> commits_missing_from(const std::vector<LooseCommit>& source,
                                              const std::vector<LooseCommit>& other) {
    CommitRefSet had(other.size() + source.size());
    for (const auto& c : other) had.insert(&c);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (had.insert(&source[i])) out.push_back(i);
    }
    return out;
}

std::vector<LooseCommit> copied(const std::vector<LooseCommit>& source, const std::vector<std::size_t>& at) {
    std::vector<LooseCommit> out;
    out.reserve(at.size());
    for (std::size_t i : at) out.push_back(source[i]);
    return out;
}

// Only once every place is known: the set compares the commits it holds by value.
std::vector<LooseCommit> moved(std::vector<LooseCommit>& source, const std::vector<std::size_t>& at) {
    std::vector<LooseCommit> out;
    out.reserve(at.size());
    for (std::size_t i : at) out.push_back(std::move(source[i]));
    return out;
}

}  // namespace

BlobMeta BlobMeta::for_content(ByteView content) {
    BlobMeta m;
    m.hash.bytes = base::crypto::blake3(content);
    m.size = content.size();
    return m;
}

std::uint32_t min_level(const StratumMeta& meta) {
    std::uint32_t end_level = hash_level(meta.end);
    if (!meta.start) return end_level;
    return std::min(end_level, hash_level(*meta.start));
}

std::uint32_t Stratum::min_level() const {
    std::uint32_t end_level = hash_level(end);
    if (!start) return end_level;
    return std::min(end_level, hash_level(*start));
}

bool Stratum::covers_commit(const CommitHash& hash) const {
    return end == hash || contains(checkpoints, hash);
}

bool Stratum::covers_stratum(const Stratum& s) const {
    if (!(s.min_level() < min_level())) return false;
    if (s.start == start && contains(checkpoints, s.end)) return true;
    return s.start && contains(checkpoints, *s.start) &&
           (contains(checkpoints, s.end) || s.end == end);
}

StratreeSummary Stratree::summarize() const {
    StratreeSummary out;
    out.strata.reserve(strata.size());
    for (const auto& s : strata) out.strata.push_back(s.meta());
    out.loose_commits = loose_commits;
    return out;
}

std::vector<CommitHash> Stratree::all_hashes() const {
    std::vector<CommitHash> out;
    for (const auto& s : strata) {
        if (s.start) out.push_back(*s.start);
        out.push_back(s.end);
        out.insert(out.end(), s.checkpoints.begin(), s.checkpoints.end());
    }
    for (const auto& c : loose_commits) out.push_back(c.hash);
    return out;
}

SummaryComparison compare_with_summary(const Stratree* local, std::optional<StratreeSummary> peer) {
    SummaryComparison out;
    if (!local && !peer) return out;
    if (!local) {
        out.strata_to_fetch = std::move(peer->strata);
        out.commits_to_fetch = std::move(peer->loose_commits);
        return out;
    }
    if (!peer) {
        out.strata_to_send = local->strata;
        out.commits_to_send = local->loose_commits;
        return out;
    }
    std::vector<StratumMeta> local_meta;
    local_meta.reserve(local->strata.size());
    for (const auto& s : local->strata) local_meta.push_back(s.meta());
    std::set<StratumMeta> local_meta_set(local_meta.begin(), local_meta.end());
    std::set<StratumMeta> peer_meta_set(peer->strata.begin(), peer->strata.end());

    out.strata_to_fetch = missing_from(peer->strata, local_meta_set);
    const auto to_fetch = commits_missing_from(peer->loose_commits, local->loose_commits);
    out.commits_to_send = copied(local->loose_commits, commits_missing_from(local->loose_commits, peer->loose_commits));
    out.commits_to_fetch = moved(peer->loose_commits, to_fetch);
    std::set<const Stratum*> chosen;
    for (const auto& m : missing_from(local_meta, peer_meta_set)) {
        // The first stored stratum with that start and end stands for the metadata.
        for (const auto& s : local->strata) {
            if (s.start == m.start && s.end == m.end) {
                if (chosen.insert(&s).second) out.strata_to_send.push_back(s);
                break;
            }
        }
    }
    return out;
}

}  // namespace norvex::sorvane
