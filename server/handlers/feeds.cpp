/*
 * Answers the routes for feed rules and dismissals, and supplies the feed route with its database
 * steps: prune dismissals, cache entries, annotate and filter. Each handler and step makes one
 * with_app_db call and works on the values it returns. Rule fields and actions are translated from
 * wire to core enums on the way in and to uppercase words on the way out.
 */
#include "server/handlers/feeds.hpp"

#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {
namespace {

core::FeedRuleField core_field(wire::FeedRuleField f) {
    switch (f) {
        case wire::FeedRuleField::Title: return core::FeedRuleField::Title;
        case wire::FeedRuleField::Summary: return core::FeedRuleField::Summary;
        case wire::FeedRuleField::Author: return core::FeedRuleField::Author;
    }
    // Not reached for the three named fields; it gives a value outside the enum a defined result.
    // A field added later would end up as Title here unless it gets its own case, and the same
    // goes for field_word.
    return core::FeedRuleField::Title;
}

const char* field_word(core::FeedRuleField f) {
    switch (f) {
        case core::FeedRuleField::Title: return "TITLE";
        case core::FeedRuleField::Summary: return "SUMMARY";
        case core::FeedRuleField::Author: return "AUTHOR";
    }
    return "TITLE";
}

}  // namespace

Json handle_list_feed_rules(AppState& state) {
    auto rules = core::with_app_db(*state.db, [](base::sql::Connection& c) { return core::list_feed_rules(c); });
    Json list = Json::array();
    for (const auto& r : rules) {
        Json o = Json::object();
        o["rule_id"] = r.rule_id;
        o["field"] = field_word(r.field);
        o["keywords"] = r.keywords;
        // Only Allow is tested, so any other action reads as DENY; creating a rule decides the
        // same way.
        o["action"] = r.action == core::FeedRuleAction::Allow ? "ALLOW" : "DENY";
        o["enabled"] = r.enabled;
        list.push_back(std::move(o));
    }
    Json j = Json::object();
    j["rules"] = std::move(list);
    return j;
}

Json handle_create_feed_rule(AppState& state, const std::optional<Json>& body) {
    auto b = wire::FeedRuleCreateBody::read(body);
    auto action = b.action == wire::FeedRuleAction::Allow ? core::FeedRuleAction::Allow : core::FeedRuleAction::Deny;
    int64_t id = core::with_app_db(*state.db, [&](base::sql::Connection& c) {
        return core::create_feed_rule(c, core_field(b.field), b.keywords, action);
    });
    Json j = Json::object();
    j["rule_id"] = id;
    return j;
}

Json handle_delete_feed_rule(AppState& state, const std::string& rule_id) {
    // Parsed before the lock is taken: "12a" is refused with 422 and the library is not touched.
    int64_t id = parse_int_segment(rule_id);
    core::with_app_db(*state.db, [&](base::sql::Connection& c) { core::delete_feed_rule(c, id); });
    // Says only that the deletion did not throw, not whether a rule with this id existed.
    return ok_answer(true);
}

Json handle_dismiss_feed_entry(AppState& state, const std::optional<Json>& body) {
    auto b = wire::FeedDismissBody::read(body);
    core::with_app_db(*state.db, [&](base::sql::Connection& c) {
        core::dismiss_feed_entry(c, b.arxiv_id, b.version, b.permanent);
    });
    return ok_answer(true);
}

// This step and the two below each take the library lock for themselves, so the feed route can
// download between them without holding it.
void db_prune_feed_dismissals(AppState& state, int64_t days) {
    core::with_app_db(*state.db, [&](base::sql::Connection& c) { core::prune_dismissed(c, days); });
}

void db_cache_feed_entries(AppState& state, const std::string& feed_url, const std::vector<core::FeedCacheRow>& rows,
                           int64_t days) {
    core::with_app_db(*state.db, [&](base::sql::Connection& c) { core::cache_feed_entries(c, feed_url, rows, days); });
}

// Takes no entries, only the feed's URL: freshly downloaded rows must first be stored under the
// same URL by db_cache_feed_entries to be considered.
core::AnnotatedFeed db_annotate_feed_entries(AppState& state, const std::string& feed_url, int64_t days) {
    return core::with_app_db(*state.db,
                             [&](base::sql::Connection& c) { return core::annotate_and_filter(c, feed_url, days); });
}

}  // namespace norvex::server
