/*
 * Checks the JSON forms of the share records as exact compact text, so a changed member order
 * fails as surely as a changed value. Directions are read from a table of accepted and refused
 * inputs. Member rows and note views are built from small records and compared whole.
 */
#include "share/model/share_json.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace norvex::share::model {
namespace {

// The refused inputs cover wrong case, unknown names, two members, a member that is not null, an
// empty object and values that are neither string nor object.
TEST(ShareJson, SyncDirectionFromBothForms) {
    struct Case {
        const char* json;
        std::optional<SyncDirection> want;
    };
    const Case cases[] = {
        {R"("two_way")", SyncDirection::TwoWay},
        {R"("shared_to_local")", SyncDirection::SharedToLocal},
        {R"({"shared_to_local": null})", SyncDirection::SharedToLocal},
        {R"({"local_to_shared": null})", SyncDirection::LocalToShared},
        {R"("Two_Way")", std::nullopt},
        {R"("both")", std::nullopt},
        {R"({"two_way": null, "local_to_shared": null})", std::nullopt},
        {R"({"two_way": 1})", std::nullopt},
        {R"({"two_way": {}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["two_way"])", std::nullopt},
        {R"(0)", std::nullopt},
        {R"(null)", std::nullopt},
    };
    // The input is added to the failure message, since the loop alone would not tell which case
    // failed.
    for (const auto& c : cases) EXPECT_EQ(read_sync_direction(base::parse_json(c.json)), c.want) << c.json;
}

TEST(ShareJson, AnswersKeepTheirMemberOrder) {
    EXPECT_EQ(base::to_compact(share_settings_to_json(true, SyncDirection::TwoWay)),
              R"({"paused":true,"direction":"two_way"})");
    EXPECT_EQ(base::to_compact(share_settings_to_json(false, SyncDirection::LocalToShared)),
              R"({"paused":false,"direction":"local_to_shared"})");

    // The first row's "hoster" is expected back as "admin". The revoked row is given "inv3" but
    // must show a null invite and verified false.
    const auto rows = member_rows({{"aa", "hoster", "Ada", "t1", "inv1", false},
                                   {"cc", "reader", std::nullopt, "t3", "inv3", true}});
    EXPECT_EQ(base::to_compact(members_answer_json(rows, "aa", "admin")),
              R"({"members":[)"
              R"({"member_id":"aa","name":"Ada","role":"admin","invited_at":"t1","revoked":false,"verified":true,"invite":"inv1"},)"
              R"({"member_id":"cc","name":null,"role":"reader","invited_at":"t3","revoked":true,"verified":false,"invite":null}],)"
              R"("self_member_id":"aa","self_role":"admin"})");
}

TEST(ShareJson, NoteViewsLeaveOutThePaper) {
    const std::vector<SharedNote> notes = {{"u1", "arxiv:1", "T", "B", "2024-01-01 00:00:00", std::nullopt},
                                           {"u2", std::nullopt, "", "", std::nullopt, std::nullopt}};
    const auto views = shared_note_views(notes);
    // Stops the test here on a wrong count, before the views are indexed.
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(base::to_compact(shared_note_view_json(views[0])),
              R"({"id":"u1","title":"T","body":"B","created_at":"2024-01-01 00:00:00","updated_at":null})");
    // Empty texts stay "" while absent times become null.
    EXPECT_EQ(base::to_compact(shared_note_view_json(views[1])),
              R"({"id":"u2","title":"","body":"","created_at":null,"updated_at":null})");
}

}  // namespace
}  // namespace norvex::share::model
