/*
 * Tests the roster and presence lists, both on whole documents and on plain vectors. The roster
 * test runs one document through adding, rewriting and damage, so its steps depend on their order,
 * and then takes a second one with hand-built entries. Document heads serve as the measure of
 * whether something was recorded: equal heads mean no new change. The presence tests fix now at
 * noon and place times just inside and just outside the limits.
 */
#include "share/model/roster.hpp"

#include <gtest/gtest.h>

#include "share/model/read.hpp"
#include "share/model/share_error.hpp"
#include "share/model/test_support.hpp"

namespace norvex::share::model {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using am::Scalar;

const am::ObjId kRoot = am::ObjId::root();
const std::string kA(64, 'a'), kB(64, 'b');

// Dereferences the parse result unchecked, so it must be given a valid time.
base::Timestamp at(std::string_view rfc3339) { return *base::parse_rfc3339(rfc3339); }

TEST(Roster, ReadsWritesAndRefusesToWriteBackWhatItCouldNotRead) {
    auto d = doc_with(project());
    EXPECT_TRUE(hydrate_member_meta(d).empty());
    add_member_meta(d, {kA, "Ada", "2024-01-01T00:00:00+00:00", std::nullopt});
    ASSERT_EQ(d.length(obj_at(d, kRoot, "member_meta")), 1u);
    add_member_meta(d, {kB, std::nullopt, "2024-01-02T00:00:00+00:00", kA});
    // The second entry for the same id replaces the first in place, so Ada stays ahead of the
    // other member.
    add_member_meta(d, {kA, "Ada L.", "2024-01-01T00:00:00+00:00", std::nullopt});
    EXPECT_EQ(hydrate_member_meta(d), (std::vector<MemberMeta>{{kA, "Ada L.", "2024-01-01T00:00:00+00:00", std::nullopt},
                                                              {kB, std::nullopt, "2024-01-02T00:00:00+00:00", kA}}));
    // The same list again records nothing and keeps the items.
    const auto heads = d.heads();
    reconcile_member_meta(d, hydrate_member_meta(d));
    EXPECT_EQ(d.heads(), heads);

    // One item without its "name" key: the display reader shows nothing, the writers refuse.
    {
        auto tx = d.transaction();
        // A null name is fine, as this entry had until now, but the key itself must be there.
        // Without it the entry does not read and takes the whole list with it.
        tx.remove(obj_at(tx, obj_at(tx, kRoot, "member_meta"), 1), "name");
        tx.commit(3);
    }
    EXPECT_TRUE(hydrate_member_meta(d).empty());
    // Taken after the damage, so the comparison below shows that the refused writers recorded
    // nothing.
    const auto damaged = d.heads();
    for (auto write : std::vector<std::function<void()>>{
             [&] { add_member_meta(d, {std::string(64, 'c'), std::nullopt, "t", std::nullopt}); },
             [&] { remove_member_meta(d, kA); }}) {
        try {
            write();
            ADD_FAILURE() << "wrote back an unreadable roster";
        } catch (const ShareError& e) {
            EXPECT_EQ(e.kind(), ShareError::Crdt);
        }
    }
    EXPECT_EQ(d.heads(), damaged);
    EXPECT_EQ(d.length(obj_at(d, kRoot, "member_meta")), 2u);

    // invited_by may be absent; presence holding a map reads empty and is replaced by a list.
    auto p = doc_with(project(), [](am::Transaction& tx) {
        // Built by hand because the entry must lack the invited_by key altogether.
        auto list = tx.put_object(kRoot, "member_meta", am::ObjType::List);
        auto m = tx.insert_object(list, 0, am::ObjType::Map);
        tx.put(m, "member_id", Scalar::str(kA));
        tx.put(m, "name", Scalar::null());
        tx.put(m, "invited_at", Scalar::str("t"));
        tx.put_object(kRoot, "presence", am::ObjType::Map);
    });
    EXPECT_EQ(hydrate_member_meta(p), (std::vector<MemberMeta>{{kA, std::nullopt, "t", std::nullopt}}));
    EXPECT_TRUE(hydrate_presence(p).empty());
    EXPECT_THROW(read_presence_strict(p), ShareError);
    // Works although the strict read has just thrown: reconciling does not go through that read,
    // so a caller can replace a value that is no list.
    reconcile_presence(p, {{kA, "2024-01-01T00:00:00+00:00", std::nullopt}});
    EXPECT_EQ(hydrate_presence(p).size(), 1u);
    EXPECT_EQ(remove_member_meta(p, kA), 1u);
    EXPECT_TRUE(hydrate_member_meta(p).empty());
    EXPECT_TRUE(d.get(kRoot, "share_id"));
}

TEST(Presence, RefreshRules) {
    const auto now = at("2024-06-01T12:00:00+00:00");
    struct Case {
        const char* name;
        std::string last_seen;
        std::optional<std::string> reading;
        ReadingUpdate update;
        bool changed;
        std::optional<std::string> reading_after;
    };
    // The times are relative to noon: 11:55:00.100 is 299.9 s back and still fresh, 11:55:00 is
    // exactly 300 s back and stale. A fresh entry changes only when the reading does.
    const std::vector<Case> cases = {
        {"299.9 s, same reading", "2024-06-01T11:55:00.100+00:00", "p", ReadingUpdate::set("p"), false, "p"},
        {"300 s", "2024-06-01T11:55:00+00:00", "p", ReadingUpdate::set("p"), true, "p"},
        {"299 s in the future is fresh", "2024-06-01T12:04:59+00:00", "p", ReadingUpdate::set("p"), false, "p"},
        {"keep, fresh", "2024-06-01T11:59:00+00:00", "p", ReadingUpdate::keep(), false, "p"},
        {"keep, stale", "2024-06-01T11:00:00+00:00", "p", ReadingUpdate::keep(), true, "p"},
        {"clear, fresh", "2024-06-01T11:59:00+00:00", "p", ReadingUpdate::clear(), true, std::nullopt},
        {"another reading, fresh", "2024-06-01T11:59:00+00:00", "p", ReadingUpdate::set("q"), true, "q"},
        {"unparseable last_seen", "yesterday", std::nullopt, ReadingUpdate::keep(), true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The second entry has the same id and a time that does not parse, so it would be renewed
        // if the function went beyond the first match.
        std::vector<PresenceEntry> entries = {{kA, c.last_seen, c.reading}, {kA, "untouched", std::nullopt}};
        EXPECT_EQ(upsert_presence(entries, kA, now, c.update), c.changed) << c.name;
        EXPECT_EQ(entries[0].reading, c.reading_after) << c.name;
        // A change sets the time to now even when just the reading differed; without a change the
        // old text stays as it was.
        EXPECT_EQ(entries[0].last_seen, c.changed ? "2024-06-01T12:00:00+00:00" : c.last_seen) << c.name;
        EXPECT_EQ(entries[1].last_seen, "untouched") << c.name;
    }
    std::vector<PresenceEntry> none;
    // An empty list gains the member even under Keep, without a reading. The 120 ms appear as
    // three digits.
    EXPECT_TRUE(upsert_presence(none, kB, now + 120ms, ReadingUpdate::keep()));
    EXPECT_EQ(none, (std::vector<PresenceEntry>{{kB, "2024-06-01T12:00:00.120+00:00", std::nullopt}}));

    auto d = doc_with(project());
    EXPECT_TRUE(refresh_presence(d, kA, now, ReadingUpdate::set("arxiv:1")));
    const auto heads = d.heads();
    // Ten seconds later with the same reading: well under 300 s, so nothing is written.
    EXPECT_FALSE(refresh_presence(d, kA, now + 10s, ReadingUpdate::set("arxiv:1")));
    EXPECT_EQ(d.heads(), heads);  // a heartbeat within five minutes adds no change
}

TEST(Presence, RowsTellWhoIsOnline) {
    const auto now = at("2024-06-01T12:00:00+00:00");
    const std::vector<PresenceEntry> entries = {
        {kA, "2024-06-01T11:50:00.100+00:00", "r1"},  // 599.9 s ago
        {kB, "2024-06-01T11:50:00+00:00", "r2"},      // 600 s ago
        {kA, "2024-06-01T12:59:59+00:00", "r3"},      // 3599 s ahead
        {kA, "2024-06-01T13:00:00+00:00", "r4"},      // 3600 s ahead
        {kA, "garbage", "r5"},
    };
    // The roster knows only the first id, so the row of the other one has no name.
    const auto rows = presence_rows(entries, {{kA, "Ada", "t", std::nullopt}}, now);
    ASSERT_EQ(rows.size(), 5u);
    // Offline rows lose their reading, though the entries have one.
    const std::vector<std::pair<bool, std::optional<std::string>>> want = {
        {true, "r1"}, {false, std::nullopt}, {true, "r3"}, {false, std::nullopt}, {false, std::nullopt}};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].online, want[i].first) << i;
        EXPECT_EQ(rows[i].reading, want[i].second) << i;
        // The stored text is passed on unchanged, even "garbage", and the rows keep the order of
        // the entries.
        EXPECT_EQ(rows[i].last_seen, entries[i].last_seen) << i;
    }
    EXPECT_EQ(rows[0].name, "Ada");
    EXPECT_EQ(rows[1].name, std::nullopt);
}

}  // namespace
}  // namespace norvex::share::model
