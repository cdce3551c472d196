/*
 * Checks the reads of single paper versions, by text id and by root key, on a small seeded
 * database. The fixture stores one active paper with two versions, and the second test adds a
 * deleted one. Text lookups are compared with literal values, then key lookups are compared with
 * the text lookups through their JSON form.
 */
#include "core/storage/queries/paper_rows.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

class PaperRowsTest : public testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The rows are chosen for their edges: version 1 has NULL tags and an empty category list,
        // while version 2 has blanks after its tag JSON, a HAS_PDF of 2 that must read as true,
        // and a stored full text that the row must leave out.
        c().exec(R"(
                INSERT INTO PAPER_ROOTS (SOURCE_FK, SOURCE_ID) VALUES (1, 'arxiv:2401.00001');
                INSERT INTO PAPER (PAPER_ID, SOURCE_ID, VERSION, TITLE, SOURCE_FK, HAS_PDF) VALUES
                    (1, 'arxiv:2401.00001', 1, 'One', 1, 0), (2, 'arxiv:2401.00001', 2, 'Two', 1, 2);
                INSERT INTO PAPER_META (PAPER_ID, PUBLISHED, AUTHORS, TAGS, CATEGORIES, FULL_TEXT, PROVIDER,
                                                DOWNLOADED_SOURCE) VALUES
                    (1, '2024-01-05', '["A"]', NULL, '[]', NULL, 'arxiv', NULL),
                    (2, '2024-01-06', '["A","B"]', '["ml"]  ', NULL, 'indexed words', 'arxiv', 1);
                INSERT INTO TAG (TAG_FK, TAG) VALUES (1, 'ml');
            )");
    }
};

TEST_F(PaperRowsTest, LookupsByTextId) {
    auto latest = query_paper_rows(c(), "arxiv:2401.00001", std::nullopt);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->version, 2);
    EXPECT_EQ(latest->full_text, std::nullopt);  // never loaded by the list columns
    EXPECT_EQ(latest->tags, std::vector<std::string>{"ml"});
    EXPECT_TRUE(latest->has_pdf);
    // Version 0 takes the same path as no version and gives the latest, 2.
    EXPECT_EQ(query_paper_rows(c(), "arxiv:2401.00001", 0)->version, 2);
    EXPECT_EQ(query_paper_rows(c(), "arxiv:2401.00001", 1)->title, "One");
    // A version that is not stored gives none; there is no fallback to the latest.
    EXPECT_EQ(query_paper_rows(c(), "arxiv:2401.00001", 7), std::nullopt);
    EXPECT_EQ(query_paper_rows(c(), "arxiv:9999.00001", std::nullopt), std::nullopt);
    EXPECT_EQ(source_id_for_fk(c(), 1), "arxiv:2401.00001");
    EXPECT_EQ(source_id_for_fk(c(), 99), std::nullopt);

    // Version 1 shows how NULL columns come out: tags become an empty list and downloaded_source
    // becomes false, while summary, url and the like stay null. The full_text key is left out
    // altogether, which leaves 20 keys.
    auto j = query_paper_rows(c(), "arxiv:2401.00001", 1)->to_json();
    EXPECT_EQ(j.size(), 20u);
    EXPECT_FALSE(j.contains("full_text"));
    EXPECT_EQ(norvex::base::to_compact(j),
              R"({"paper_id":1,"source_id":"arxiv:2401.00001","version":1,"title":"One","summary":null,)"
              R"("published":"2024-01-05","updated":null,"url":null,"doi":null,"category":null,"categories":[],)"
              R"("journal_ref":null,"comment":null,"authors":["A"],"tags":[],"has_pdf":false,"pdf_path":null,)"
              R"("source":"arxiv","downloaded_source":false,"source_fk":1})");
}

// A paper read by its root's key answers exactly what the read by its text id answers, for the
// latest version, a stored one, a missing one and a missing root, in one statement each.
TEST_F(PaperRowsTest, LookupsByKeyAnswerAsByTextIdInOneStatement) {
    // A deleted paper with a complete version row, so that both reads have something to hide.
    c().exec("INSERT INTO PAPER_ROOTS (SOURCE_FK, SOURCE_ID, STATUS) VALUES (2, 'doi:10.1/gone', 'deleted');"
             "INSERT INTO PAPER (PAPER_ID, SOURCE_ID, VERSION, TITLE, SOURCE_FK) VALUES (3, 'doi:10.1/gone', 1, 'G', 2);"
             "INSERT INTO PAPER_META (PAPER_ID, PUBLISHED) VALUES (3, '2024-01-07');");
    struct Case {
        int64_t source_fk;
        std::optional<int64_t> version;
    };
    for (const Case& k : {Case{1, std::nullopt}, Case{1, 0}, Case{1, 1}, Case{1, 2}, Case{1, 7}, Case{2, std::nullopt},
                          Case{2, 1}, Case{99, std::nullopt}, Case{99, 1}}) {
        std::optional<PaperRow> by_text;
        // Key 99 has no root, so by_text stays empty. Key 2 does yield its text id, since that
        // lookup ignores status, and it is the row query that must then give none.
        if (auto sid = source_id_for_fk(c(), k.source_fk)) by_text = query_paper_rows(c(), *sid, k.version);
        // Created after the text reads, so that the count of one covers the key lookup alone.
        testing::StatementLog log(c());
        const auto by_key = query_paper_row_by_fk(c(), k.source_fk, k.version);
        EXPECT_EQ(log.statements().size(), 1u);
        // This has to stop the test on a mismatch, because the comparison below dereferences both
        // rows. In the message, -1 stands for no version.
        ASSERT_EQ(by_key.has_value(), by_text.has_value()) << k.source_fk << " v" << k.version.value_or(-1);
        if (by_key) {
            EXPECT_EQ(base::to_compact(by_key->to_json()), base::to_compact(by_text->to_json()));
        }
    }
    // Fixed expectations as well, since the loop would also pass if both reads were wrong in the
    // same way.
    EXPECT_EQ(query_paper_row_by_fk(c(), 1, std::nullopt)->version, 2);
    EXPECT_EQ(query_paper_row_by_fk(c(), 1, 1)->title, "One");
}

}  // namespace
}  // namespace norvex::core
