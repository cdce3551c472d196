/*
 * Checks member_rows and read_relay_allowlist by comparing whole results through the defaulted
 * equality of their types, so a change in any field shows up. Rejected allow-lists go through
 * failure_of, which turns the exception into its text for comparison.
 */
#include "share/model/member_entries.hpp"

#include <gtest/gtest.h>

namespace norvex::share::model {
namespace {

using Full = AllowlistEntry::Full;

// Gives the exception's text, or "ok" when the read succeeds, so one string comparison covers both
// outcomes.
std::string failure_of(std::string_view text) {
    try {
        read_relay_allowlist(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

TEST(MemberEntries, RowsOfTheMembersAnswer) {
    // Both types are filled by position and their field orders differ: role is second in an entry
    // but third in a row.
    const auto rows = member_rows({{"aa", "hoster", "Ada", "t1", "inv1", false},
                                   {"bb", "editor", std::nullopt, "t2", "inv2", false},
                                   {"cc", "reader", "Cy", "t3", "inv3", true}});
    EXPECT_EQ(rows, (std::vector<MemberRow>{{"aa", "Ada", "admin", "t1", false, true, "inv1"},
                                            {"bb", std::nullopt, "editor", "t2", false, false, "inv2"},
                                            {"cc", "Cy", "reader", "t3", true, false, std::nullopt}}));
}

TEST(MemberEntries, AllowListEntriesInBothForms) {
    EXPECT_EQ(read_relay_allowlist(R"(["plain", {"id": "x"}, {"id": "y", "role": {"read": null}, "name": "Y",
                                       "actors": ["a1"], "other": 5}, {"id": "z", "role": "read-write", "name": null}])"),
              (std::vector<AllowlistEntry>{{"plain"},
                                           {Full{"x", AllowlistRole::None, std::nullopt, {}}},
                                           {Full{"y", AllowlistRole::Read, "Y", {"a1"}}},
                                           {Full{"z", AllowlistRole::ReadWrite, std::nullopt, {}}}}));
    const std::string untagged = "data did not match any variant of untagged enum MemberEntry";
    // Each input is well-formed JSON with an array on top, so the failure comes from matching an
    // entry. The last one shows that a good first entry does not save the read.
    for (const char* bad : {R"([1])", R"([true])", R"([null])", R"([["x"]])", R"([{"id": "x", "id": "y"}])",
                            R"([{"role": "read"}])", R"([{"id": "x", "role": {"read": 1}}])",
                            R"([{"id": "x", "role": "write"}])", R"([{"id": "x", "role": "Read"}])",
                            R"([{"id": "x", "role": {}}])", R"([{"id": "x", "role": {"read": null, "admin": null}}])",
                            R"([{"id": "x", "actors": [1]}])", R"([{"id": "x", "name": 3}])",
                            R"(["ok", {"id": "x", "role": "admin", "role": "admin"}])"}) {
        EXPECT_EQ(failure_of(bad), untagged) << bad;
    }
    // These two fail before any entry is matched, one in the parser and one at the check for a top
    // array, so only the failure itself is asserted.
    EXPECT_NE(failure_of("[1,"), "ok");
    EXPECT_NE(failure_of(R"({"id": "x"})"), "ok");
}

}  // namespace
}  // namespace norvex::share::model
