/*
 * Decides whether a feed entry is shown. Stored rules are first compiled into lower-cased keyword
 * lists, which the caller places in a context beside the dismissed works and versions. For each
 * entry the dismissals are checked first and are final; only then do the rules run, so an allow
 * rule cannot bring back a dismissed paper.
 */
#include "core/feeds/feed_filter.hpp"

#include <array>
#include <functional>

#include "base/json.hpp"
#include "base/text.hpp"

namespace norvex::core {

size_t PairHash::operator()(const std::pair<std::string, int64_t>& p) const noexcept {
    return std::hash<std::string>{}(p.first) * 31u ^ std::hash<int64_t>{}(p.second);
}

std::vector<CompiledFeedRule> compile_feed_rules(const std::vector<FeedRule>& rules) {
    std::vector<CompiledFeedRule> out;
    for (const auto& r : rules) {
        if (!r.enabled) continue;
        CompiledFeedRule c{r.field, r.action, rule_keywords(r.keywords)};
        // A rule without keywords would match every entry, because matching only looks for a
        // missing keyword.
        if (!c.keywords.empty()) out.push_back(std::move(c));
    }
    return out;
}

FeedEntryIdentity feed_entry_identity(const base::Json& entry) {
    FeedEntryIdentity id;
    if (!entry.is_object()) return id;
    if (auto arxiv = entry_arxiv_id(entry)) id.source_id = "arxiv:" + *arxiv;
    auto it = entry.find("version");
    if (it != entry.end()) {
        // The JSON library also counts unsigned numbers as integers, so they are kept out here and
        // range-checked below; 2^63 leaves the version unset instead of wrapping negative.
        if (it->is_number_integer() && !it->is_number_unsigned()) {
            id.version = it->get<int64_t>();
        } else if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
            id.version = static_cast<int64_t>(it->get<uint64_t>());
        }
    }
    return id;
}

namespace {

std::string string_member(const base::Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string author_text(const base::Json& entry) {
    auto it = entry.find("authors");
    if (it == entry.end() || !it->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& a : *it) {
        // Skipped before `first` changes, so [7, "Ann", "Bo"] gives "Ann, Bo" with no leading
        // comma.
        if (!a.is_string()) continue;
        if (!first) out += ", ";
        out += a.get<std::string>();
        first = false;
    }
    return out;
}

}  // namespace

bool feed_entry_passes_filter(const FeedFilterContext& context, const base::Json& entry) {
    FeedEntryIdentity id = feed_entry_identity(entry);
    if (id.source_id) {
        if (context.dismissed_works.count(*id.source_id)) return false;
        if (id.version && context.dismissed_versions.count({*id.source_id, *id.version})) return false;
    }
    if (context.rules.empty()) return true;

    // Each field is lower-cased at most once, and only when a rule looks at it.
    std::array<std::optional<std::string>, 3> texts;
    // The enum value is the slot index, so a new field needs a larger array as well as a case
    // here.
    auto text_of = [&](FeedRuleField f) -> const std::string& {
        auto& slot = texts[static_cast<size_t>(f)];
        if (!slot) {
            std::string raw;
            if (entry.is_object()) {
                switch (f) {
                    case FeedRuleField::Title: raw = string_member(entry, "title"); break;
                    case FeedRuleField::Summary: raw = string_member(entry, "summary"); break;
                    case FeedRuleField::Author: raw = author_text(entry); break;
                }
            }
            slot = base::to_lower(raw);
        }
        return *slot;
    };
    auto matches = [&](const CompiledFeedRule& r) {
        const std::string& t = text_of(r.field);
        for (const auto& k : r.keywords) {
            // All keywords must occur, in any order and also inside longer words: "graph" is found
            // in "graphics".
            if (t.find(k) == std::string::npos) return false;
        }
        return true;
    };
    for (const auto& r : context.rules) {
        if (r.action != FeedRuleAction::Deny || !matches(r)) continue;
        // Allow rules count wherever they stand in the list. The first matching deny settles the
        // result, as another deny would meet the same allow rules.
        for (const auto& a : context.rules) {
            if (a.action == FeedRuleAction::Allow && matches(a)) return true;
        }
        return false;
    }
    return true;
}

}  // namespace norvex::core
