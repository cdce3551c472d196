/*
 * Checks the note queries on a small store of two papers and one project: filters and their order,
 * UUID choice, partial updates, and deletion with the vault folder. NoteStoreTest inserts those
 * rows before a test runs, and its helpers create notes with chosen times and reduce a listing to
 * its keys. Where a test needs a time in the past, it writes the column directly, because the
 * store would stamp the current time.
 */
#include "core/storage/queries/notes.hpp"

#include <fstream>

#include <fmt/format.h>

#include "base/uuid.hpp"

#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

class NoteStoreTest : public testing::StoreTest {
protected:
    // The base SetUp comes first, as the inserts need its connection. Project 7 has a fixed key
    // that tests write out, while paper keys are read back; count serves here to fetch a key, not
    // a number of rows.
    void SetUp() override {
        StoreTest::SetUp();
        insert_paper(c(), paper("arxiv:1"));
        insert_paper(c(), paper("arxiv:2"));
        c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME) VALUES (7, 'p')");
        a = count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:1'");
        b = count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2'");
        a_v1 = count("SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = ?", a);
    }
    // The title is the creation time too, and CREATED_AT is set afterwards, because insert_note
    // without times stamps now; UPDATED_AT keeps that stamp. NewNote takes the pinned version
    // before the project, the reverse of the parameters here.
    int64_t note(int64_t source_fk, std::optional<int64_t> project, std::string created,
                 std::optional<int64_t> pinned = std::nullopt) {
        const auto row = insert_note(c(), NewNote{source_fk, pinned, project, created, "body", std::nullopt});
        c().execute("UPDATE NOTE SET CREATED_AT = ? WHERE NOTE_SK = ?", created, row.id);
        return row.id;
    }
    // Keeps the order of list_notes, so comparing the result with a list checks sorting as well as
    // content.
    std::vector<int64_t> ids(const NoteFilter& f) {
        std::vector<int64_t> out;
        for (const auto& n : list_notes(c(), f)) out.push_back(n.id);
        return out;
    }
    int64_t a = 0, b = 0, a_v1 = 0;
};

TEST_F(NoteStoreTest, FilterRulesAndScopes) {
    const int64_t lib_late = note(a, {}, "2024-01-03T00:00:00");
    const int64_t proj = note(a, 7, "2024-01-02T00:00:00");
    const int64_t lib_early = note(a, {}, "2024-01-01T00:00:00", a_v1);
    const int64_t other = note(b, 7, "2023-01-01T00:00:00");

    struct Case {
        NoteFilter filter;
        std::vector<int64_t> want;
    };
    // Filter fields are source_fk, paper_id, project_fk, all_projects. Without a project the
    // paper's project note is left out, yet lib_early is included although it is pinned to a
    // version. In the last case proj from 2024 precedes other from 2023, because the paper key
    // sorts first.
    const Case cases[] = {
        {{a, {}, {}, false}, {lib_early, lib_late}},
        {{a, {}, {}, true}, {lib_early, proj, lib_late}},
        {{a, {}, 7, false}, {proj}},
        {{{}, a_v1, {}, false}, {lib_early}},
        {{{}, {}, 7, false}, {proj, other}},  // by paper, then by time
    };
    for (const auto& cs : cases) EXPECT_EQ(ids(cs.filter), cs.want);

    struct Bad {
        NoteFilter filter;
        const char* message;
    };
    // The first filter breaks three rules at once, so it also fixes which check answers first; the
    // fifth shows that all_projects alone selects nothing.
    const Bad bad[] = {
        {{{}, a_v1, 7, true}, "paper_id cannot be combined with source_fk or project_fk"},
        {{a, a_v1, {}, false}, "paper_id cannot be combined with source_fk or project_fk"},
        {{a, {}, 7, true}, "all_projects=True cannot be combined with a specific project_fk"},
        {{{}, a_v1, {}, true}, "all_projects=True cannot be combined with paper_id"},
        {{{}, {}, {}, true}, "at least one filter field must be set on Notes"},
        {{}, "at least one filter field must be set on Notes"},
    };
    for (const auto& cs : bad) {
        const auto e = error_of([&] { list_notes(c(), cs.filter); });
        EXPECT_EQ(e.kind(), ServiceError::Validation);
        EXPECT_EQ(e.message(), cs.message);
    }
    EXPECT_EQ(list_all_notes(c()).front().id, other);
    EXPECT_EQ(error_of([&] { query_notes(c(), "SELECT " + std::string(NOTE_COLUMNS) + " FROM NOTE WHERE NOTE_SK = ?1", {}); })
                  .kind(),
              ServiceError::Internal);
}

