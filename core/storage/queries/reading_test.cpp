/*
 * Checks reading status across several projects that hold the same paper: which of them count as
 * reading lists, how their rows change together, and which status wins when they disagree. The
 * fixture builds its projects with raw SQL, and each test compares the table contents as well as
 * the merged listing.
 */
#include "core/storage/queries/reading.hpp"

#include "base/json.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

class ReadingTest : public testing::StoreTest {
protected:
    // Projects 1 and 2 are reading lists (the tag stored in capitals), 3 is a trashed one, 4 an
    // ordinary project; paper arxiv:1 is in all four, arxiv:2 only in 4.
    void SetUp() override {
        StoreTest::SetUp();
        insert_paper(c(), paper("arxiv:1"));
        insert_paper(c(), paper("arxiv:2"));
        // The PROJECT and PAPER_ROOTS cross join puts arxiv:1 into every project. The status row
        // for project 3 is inserted directly because set_reading_status skips deleted projects; it
        // should stay untouched throughout.
        c().exec(R"(
            INSERT INTO PROJECT (PROJECT_FK, NAME, STATUS) VALUES (1, 'a', 'active'), (2, 'b', 'archived'),
                                                                 (3, 'c', 'deleted'), (4, 'd', 'active');
            INSERT INTO TAG (TAG_FK, TAG) VALUES (1, 'READING-List'), (3, 'other');
            INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) VALUES (1, 1), (2, 1), (2, 3), (3, 1), (4, 3);
            INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK)
                SELECT p.PROJECT_FK, r.SOURCE_FK FROM PROJECT p, PAPER_ROOTS r WHERE r.SOURCE_ID = 'arxiv:1';
            INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 4, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2';
            INSERT INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS)
                SELECT 3, SOURCE_FK, 'reading' FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:1';
        )");
    }
    // Gives the whole table as strings such as "1:read" in project order, so one comparison also
    // catches extra rows and changes to the trashed list.
    std::vector<std::string> rows() {
        return texts("SELECT PROJECT_FK || ':' || STATUS FROM PAPER_TO_READING ORDER BY PROJECT_FK");
    }
};

TEST_F(ReadingTest, StatusIsSetInEveryReadingListTogether) {
    EXPECT_EQ(list_reading_status(c()), base::Json::object());  // the trashed list's row is ignored
    // The bare "1" finds arxiv:1. The two lists are projects 1 and 2: 3 is deleted and 4 has only
    // the tag "other". Project 2 has both tags and is still counted once.
    EXPECT_EQ(set_reading_status(c(), "1", ReadingStatus::Read), 2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1:read", "2:read", "3:reading"}));
    EXPECT_EQ(base::to_compact(list_reading_status(c())), R"({"arxiv:1":"read"})");

    EXPECT_EQ(set_reading_status(c(), "arxiv:1", ReadingStatus::Reading), 2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1:reading", "2:reading", "3:reading"}));
    EXPECT_EQ(set_reading_status(c(), "arxiv:1", ReadingStatus::Unread), 2);
    EXPECT_EQ(set_reading_status(c(), "arxiv:1", ReadingStatus::Unread), 2);  // nothing left to delete
    EXPECT_EQ(rows(), std::vector<std::string>{"3:reading"});

    EXPECT_EQ(set_reading_status(c(), "arxiv:2", ReadingStatus::Read), 0);  // in no reading list
    EXPECT_EQ(rows(), std::vector<std::string>{"3:reading"});
    // The id is resolved before a transaction is opened, so the error leaves none behind.
    const auto missing = error_of([&] { set_reading_status(c(), "nothing", ReadingStatus::Read); });
    EXPECT_EQ(missing.kind(), ServiceError::PaperNotFound);
    EXPECT_EQ(missing.message(), "nothing");
    EXPECT_FALSE(c().in_transaction());
}

TEST_F(ReadingTest, LeavingAListDropsItsStatusAndTheLatestStatusWins) {
    set_reading_status(c(), "arxiv:1", ReadingStatus::Read);
    // The far future date makes project 2 the clear winner; two stamps from datetime('now') can be
    // equal, as they hold whole seconds.
    c().exec("UPDATE PAPER_TO_READING SET STATUS = 'reading', UPDATED_AT = '2999-01-01 00:00:00' WHERE PROJECT_FK = 2");
    EXPECT_EQ(base::to_compact(list_reading_status(c())), R"({"arxiv:1":"reading"})");
    // Only the membership row is deleted here, so the database itself has to drop the matching
    // status row. With project 2 gone, the "read" of project 1 shows again.
    c().exec("DELETE FROM PROJECT_TO_PAPER WHERE PROJECT_FK = 2");
    EXPECT_EQ(base::to_compact(list_reading_status(c())), R"({"arxiv:1":"read"})");
    c().exec("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 2, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:1'");
    EXPECT_EQ(rows(), (std::vector<std::string>{"1:read", "3:reading"}));  // back in the list as unread

    // Turning off CHECK constraints lets in a value that set_reading_status cannot write. Project
    // 1 holds the only status left in a live project, so the listing has to meet it.
    c().exec("PRAGMA ignore_check_constraints = ON; UPDATE PAPER_TO_READING SET STATUS = 'skimmed' WHERE PROJECT_FK = 1");
    EXPECT_EQ(error_of([&] { list_reading_status(c()); }).message(), "unknown reading status \"skimmed\"");
}

}  // namespace
}  // namespace norvex::core
