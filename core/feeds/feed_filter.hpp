#pragma once

// What the home page shows of a cached feed entry: dismissed papers are hidden, and the user's
// rules hide what a deny rule matches unless an allow rule matches too.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/storage/queries/feed_rows.hpp"

namespace norvex::core {

struct CompiledFeedRule {
    FeedRuleField field = FeedRuleField::Title;
    FeedRuleAction action = FeedRuleAction::Deny;
    std::vector<std::string> keywords;  // lower-cased, never empty
};

// Enabled rules with at least one keyword, in the given order.
std::vector<CompiledFeedRule> compile_feed_rules(const std::vector<FeedRule>& rules);

struct PairHash {
    size_t operator()(const std::pair<std::string, int64_t>& p) const noexcept;
};

struct FeedFilterContext {
    std::unordered_set<std::string> dismissed_works;  // source ids
    std::unordered_set<std::pair<std::string, int64_t>, PairHash> dismissed_versions;
    std::vector<CompiledFeedRule> rules;
};

struct FeedEntryIdentity {
    std::optional<std::string> source_id;  // "arxiv:" + "arxiv_id" when that is a text
    std::optional<int64_t> version;        // "version" when a JSON integer within int64
};
FeedEntryIdentity feed_entry_identity(const base::Json& entry);

// True when the entry is to be shown.
bool feed_entry_passes_filter(const FeedFilterContext& context, const base::Json& entry);

}  // namespace norvex::core