TEST_F(NoteStoreTest, GivenUuidsAreKeptOnlyWhenTheyParseAndAreFree) {
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const auto first = insert_note(c(), NewNote{a, {}, {}, "t", "x", upper});
    EXPECT_EQ(first.uuid, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(first.title, "t");
    EXPECT_EQ(first.created_at, first.updated_at);
    // The first one repeats the taken UUID in braces, so it must not be kept whether or not braces
    // parse.
    for (std::optional<std::string> given : {std::optional<std::string>("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                                             std::optional<std::string>("not-a-uuid"), std::optional<std::string>()}) {
        const auto n = insert_note(c(), NewNote{a, {}, {}, "t", "x", given});
        EXPECT_NE(n.uuid, first.uuid);
        EXPECT_TRUE(base::parse_uuid(n.uuid) == n.uuid) << n.uuid;
    }
    EXPECT_TRUE(note_uuid_exists(c(), first.uuid));
    EXPECT_FALSE(note_uuid_exists(c(), upper));  // stored in canonical form only
}

TEST_F(NoteStoreTest, UpdateKeepsAbsentFields) {
    const auto n = insert_note(c(), NewNote{a, {}, {}, "title", "text", std::nullopt});
    // Moves the stamp far back, so that the later comparison can tell a fresh UPDATED_AT from an
    // untouched one; the second of slack there keeps nearly equal times from failing.
    c().execute("UPDATE NOTE SET UPDATED_AT = '2000-01-01T00:00:00' WHERE NOTE_SK = ?", n.id);
    const auto changed = update_note(c(), NoteChanges{n.id, "new", std::nullopt});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->title, "new");
    EXPECT_EQ(changed->content, "text");
    EXPECT_GT(changed->updated_at, n.created_at - std::chrono::seconds(1));
    EXPECT_EQ(update_note(c(), NoteChanges{n.id, std::nullopt, ""})->content, "");
    EXPECT_FALSE(update_note(c(), NoteChanges{n.id + 100, "x", std::nullopt}));
    EXPECT_EQ(error_of([&] { update_note(c(), NoteChanges{n.id, std::nullopt, std::nullopt}); }).message(),
              "at least one of title or content must be provided");
    EXPECT_EQ(require_note(c(), n.id).title, "new");
    EXPECT_EQ(error_of([&] { require_note(c(), n.id + 100); }).message(), fmt::format("Note {} not found", n.id + 100));
}

TEST_F(NoteStoreTest, DeletingAVaultNoteRemovesItsFolderButNeverFollowsALink) {
    const fs::path vault = dir() / "vaults";
    const fs::path outside = dir() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.tex") << "x";
    auto vault_note = [&](const std::string& text) { return insert_note(c(), NewNote{a, {}, {}, "v", text, {}}).id; };

    const int64_t real = vault_note("---\nnorvex-editor-vault: True\n---\n");
    fs::create_directories(vault_note_dir(vault, real) / "sub");
    std::ofstream(vault_note_dir(vault, real) / "sub" / "main.tex") << "x";
    // A link inside the folder must go with it while keep.tex behind it stays, which is checked
    // further down.
    fs::create_directory_symlink(outside, vault_note_dir(vault, real) / "escape");
    EXPECT_TRUE(is_vault_note(c(), real));
    EXPECT_TRUE(delete_note_and_vault(c(), vault, real));
    EXPECT_FALSE(fs::exists(vault_note_dir(vault, real)));

    const int64_t linked = vault_note("---\nnorvex-editor-vault: true\n---\n");
    // Now the folder itself is the link. The vault directory still exists from the first note,
    // since only the note's own folder was removed.
    fs::create_directory_symlink(outside, vault_note_dir(vault, linked));
    EXPECT_TRUE(delete_note_and_vault(c(), vault, linked));
    // symlink_status looks at the link itself; a plain exists would follow it and miss a dangling
    // one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(vault_note_dir(vault, linked))));
    EXPECT_TRUE(fs::exists(outside / "keep.tex"));

    const int64_t plain = vault_note("no front matter");
    fs::create_directories(vault_note_dir(vault, plain));
    EXPECT_TRUE(delete_note_and_vault(c(), vault, plain));
    EXPECT_TRUE(fs::exists(vault_note_dir(vault, plain)));  // only vault notes own a folder
    EXPECT_FALSE(delete_note_and_vault(c(), vault, plain));
    EXPECT_FALSE(is_vault_note(c(), plain));
    EXPECT_EQ(vault_note_dir("/v", 12), fs::path("/v/note_12"));
}

}  // namespace
}  // namespace norvex::core
