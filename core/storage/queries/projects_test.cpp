/*
 * Runs the project operations through the fixture's connection and mostly reads the PROJECT row
 * back with plain SQL, so what was stored is checked apart from the calls that stored it. Time
 * stamps cannot be predicted, so tests first backdate a row to the year 2000 and then look at
 * whether an operation moved the stamp. Refusals are caught as ServiceError and compared by kind
 * or message. Steps inside a test build on the rows left by earlier ones, so their order matters.
 */
#include "core/storage/queries/projects.hpp"

#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/project_records.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"
#include "core/storage/queries/tags.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

// An edit with only the key set asks for nothing, because an absent optional means "leave alone".
// Tests then fill in just the fields they are about.
ProjectChanges changes_of(int64_t project_fk) {
    ProjectChanges c;
    c.project_fk = project_fk;
    return c;
}

class ProjectOpsTest : public testing::StoreTest {
protected:
    // The column name is pasted into the SQL because a name cannot be bound as a parameter;
    // callers pass literals. The tests take an empty optional to mean that the column is NULL.
    std::optional<std::string> column(const char* col, int64_t project) {
        return text(std::string("SELECT ") + col + " FROM PROJECT WHERE PROJECT_FK = ?", project);
    }
    // Backdates a row so that a later "not equal" check proves a new stamp was written, without
    // waiting for the clock. ARCHIVED_AT stays NULL where it was NULL, so an active project does
    // not gain an archive stamp.
    void age(int64_t project) {
        c().execute("UPDATE PROJECT SET UPDATED_AT = '2000-01-01 00:00:00', ARCHIVED_AT = CASE WHEN ARCHIVED_AT IS "
                    "NULL THEN NULL ELSE '2000-01-01 00:00:00' END WHERE PROJECT_FK = ?",
                    project);
    }
    // Papers are inserted by source id, but NewProject links them by SOURCE_FK, so this translates
    // one into the other.
    int64_t fk(const std::string& id) { return count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = ?", id); }
};

TEST_F(ProjectOpsTest, CreateTrimsLinksOnceAndTagsByCase) {
    // U+3000 is the ideographic space, so blankness has to cover Unicode white space and not just
    // ASCII. The count below shows that the refusal leaves no row behind.
    EXPECT_EQ(error_of([&] { create_project(c(), NewProject{" \t\u3000", "", {}, {}, {}}); }).message(),
              "name cannot be blank");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT"), 0);

    insert_paper(c(), paper("arxiv:3"));
    insert_paper(c(), paper("arxiv:5"));
    create_tag(c(), "ml");
    // Each argument carries something to normalise: the name is padded, "ML" and "ml" both match
    // the stored "ml", the " " label is blank, and arxiv:3 is listed twice. One tag and two paper
    // links should remain.
    const int64_t p = create_project(c(), NewProject{"  Reading  ", "d", {"ML", "ml", " "},
                                                     {fk("arxiv:3"), fk("arxiv:3"), fk("arxiv:5")}, 255});
    const auto row = require_project(c(), p);
    EXPECT_EQ(row.name, "Reading");
    EXPECT_EQ(row.color, 255);
    EXPECT_EQ(row.status, ProjectStatus::Active);
    EXPECT_FALSE(row.archived_at);
    EXPECT_EQ(row.source_fks, (std::vector<int64_t>{fk("arxiv:3"), fk("arxiv:5")}));
    EXPECT_EQ(row.tags, std::vector<std::string>{"ml"});  // the existing tag, not a second one
    EXPECT_EQ(count("SELECT COUNT(*) FROM TAG"), 1);
    // A new project gets the same value in both stamps. The date part, as in "2000-01-01", takes
    // ten characters, so a 'T' at index 10 shows the stored form is date, 'T', time.
    EXPECT_EQ(column("CREATED_AT", p), column("UPDATED_AT", p));
    EXPECT_EQ(column("CREATED_AT", p)->find('T'), 10u);
}

TEST_F(ProjectOpsTest, ATagFailureAfterCreateKeepsTheProject) {
    insert_paper(c(), paper("arxiv:1"));
    // The label "new" is not in TAG yet, so creating the project has to insert it, and the trigger
    // aborts that insert with its own message. A TEMP trigger belongs to this connection only.
    c().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON TAG BEGIN SELECT RAISE(ABORT, 'no tags'); END;");
    EXPECT_EQ(error_of([&] { create_project(c(), NewProject{"p", "", {"new"}, {fk("arxiv:1")}, {}}); }).message(),
              "no tags");
    // The project and its paper link were committed before the tags were tried, so both survive
    // the error, and no transaction is left open for the next caller.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT_TO_PAPER"), 1);
    EXPECT_FALSE(c().in_transaction());
}

TEST_F(ProjectOpsTest, UpdateTransitions) {
    const int64_t p = create_project(c(), NewProject{"p", "", {"reading", "NLP"}, {}, 5});
    age(p);
    update_project(c(), changes_of(p));  // nothing asked: nothing written
    EXPECT_EQ(column("UPDATED_AT", p), "2000-01-01 00:00:00");

    ProjectChanges tags = changes_of(p);
    // The wanted set replaces the old one: "Reading" matches the stored "reading", " ml " and "ML"
    // become one label, the empty string is dropped, and "NLP" is unlinked because it is not
    // listed.
    tags.tags = std::vector<std::string>{"Reading", " ml ", "ML", ""};
    update_project(c(), tags);
    EXPECT_EQ(project_tags(c(), p), (std::vector<std::string>{"ml", "reading"}));  // reading keeps its spelling
    EXPECT_NE(column("UPDATED_AT", p), "2000-01-01 00:00:00");
    // The previous update already moved the stamp, so it has to be aged again or the next check
    // would pass without proving anything.
    age(p);
    tags.tags = std::vector<std::string>{"ml", "reading"};  // same set: still rewrites the row
    update_project(c(), tags);
    EXPECT_NE(column("UPDATED_AT", p), "2000-01-01 00:00:00");

    ProjectChanges blank = changes_of(p);
    blank.name = "  ";
    EXPECT_EQ(error_of([&] { update_project(c(), blank); }).message(), "name cannot be blank");

    ProjectChanges clear = changes_of(p);
    // The outer optional is present and the inner one empty, which turns the stored 5 into NULL.
    // Assigning std::nullopt directly would empty the outer one and leave the colour as it was.
    clear.color = std::optional<int32_t>{};
    clear.status = ProjectStatus::Deleted;
    update_project(c(), clear);
    EXPECT_FALSE(column("COLOR", p));
    EXPECT_EQ(column("STATUS", p), "deleted");
    EXPECT_TRUE(column("ARCHIVED_AT", p));

    ProjectChanges rename = changes_of(p);
    rename.name = "q";
    const auto refused = error_of([&] { update_project(c(), rename); });
    EXPECT_EQ(refused.kind(), ServiceError::ProjectDeleted);
    EXPECT_EQ(refused.message(), "cannot update a deleted project");
    // The same edit now also asks for Active, so a single call may restore a trashed project and
    // rename it. Restoring also clears the archive stamp.
    rename.status = ProjectStatus::Active;
    update_project(c(), rename);
    EXPECT_EQ(column("NAME", p), "q");
    EXPECT_EQ(column("STATUS", p), "active");
    EXPECT_FALSE(column("ARCHIVED_AT", p));

    // The project is looked up even when the edit asks for nothing, so a missing one is still
    // reported.
    EXPECT_EQ(error_of([&] { update_project(c(), changes_of(999)); }).kind(), ServiceError::ProjectNotFound);
}

// Every start status against every status an edit may ask for (none, or one of the three),
// each edit also renaming: what the row ends as, or the refusal that leaves it untouched.
TEST_F(ProjectOpsTest, StatusTransitionsOfAnEdit) {
    enum class Stamp { Null, Kept, Fresh };  // ARCHIVED_AT after the edit
    struct Case {
        const char* from;
        std::optional<ProjectStatus> to;
        const char* want_status;  // nullptr: refused with ProjectDeleted
        // Read only for accepted edits; a refused row is compared directly with the old stamp and
        // leaves the loop body before the switch.
        Stamp stamp;
    };
    using S = ProjectStatus;
    // Three start statuses times four requests make the twelve rows. Moving from archived to
    // deleted takes a fresh stamp although one was already there, while asking for the status the
    // project already has keeps the old one.
    const Case cases[] = {
        {"active", std::nullopt, "active", Stamp::Null},
        {"active", S::Active, "active", Stamp::Null},
        {"active", S::Archived, "archived", Stamp::Fresh},
        {"active", S::Deleted, "deleted", Stamp::Fresh},
        {"archived", std::nullopt, "archived", Stamp::Kept},
        {"archived", S::Archived, "archived", Stamp::Kept},  // the same status is no transition
        {"archived", S::Active, "active", Stamp::Null},
        {"archived", S::Deleted, "deleted", Stamp::Fresh},
        {"deleted", std::nullopt, nullptr, Stamp::Kept},
        {"deleted", S::Archived, nullptr, Stamp::Kept},
        {"deleted", S::Deleted, nullptr, Stamp::Kept},
        {"deleted", S::Active, "active", Stamp::Null},  // only reactivation may edit a trashed project
    };
    const std::string old = "2000-01-01T00:00:00";  // in the store's own form, so a rewrite keeps the text
    for (const auto& cs : cases) {
        // Names the table row in any failure message; the target status appears as its enum
        // number.
        SCOPED_TRACE(std::string(cs.from) + " -> " + (cs.to ? std::to_string(static_cast<int>(*cs.to)) : "none"));
        const int64_t p = create_project(c(), NewProject{"before", "", {}, {}, {}});
        // Plain SQL puts the new project into the start status, so the setup does not depend on
        // the transitions being tested. ARCHIVED_AT follows the rule the operations keep: NULL for
        // an active project, a stamp otherwise.
        c().execute("UPDATE PROJECT SET STATUS = ?1, UPDATED_AT = ?2, ARCHIVED_AT = CASE WHEN ?1 = 'active' THEN NULL "
                    "ELSE ?2 END WHERE PROJECT_FK = ?3",
                    std::string(cs.from), old, p);
        ProjectChanges edit = changes_of(p);
        edit.name = "after";
        edit.status = cs.to;
        if (!cs.want_status) {
            // The refusal must come before any write, so the name, the status and both stamps are
            // all checked for their old values.
            const auto e = error_of([&] { update_project(c(), edit); });
            EXPECT_EQ(e.kind(), ServiceError::ProjectDeleted);
            EXPECT_EQ(column("NAME", p), "before");
            EXPECT_EQ(column("STATUS", p), cs.from);
            EXPECT_EQ(column("UPDATED_AT", p), old);
            EXPECT_EQ(column("ARCHIVED_AT", p), old);
            continue;
        }
        update_project(c(), edit);
        EXPECT_EQ(column("NAME", p), "after");
        EXPECT_EQ(column("STATUS", p), cs.want_status);
        EXPECT_NE(column("UPDATED_AT", p), old);
        const auto stamp = column("ARCHIVED_AT", p);
        switch (cs.stamp) {
            case Stamp::Null: EXPECT_FALSE(stamp); break;
            case Stamp::Kept: EXPECT_EQ(stamp, old); break;
            case Stamp::Fresh:
                // ASSERT rather than EXPECT, because the next lines dereference the optional. A
                // failure here ends the whole test, including the remaining table rows.
                ASSERT_TRUE(stamp);
                EXPECT_NE(*stamp, old);
                EXPECT_EQ(stamp->find('T'), 10u);
                break;
        }
    }
}

TEST_F(ProjectOpsTest, SetStatusStampsEveryTime) {
    const int64_t p = create_project(c(), NewProject{"p", "", {}, {}, {}});
    set_project_status(c(), p, ProjectStatus::Archived);
    age(p);
    // The project already has an archive stamp, now aged, so a changed value proves that going
    // from one non-active status to another writes a new stamp instead of keeping the first.
    set_project_status(c(), p, ProjectStatus::Deleted);
    EXPECT_EQ(column("STATUS", p), "deleted");
    EXPECT_NE(column("ARCHIVED_AT", p), "2000-01-01 00:00:00");
    EXPECT_NO_THROW(require_trashed_project(c(), p));
    set_project_status(c(), p, ProjectStatus::Active);
    EXPECT_FALSE(column("ARCHIVED_AT", p));
    // The project exists but is active again, which is a different refusal from the missing
    // project on the next line.
    EXPECT_EQ(error_of([&] { require_trashed_project(c(), p); }).message(), "Project " + std::to_string(p) + " is not in trash.");
    EXPECT_EQ(error_of([&] { require_trashed_project(c(), 999); }).kind(), ServiceError::ProjectNotFound);
    EXPECT_NO_THROW(set_project_status(c(), 999, ProjectStatus::Archived));
}

TEST_F(ProjectOpsTest, ParseColorHex) {
    struct Good {
        const char* text;
        int32_t want;
    };
    // The sign follows the stripped "#", so "#-10" is minus hexadecimal 10, which is -16.
    // "80000000" is one more than INT32_MAX and keeps its bits, giving INT32_MIN, the same result
    // as "-80000000".
    for (const auto& g : {Good{"#ff", 255}, Good{"##ff", 255}, Good{"5b8dee", 0x5b8dee}, Good{"#-10", -16},
                          Good{"+7fffffff", 0x7fffffff}, Good{"-80000000", INT32_MIN},
                          Good{"#ffffffff", -1}, Good{"80000000", INT32_MIN}}) {
        EXPECT_EQ(parse_color_hex(g.text), g.want) << g.text;
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // "#100000000" is one above ffffffff, and "-80000001" one below the lowest value. In "-#1" the
    // "#" is not leading, so it stays and is an invalid digit. "fffffffffz" overflows before the
    // "z" is reached, so the size error wins. The message quotes the text with its inner quote
    // escaped; in the raw string that backslash is a real character.
    for (const auto& b : {Bad{"#", R"(bad colour hex "#": cannot parse integer from empty string)"},
                          Bad{"#100000000", R"(bad colour hex "#100000000": number too large to fit in target type)"},
                          Bad{"-80000001", R"(bad colour hex "-80000001": number too small to fit in target type)"},
                          Bad{"-#1", R"(bad colour hex "-#1": invalid digit found in string)"},
                          Bad{"#-", R"(bad colour hex "#-": invalid digit found in string)"},
                          Bad{"fffffffffz", R"(bad colour hex "fffffffffz": number too large to fit in target type)"},
                          Bad{"a\"b", R"(bad colour hex "a\"b": invalid digit found in string)"}}) {
        const auto e = error_of([&] { parse_color_hex(b.text); });
        EXPECT_EQ(e.kind(), ServiceError::Internal);
        EXPECT_EQ(e.message(), b.message);
    }
}

TEST_F(ProjectOpsTest, TagsAndPapers) {
    insert_paper(c(), paper("arxiv:1"));
    insert_paper(c(), paper("arxiv:2"));
    const int64_t p = create_project(c(), NewProject{"p", "", {"a"}, {}, {}});
    // " b " is trimmed and "B" is the same label in another case, so only "b" and "c" join the "a"
    // given at creation.
    EXPECT_EQ(add_project_tag(c(), p, {" b ", "B", "c"}), (std::vector<std::string>{"a", "b", "c"}));
    // Removal ignores case, so "A" takes away "a", and a label the project does not have is passed
    // over without an error.
    EXPECT_EQ(remove_project_tag(c(), p, {"A", "nothing"}), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(remove_project_tag(c(), p, {" b "}), (std::vector<std::string>{"b", "c"}));  // not trimmed
    EXPECT_EQ(count("SELECT COUNT(*) FROM TAG WHERE TAG = 'a'"), 1);                        // tags stay

    // The padded id still finds the paper, so the lookup trims it, while the result and the error
    // further down repeat the id exactly as given.
    const auto added = change_project_paper(c(), p, " arxiv:1 ", add_papers_to_project);
    EXPECT_EQ(added.source_id, " arxiv:1 ");
    EXPECT_EQ(added.paper_count, 1);
    EXPECT_TRUE(added.done);
    const auto missing = error_of([&] { change_project_paper(c(), p, " arxiv:9 ", add_papers_to_project); });
    EXPECT_EQ(missing.kind(), ServiceError::PaperNotFound);
    EXPECT_EQ(missing.message(), " arxiv:9 ");
    // Trashes the paper but leaves its project link in place. The project then has two links, of
    // which only arxiv:2 counts as active.
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:1'");
    EXPECT_EQ(change_project_paper(c(), p, "arxiv:2", add_papers_to_project).paper_count, 1);  // trashed not counted
    // A trashed paper can still be unlinked, so only "x" comes back as unknown, and the one link
    // left is the one to arxiv:2.
    EXPECT_EQ(remove_papers_from_project(c(), p, {"arxiv:1", "x"}), std::vector<std::string>{"x"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT_TO_PAPER"), 1);
    EXPECT_EQ(change_project_paper(c(), p, "arxiv:2", remove_papers_from_project).paper_count, 0);
    set_project_status(c(), p, ProjectStatus::Deleted);
    // The link to arxiv:2 is already gone, so this refusal rests on the project's status and not
    // on the paper.
    EXPECT_EQ(error_of([&] { remove_papers_from_project(c(), p, {"arxiv:2"}); }).kind(), ServiceError::ProjectDeleted);
}

TEST_F(ProjectOpsTest, ShareIdentity) {
    const int64_t a = create_project(c(), NewProject{"a", "", {}, {}, {}});
    const int64_t b = create_project(c(), NewProject{"b", "", {}, {}, {}});
    const int64_t trashed = create_project(c(), NewProject{"t", "", {}, {}, {}});
    // Gives the trashed project the id directly, setting up a conflict that binding is allowed to
    // resolve.
    c().execute("UPDATE PROJECT SET SHARE_ID = 's1', STATUS = 'deleted' WHERE PROJECT_FK = ?", trashed);

    bind_project_share_id(c(), a, "s1");  // the trashed holder gives it up
    EXPECT_EQ(column("SHARE_ID", a), "s1");
    EXPECT_FALSE(column("SHARE_ID", trashed));
    EXPECT_EQ(project_for_share_id(c(), "s1"), a);

    // The holder is now a, which is active, so the id is not taken from it.
    const auto claimed = error_of([&] { bind_project_share_id(c(), b, "s1"); });
    EXPECT_EQ(claimed.kind(), ServiceError::ProjectImport);
    EXPECT_EQ(claimed.message(), "share id s1 already claimed by another live project");
    bind_project_share_id(c(), a, "s2");  // already bound: keeps its own id
    EXPECT_EQ(column("SHARE_ID", a), "s1");
    // No project holds "s3", so the error can only be about the missing project.
    EXPECT_EQ(error_of([&] { bind_project_share_id(c(), 999, "s3"); }).kind(), ServiceError::ProjectNotFound);

    EXPECT_EQ(set_share_id_if_unset(c(), b, "s4"), "s4");
    // The project already holds "s4", so "s5" is ignored and the id it kept is returned.
    EXPECT_EQ(set_share_id_if_unset(c(), b, "s5"), "s4");
    EXPECT_FALSE(set_share_id_if_unset(c(), 999, "s5"));
    // The result tells whether a project held the id, so clearing it a second time returns false.
    EXPECT_TRUE(clear_share_id(c(), "s4"));
    EXPECT_FALSE(clear_share_id(c(), "s4"));
    EXPECT_FALSE(project_for_share_id(c(), "s4"));
}

}  // namespace
}  // namespace norvex::core
