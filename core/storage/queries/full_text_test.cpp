/*
 * Exercises storing, refusing and counting full texts against a store that starts each test with
 * one pending arXiv paper. The tests compare both the returned result and the stored columns,
 * since a refresh can decline to write without throwing.
 */
#include "core/storage/queries/full_text.hpp"

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::StoreTest;

class FullTextTest : public StoreTest {
protected:
    // The base setup comes first, as the insert needs its connection. The "/pdf/" URL is what
    // makes this paper count as pending.
    void SetUp() override {
        StoreTest::SetUp();
        auto p = paper("arxiv:2401.1");
        p.url = "https://arxiv.org/pdf/2401.1v1";
        insert_paper(c(), p);
    }
    // Gives text, fetched mark and number of papers_fts rows in one string, such as "'héllo'|1|1".
    // quote() keeps NULL apart from an empty text, which prints as ''. The query has no WHERE, so
    // it suits tests that hold just the one paper.
    std::string state() {
        return text("SELECT quote(FULL_TEXT) || '|' || quote(DOWNLOADED_SOURCE) FROM PAPER_META").value_or("-") + "|" +
               std::to_string(count("SELECT COUNT(*) FROM papers_fts"));
    }
};

TEST_F(FullTextTest, StoresTextAndCountsCharacters) {
    EXPECT_EQ(count_full_text_pending(c()), 1);
    const auto r = refresh_full_text(c(), {"arxiv:2401.1", "héllo", 1});
    EXPECT_TRUE(r.indexed);
    EXPECT_EQ(r.chars, 5u);
    EXPECT_FALSE(r.reason);
    EXPECT_EQ(state(), "'héllo'|1|1");
    EXPECT_EQ(count_full_text_pending(c()), 0);

    // An empty re-fetch never replaces stored text.
    const auto kept = refresh_full_text(c(), {"arxiv:2401.1", "", 1});
    EXPECT_FALSE(kept.indexed);
    EXPECT_FALSE(kept.chars);
    EXPECT_EQ(kept.reason, "re-fetch produced no TeX; kept the text already indexed");
    EXPECT_EQ(state(), "'héllo'|1|1");
}

TEST_F(FullTextTest, EmptyTextMarksTheSourceFetched) {
    // The same empty text that is declined once a text is stored is written here, because nothing
    // would be lost.
    const auto r = refresh_full_text(c(), {"arxiv:2401.1", "", 1});
    EXPECT_TRUE(r.indexed);
    EXPECT_EQ(r.chars, 0u);
    EXPECT_EQ(state(), "''|1|0");
    EXPECT_EQ(count_full_text_pending(c()), 0);
}

TEST_F(FullTextTest, MissingOrTrashedVersion) {
    // The first round asks for version 2, which was never inserted; the second trashes the paper
    // and asks for version 1, which was. The trashing goes last because it stays in effect.
    for (const char* setup : {"", "UPDATE PAPER_ROOTS SET STATUS = 'deleted'"}) {
        if (*setup) c().exec(setup);
        const int64_t version = *setup ? 1 : 2;
        try {
            refresh_full_text(c(), {"arxiv:2401.1", "text", version});
            FAIL();
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.kind(), ServiceError::PaperNotFound);
            EXPECT_EQ(e.display(), "Paper arxiv:2401.1 not found");
        }
    }
    // Neither attempt may leave anything written.
    EXPECT_EQ(state(), "NULL|NULL|0");
}

TEST_F(FullTextTest, PendingAndTexSource) {
    PaperRow row;
    row.source_id = "arxiv:2401.1";
    row.url = "https://arxiv.org/pdf/2401.1v1";
    EXPECT_EQ(tex_source_url(row), "https://arxiv.org/pdf/2401.1v1");
    // Returns "ok" when nothing is thrown, so a missing refusal shows up as a failed comparison.
    const auto refusal = [](const PaperRow& r) {
        try {
            tex_source_url(r);
        } catch (const ServiceError& e) {
            return e.display();
        }
        return std::string("ok");
    };
    row.url = "https://arxiv.org/abs/2401.1";
    EXPECT_EQ(refusal(row), "arxiv:2401.1 has no arXiv PDF URL to derive a source tarball from");
    row.url.reset();
    EXPECT_EQ(refusal(row), "arxiv:2401.1 has no arXiv PDF URL to derive a source tarball from");
    // The URL is valid again, so only the upper-case prefix can cause this refusal.
    row.source_id = "ARXIV:2401.1";
    row.url = "https://arxiv.org/pdf/2401.1v1";
    EXPECT_EQ(refusal(row), "TeX source is only published by arXiv; ARXIV:2401.1 is not an arXiv paper");

    auto upper = paper("ARXIV:2401.2");
    upper.url = "https://arxiv.org/pdf/2401.2";
    insert_paper(c(), upper);
    auto abs = paper("arxiv:2401.3");
    abs.url = "https://arxiv.org/abs/2401.3";
    insert_paper(c(), abs);
    // Three papers are stored but one counts: GLOB is case-sensitive, which rules out "ARXIV:",
    // and the "/abs/" URL has no PDF path.
    EXPECT_EQ(count_full_text_pending(c()), 1);

    const auto done = already_indexed_refresh(row);
    EXPECT_FALSE(done.indexed);
    EXPECT_EQ(done.reason, "source already indexed; pass force=true to re-fetch");
}

}  // namespace
}  // namespace norvex::core
