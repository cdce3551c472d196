/*
 * Exercises the annotation store through its public functions and then reads the ANNOTATION table
 * directly to see what was really written. A fixture prepares two papers and two projects for each
 * test, and the tests cover anchor limits, UUID handling, partial updates, deletion and the scopes
 * of the listing. Failures are checked by the message or the kind of the ServiceError that the
 * call throws.
 */
#include "core/storage/queries/annotations.hpp"

#include "base/uuid.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

class AnnotationStoreTest : public testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        insert_paper(c(), paper("arxiv:1"));
        insert_paper(c(), paper("arxiv:2"));
        // Project 7 is active and project 8 is in the trash, so tests can tell a trashed project
        // from one that does not exist, such as 99.
        c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, STATUS) VALUES (7, 'p', 'active'), (8, 't', 'deleted')");
        a = count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:1'");
        b = count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2'");
    }
    // Overwrites CREATED_AT after the insert, so the order tests rest on fixed times and not on
    // how quickly the rows are created.
    int64_t add(int64_t source_fk, std::optional<int64_t> project, const std::string& created) {
        const int64_t id = create_annotation(c(), NewAnnotation{source_fk, project, "{}", "", std::nullopt});
        c().execute("UPDATE ANNOTATION SET CREATED_AT = ? WHERE ANNOTATION_SK = ?", created, id);
        return id;
    }
    // Keeps the order of the listing, so comparing the result checks the sorting as well as the
    // selection.
    std::vector<int64_t> ids(const AnnotationFilter& f) {
        std::vector<int64_t> out;
        for (const auto& r : list_annotations(c(), f)) out.push_back(r.id);
        return out;
    }
    int64_t a = 0, b = 0;
};

// The limit is inclusive: 65536 bytes are stored and 65537 are refused. The text is plain ASCII,
// so LENGTH, which counts characters, gives the byte count here.
TEST_F(AnnotationStoreTest, AnchorLimits) {
    const std::string max(ANCHOR_MAX_BYTES, 'x');
    const int64_t id = create_annotation(c(), NewAnnotation{a, {}, max, "", {}});
    EXPECT_EQ(count("SELECT LENGTH(ANCHOR) FROM ANNOTATION WHERE ANNOTATION_SK = ?", id), 65536);
    struct Bad {
        std::string anchor;
        const char* message;
    };
    // The 70000 spaces break both rules and must report the blank one, which pins the order of the
    // checks. The ideographic space shows that blank covers more than ASCII white space.
    const Bad bad[] = {{max + "x", "anchor exceeds maximum size"},
                       {std::string(70000, ' '), "anchor must not be empty"},
                       {"\u3000\n", "anchor must not be empty"},
                       {"", "anchor must not be empty"}};
    for (const auto& cs : bad) {
        EXPECT_EQ(error_of([&] { create_annotation(c(), NewAnnotation{a, {}, cs.anchor, "", {}}); }).message(), cs.message);
        EXPECT_EQ(error_of([&] { update_annotation(c(), AnnotationChanges{id, "", cs.anchor}); }).message(), cs.message);
    }
    // Still only the first row: no refused create left anything behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ANNOTATION"), 1);
    // Blankness is only tested for; an accepted anchor keeps its outer spaces byte for byte.
    const int64_t spaced = create_annotation(c(), NewAnnotation{a, {}, "  {\"v\":1}  ", "c", {}});
    EXPECT_EQ(text("SELECT ANCHOR FROM ANNOTATION WHERE ANNOTATION_SK = ?", spaced), "  {\"v\":1}  ");
}

TEST_F(AnnotationStoreTest, CreateChecksTheProjectAndKeepsFreeUuids) {
    const std::string uuid = base::new_uuid_v4();
    const int64_t id = create_annotation(c(), NewAnnotation{a, 8, "{}", "", "urn:uuid:" + uuid});  // trashed is fine
    EXPECT_EQ(text("SELECT ANNOTATION_UUID FROM ANNOTATION WHERE ANNOTATION_SK = ?", id), uuid);
    EXPECT_TRUE(annotation_uuid_exists(c(), uuid));
    // A UUID already in use does not fail the create; the new row gets a different one.
    const int64_t again = create_annotation(c(), NewAnnotation{a, {}, "{}", "", uuid});
    EXPECT_NE(text("SELECT ANNOTATION_UUID FROM ANNOTATION WHERE ANNOTATION_SK = ?", again), uuid);
    const auto missing = error_of([&] { create_annotation(c(), NewAnnotation{a, 99, "{}", "", {}}); });
    EXPECT_EQ(missing.kind(), ServiceError::ProjectNotFound);
    EXPECT_EQ(missing.project_id(), 99);
}

TEST_F(AnnotationStoreTest, UpdateAndDelete) {
    const int64_t id = create_annotation(c(), NewAnnotation{a, {}, "anchor", "first", {}});
    // An old fixed time makes the change of UPDATED_AT visible however fast the test runs.
    c().execute("UPDATE ANNOTATION SET UPDATED_AT = '2000-01-01T00:00:00' WHERE ANNOTATION_SK = ?", id);
    // An absent anchor keeps the stored one, while the empty comment replaces "first", hence
    // "anchor|".
    EXPECT_TRUE(update_annotation(c(), AnnotationChanges{id, "", std::nullopt}));
    EXPECT_EQ(text("SELECT ANCHOR || '|' || COMMENT FROM ANNOTATION WHERE ANNOTATION_SK = ?", id), "anchor|");
    EXPECT_NE(text("SELECT UPDATED_AT FROM ANNOTATION WHERE ANNOTATION_SK = ?", id), "2000-01-01T00:00:00");
    EXPECT_TRUE(update_annotation(c(), AnnotationChanges{id, "c", "moved"}));
    EXPECT_EQ(text("SELECT ANCHOR || '|' || COMMENT FROM ANNOTATION WHERE ANNOTATION_SK = ?", id), "moved|c");
    EXPECT_FALSE(update_annotation(c(), AnnotationChanges{id + 1, "c", std::nullopt}));
    EXPECT_TRUE(delete_annotation(c(), id));
    EXPECT_FALSE(delete_annotation(c(), id));
}

TEST_F(AnnotationStoreTest, ListingScopes) {
    const int64_t lib = add(a, {}, "2024-01-03T00:00:00");
    const int64_t proj = add(a, 7, "2024-01-02T00:00:00");
    const int64_t lib_old = add(a, {}, "2024-01-01T00:00:00");
    const int64_t other = add(b, 7, "2023-01-01T00:00:00");
    struct Case {
        AnnotationFilter f;
        std::vector<int64_t> want;
    };
    // With a paper alone, only annotations without a project are listed, oldest first. In the last
    // case the 2023 row of the second paper follows the 2024 row of the first, so creation time
    // alone does not order a project's listing.
    const Case cases[] = {{{a, {}, false}, {lib_old, lib}},
                          {{a, 7, false}, {proj}},
                          {{a, {}, true}, {lib_old, proj, lib}},
                          {{{}, 7, false}, {proj, other}}};
    for (const auto& cs : cases) EXPECT_EQ(ids(cs.f), cs.want);
    // Both refused combinations set all_projects: once together with a project, once without a
    // paper.
    EXPECT_EQ(error_of([&] { list_annotations(c(), {a, 7, true}); }).message(),
              "all_projects=True cannot be combined with a specific project_fk");
    EXPECT_EQ(error_of([&] { list_annotations(c(), {{}, {}, true}); }).message(),
              "at least one of source_fk or project_fk must be set");
    EXPECT_EQ(list_all_annotations(c()).size(), 4u);
}

}  // namespace
}  // namespace norvex::core
