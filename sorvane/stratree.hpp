#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/ids.hpp"
#include "sorvane/storage_key.hpp"

namespace norvex::sorvane {

struct BlobMeta {
    BlobHash hash;
    std::uint64_t size = 0;

    static BlobMeta for_content(ByteView content);  // BLAKE3 of the bytes and their length
    friend auto operator<=>(const BlobMeta&, const BlobMeta&) = default;
    friend bool operator==(const BlobMeta&, const BlobMeta&) = default;
};

struct LooseCommit {
    CommitHash hash;
    std::vector<CommitHash> parents;
    BlobMeta blob;
    friend auto operator<=>(const LooseCommit&, const LooseCommit&) = default;
    friend bool operator==(const LooseCommit&, const LooseCommit&) = default;
};

// Loose commits compared by value where they are held by reference: sets over a long history
// without copies of it.
struct CommitRefHash {
    std::size_t operator()(const LooseCommit* c) const noexcept { return IdHash{}(c->hash); }
};
struct CommitRefEq {
    bool operator()(const LooseCommit* a, const LooseCommit* b) const noexcept { return *a == *b; }
};

struct StratumMeta {
    std::optional<CommitHash> start;  // absent: the stratum begins at the document's root
    CommitHash end;
    BlobMeta blob;
    friend auto operator<=>(const StratumMeta&, const StratumMeta&) = default;
    friend bool operator==(const StratumMeta&, const StratumMeta&) = default;
};

struct Stratum {
    std::optional<CommitHash> start;
    CommitHash end;
    BlobMeta blob;
    std::vector<CommitHash> checkpoints;

    StratumMeta meta() const { return {start, end, blob}; }
    std::uint32_t min_level() const;
    // The end or a checkpoint; the start belongs to the stratum below.
    bool covers_commit(const CommitHash& hash) const;
    // True when this stratum makes `other` redundant.
    bool covers_stratum(const Stratum& other) const;

    friend auto operator<=>(const Stratum&, const Stratum&) = default;
    friend bool operator==(const Stratum&, const Stratum&) = default;
};

std::uint32_t min_level(const StratumMeta& meta);

struct StratreeSummary {
    std::vector<StratumMeta> strata;
    std::vector<LooseCommit> loose_commits;
    friend bool operator==(const StratreeSummary&, const StratreeSummary&) = default;
};

struct Stratree {
    std::vector<Stratum> strata;
    std::vector<LooseCommit> loose_commits;

    StratreeSummary summarize() const;
    // Every hash it names: per stratum start, end, checkpoints; then each loose commit.
    std::vector<CommitHash> all_hashes() const;
    // Duplicate and covered strata dropped, and loose commits the kept strata contain.
    Stratree minimal() const;
    // The same, but none when nothing would be dropped: a long history's tree is most often
    // minimal already, and a copy of it is one allocation per loose commit for nothing.
    std::optional<Stratree> reduced() const;

    friend bool operator==(const Stratree&, const Stratree&) = default;
};

// What Stratree::minimal() keeps of a tree given as pieces held elsewhere: the kept strata
// (indices into `strata`, in the order minimal() lists them) and, per loose commit, whether it
// stays. A caller that reduces a tree made of two others (its own and what a peer lists) learns
// what stays without copying either.
struct MinimalSelection {
    std::vector<std::size_t> strata;
    std::vector<char> loose;
};
MinimalSelection minimal_selection(std::span<const Stratum* const> strata,
                                   std::span<const LooseCommit* const> loose_commits);

// A hash of level two or more cuts strata.
inline bool is_boundary(const CommitHash& h) { return hash_level(h) >= 2; }

struct SummaryComparison {
    std::vector<StratumMeta> strata_to_fetch;
    std::vector<LooseCommit> commits_to_fetch;
    std::vector<Stratum> strata_to_send;
    std::vector<LooseCommit> commits_to_send;
};

// Each side's records that the other lacks, in their side's order, each once. Costs hash sets
// of pointers into the two trees, not copies of them: a member far behind compares a summary of
// thousands of commits with a tree of as many. The peer's records to fetch are moved out of its
// summary, which a member far behind would otherwise hold beside a copy of most of it.
SummaryComparison compare_with_summary(const Stratree* local, std::optional<StratreeSummary> peer);
inline SummaryComparison compare_with_summary(const std::optional<Stratree>& local,
                                              std::optional<StratreeSummary> peer) {
    return compare_with_summary(local ? &*local : nullptr, std::move(peer));
}

}  // namespace norvex::sorvane
