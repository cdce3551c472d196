/*
 * Tests the library search: turning typed text into full-text expressions, ranking papers by their
 * text and notes, topping up from a literal match in notes, and reading paper rows by root key.
 * SearchTest seeds papers with add() and hangs notes on the root key it returns. Where it can, a
 * test works out the expected answer by a second route, such as direct bm25 queries or the scan
 * over the notes, and compares. StatementLog shows which statements ran when the rows alone can't
 * tell two routes apart.
 */
#include "core/storage/queries/search.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::StatementLog;
using testing::StoreTest;

// Each term comes out in double quotes, so its characters have no meaning as full-text syntax. An
// upper-case operator survives only between two terms: "NOT graph AND AND paper OR" keeps a single
// AND. In lower case, in quotes or with a star, the same word is an ordinary term. No value means
// there is nothing to search for.
TEST(FtsMatchExpression, Cases) {
    struct Case {
        std::string query;
        std::optional<std::string> want;
    };
    // Only the last star of a term marks a prefix and stands outside the quotes, so ab** becomes
    // "ab*"*. The NUL case passes its length of 6, as a plain literal would end at the NUL; the
    // byte is dropped and the two halves join to "graph".
    const Case cases[] = {
        {R"(graph learn* OR "full text"*)", R"("graph" "learn"* OR "full text"*)"},
        {"NOT graph AND AND paper OR", R"("graph" AND "paper")"},
        {R"("OR" paper)", R"("OR" "paper")"},
        {"graph ***", R"("graph")"},
        {"and or not", R"("and" "or" "not")"},
        {"OR* x", R"("OR"* "x")"},
        {R"("unclosed phrase)", R"("unclosed phrase")"},
        {R"(ab"cd"ef)", R"("ab" "cd" "ef")"},
        {"ab** c", R"("ab*"* "c")"},
        {"\t\u00a0graph\u3000théorie\u2028x", R"("graph" "théorie" "x")"},
        {std::string("gr\0aph", 6), R"("graph")"},
        {"50% C++", R"("50%" "C++")"},
        // The letter that keeps a term may stand anywhere in it, not only first or last.
        {"(graph) #tag", R"x("(graph)" "#tag")x"},
        {"...wavelet? -x- «théorie»", R"("...wavelet?" "-x-" "«théorie»")"},
        {R"x("(full text)" #1*)x", R"x("(full text)" "#1"*)x"},
        {"(( #", std::nullopt},
        {"!!! ... ???", std::nullopt},
        {"   ", std::nullopt},
        {"OR AND NOT", std::nullopt},
        {R"("" "*")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_match_expression(c.query), c.want) << c.query;
}

class SearchTest : public StoreTest {
protected:
    int64_t add(const std::string& id, const std::string& title, const std::optional<std::string>& text = {},
                const std::string& published = "2024-01-01") {
        insert_paper(c(), paper(id, 1, title));
        // Takes the highest PAPER_ID for the paper just inserted, so this has to follow
        // insert_paper directly. Without a text, FULL_TEXT becomes NULL and the paper can be found
        // only through its notes.
        c().execute("UPDATE PAPER_META SET FULL_TEXT = ?, PUBLISHED = ? WHERE PAPER_ID = (SELECT MAX(PAPER_ID) FROM PAPER)",
                    text, published);
        return count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = ?", id);
    }
    // The edit time is given by the caller because the literal note search lists the newest edit
    // first, and tests need to fix that order.
    void note(int64_t source_fk, const std::string& title, const std::string& body, const std::string& updated) {
        c().execute("INSERT INTO NOTE (SOURCE_FK, TITLE, NOTE, UPDATED_AT) VALUES (?, ?, ?, ?)", source_fk, title, body,
                    updated);
    }
    // Keeps order and repeats, so a comparison also checks the ranking and catches a paper listed
    // twice.
    std::vector<std::string> ids(const std::vector<PaperRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.source_id);
        return out;
    }
};

using V = std::vector<std::string>;

TEST_F(SearchTest, RanksFullTextAndNotesTogetherWithoutRepeats) {
    add("arxiv:many", "t", "wavelet wavelet wavelet wavelet transforms");
    const int64_t both = add("arxiv:both", "t", "a long text that mentions wavelet only once among many other words");
    const int64_t note_only = add("arxiv:note", "t");
    add("arxiv:other", "t", "nothing relevant");
    note(both, "wavelet wavelet wavelet wavelet wavelet", "", "2024-01-01 00:00:00");
    note(note_only, "notes", "on wavelet ideas", "2024-01-01 00:00:00");

    // The order the two ranked statements imply: each paper at its better score.
    std::map<std::string, double> best;
    for (const char* table : {"papers_fts", "notes_fts"}) {
        // notes_fts has only the root key, so the source id is looked up in PAPER_ROOTS. The
        // condition on ?2 gives the second bound value a place in the statement; with 1 it filters
        // nothing.
        const std::string sql = std::string("SELECT ") +
                                (std::string(table) == "papers_fts" ? "source_id" : "(SELECT SOURCE_ID FROM PAPER_ROOTS "
                                                                                    "WHERE SOURCE_FK = notes_fts.source_fk)") +
                                ", bm25(" + table + ") FROM " + table + " WHERE " + table + " MATCH ?1 AND ?2 > 0";
        for (const auto& [id, score] : ranked_fts_hits(c(), sql, "\"wavelet\"", 1)) {
            auto it = best.find(id);
            // bm25 gives better matches lower numbers, so the smaller score is the better one.
            if (it == best.end() || score < it->second) best[id] = score;
        }
    }
    // Three, not four: "arxiv:both" matches in both tables but has one entry, and "arxiv:other"
    // matches in neither.
    ASSERT_EQ(best.size(), 3u);
    std::vector<std::pair<double, std::string>> expected;
    for (const auto& [id, score] : best) expected.emplace_back(score, id);
    // Sorts by score and, for equal scores, by id.
    std::sort(expected.begin(), expected.end());
    V want;
    for (const auto& e : expected) want.push_back(e.second);

    const auto rows = search_library(c(), "wavelet", 10);
    EXPECT_EQ(ids(rows), want);  // arxiv:both once, at the better of its two scores
    // Hits come back without their full text, even for papers that have one stored.
    for (const auto& r : rows) EXPECT_FALSE(r.full_text);
    EXPECT_EQ(ids(search_library(c(), "wavelet", 2)), V(want.begin(), want.begin() + 2));
}

TEST_F(SearchTest, TrashedPapersNeverAppear) {
    const int64_t gone = add("arxiv:gone", "t", "quasar");
    const int64_t kept = add("arxiv:kept", "t");
    // The trashed paper matches through its text and its note, so both routes have to leave it
    // out.
    note(gone, "quasar", "quasar", "2024-01-01 00:00:00");
    note(kept, "quasar", "", "2024-01-01 00:00:00");
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:gone'");
    // The paper index still holds the trashed paper's row here; search must not return it.
    EXPECT_EQ(ids(search_library(c(), "quasar", 10)), V{"arxiv:kept"});
    EXPECT_EQ(ids(search_library(c(), "quas", 10)), V{"arxiv:kept"});  // note fallback only
}

TEST_F(SearchTest, TermsWrappedInPunctuationStillFindTheirWords) {
    add("arxiv:g", "t", "spectral graph theory with hashtag labels");
    add("arxiv:o", "t", "nothing relevant");
    // The punctuation stays inside the quoted term, and the index's tokenizer discards it there:
    // "(graph)" finds the word graph. The last query is still a phrase of two adjacent words.
    for (const char* query : {"(graph)", "#graph", "graph.", "\"(spectral graph)\""})
        EXPECT_EQ(ids(search_library(c(), query, 10)), V{"arxiv:g"}) << query;
}

TEST_F(SearchTest, NoteFallbackMatchesLiterally) {
    const int64_t a = add("arxiv:a", "t");
    const int64_t b = add("arxiv:b", "t");
    const int64_t d = add("arxiv:d", "t");
    note(a, "rose 5% today", "", "2024-01-01 00:00:00");
    // "25 percent" contains a 5 and would be found by "5%" if the percent sign were a wildcard.
    note(b, "rose 25 percent", "", "2024-01-02 00:00:00");
    note(d, "a_b and c\\d", "", "2024-01-03 00:00:00");
    StatementLog log(c());
    EXPECT_EQ(ids(search_library(c(), "5%", 10)), V{"arxiv:a"});  // "%" is no wildcard
    EXPECT_EQ(ids(search_library(c(), "a_b", 10)), V{"arxiv:d"});
    // The query holds one backslash, which has to match itself in the note rather than escape the
    // "d".
    EXPECT_EQ(ids(search_library(c(), "c\\d", 10)), V{"arxiv:d"});
    EXPECT_TRUE(search_library(c(), "axb", 10).empty());
    // Punctuation alone runs no full-text statement, only the literal note search.
    EXPECT_EQ(ids(search_library(c(), "%%%", 10)), V{});
    // Compared with a count taken before, as the searches above have already logged full-text
    // statements.
    const size_t fts_before = log.placeholders_of("MATCH ?1").size();
    search_library(c(), "...", 10);
    EXPECT_EQ(log.placeholders_of("MATCH ?1").size(), fts_before);
}

TEST(NoteIndexExpression, Cases) {
    struct Case {
        std::string query;
        std::optional<std::string> want;
    };
    // A query can begin or end in the middle of a note's word. The first word is therefore left
    // out unless a separator precedes it, and the last becomes a prefix unless a separator
    // follows: "deep wavelet" asks only for "wavelet"*, so a note with "indeep wavelets" is not
    // lost. In "5% \"rise\"" the quotes close the word on both sides and it is asked for whole. No
    // value means that the index can't narrow the search and the notes have to be scanned.
    const Case cases[] = {
        {"wavelet", std::nullopt},  // one word may sit inside any word of a note
        {"deep wavelet", R"("wavelet"*)"},
        {"a deep wavelet net", R"("deep" AND "wavelet" AND "net"*)"},
        {"x-ray, é-Été", R"("ray" AND "Été"*)"},  // "é" has no ASCII letter: no word known to the index
        {"wavelet ", std::nullopt},
        {" wavelet", R"("wavelet"*)"},
        {"5% \"rise\"", R"("rise")"},
        {"... ---", std::nullopt},
        {std::string("a b\0c", 5), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(note_index_expression(c.query), c.want) << c.query;
}

// The notes the index names, filtered by the literal match, are the papers and the order the
// scan over every note gives: queries across word edges, case, accents, LIKE's special
// characters, words going on past the query, trashed papers and ties in edit time.
TEST_F(SearchTest, NotesThroughTheIndexAnswerAsTheScan) {
    const int64_t a = add("arxiv:a", "t");
    const int64_t b = add("arxiv:b", "t");
    const int64_t d = add("arxiv:d", "t");
    const int64_t e = add("arxiv:e", "t");
    const int64_t gone = add("arxiv:gone", "t");
    const char* texts[] = {"Deep wavelet networks",    "a deep-wavelet net",      "deepwavelet nets",
                           "DEEP WAVELETS",            "sleep wavelet",           "x-ray, é-Été shows",
                           "x-ray, e-Ete shows",       "rose 5% \"rise\" today",  "rose 50 rise",
                           "graph: neural_net, fast",  "graph: neural net, fast", "theoré-tique mesure",
                           "",                          "in the deep wavelet"};
    // Fourteen texts go round five papers, so each has two or three notes. "sleep wavelet" (index
    // 4) and the "neural_net" text (index 9) fall to the paper that is trashed below.
    const int64_t fks[] = {a, b, d, e, gone};
    for (size_t i = 0; i < std::size(texts); ++i) {
        const std::string when = fmt::format("2024-01-{:02} 00:00:00", 1 + i % 4);  // ties in edit time
        const int64_t fk = fks[i % std::size(fks)];
        // Every third text goes into the title and the others into the body, since a match may lie
        // in either.
        if (i % 3 == 0) {
            note(fk, texts[i], "body", when);
        } else {
            note(fk, "title", texts[i], when);
        }
    }
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:gone'");
    const char* queries[] = {"deep wavelet",   "p wavelet",     "deep wave",   "eep-wav",     "a deep-wavelet n",
                             "x-ray, é-Été",   "x-ray, é-",     "ray, e-E",    "5% \"rise\"", "graph: neural_n",
                             "neural net, f",  "é-tique mes",   "DEEP wavelet", "in the deep wavelet networks"};
    int used_index = 0;
    for (const char* q : queries) {
        const auto expr = note_index_expression(q);
        if (!expr) continue;
        ++used_index;
        // Both statements get the same pattern and a limit of 50, which is more than the fourteen
        // notes, so the limit hides no difference. The expression only names candidates: its words
        // are joined by AND and may stand apart in a note, and the literal pattern then decides.
        const auto pattern = like_contains_pattern(q);
        const auto scan = c().query_values<int64_t>(NOTE_TEXT_LIKE_SQL, pattern, int64_t{50});
        const auto indexed = c().query_values<int64_t>(NOTE_TEXT_LIKE_IN_INDEX_HITS_SQL, pattern, int64_t{50}, *expr);
        EXPECT_EQ(indexed, scan) << q << " via " << *expr;
    }
    // Proves that no query was skipped above; otherwise the comparison could pass without
    // comparing anything.
    EXPECT_EQ(used_index, static_cast<int>(std::size(queries)));
    // search_library takes the index's way for such a query, and the scan for a single word.
    StatementLog log(c());
    // Only "a deep-wavelet net" has the hyphen between the two words; the other notes have a space
    // or nothing there.
    EXPECT_EQ(ids(search_library(c(), "eep-wav", 10)), V{"arxiv:b"});
    EXPECT_EQ(log.placeholders_of("MATCH ?3").size(), 1u);
    search_library(c(), "wavel", 10);
    // Still 1: the single word has no index expression, so its search did not add such a
    // statement.
    EXPECT_EQ(log.placeholders_of("MATCH ?3").size(), 1u);
}

TEST_F(SearchTest, TopsUpFromNotesOnlyUpToTheLimit) {
    std::vector<int64_t> fks;
    for (int i = 0; i < 2; ++i) fks.push_back(add("arxiv:ft" + std::to_string(i), "t", "kernel"));
    for (int i = 0; i < 6; ++i) {
        fks.push_back(add("arxiv:n" + std::to_string(i), "t"));
        note(fks.back(), "kernels", "", "2024-01-0" + std::to_string(i + 1) + " 00:00:00");
    }
    // This is the newest edit of all, so the paper leads when notes alone answer.
    note(fks[0], "kernels everywhere", "", "2024-02-01 00:00:00");  // already listed through its text
    const auto rows = search_library(c(), "kern", 5);
    // The full-text prefix "kern" matches nothing, so notes alone answer, newest edit first.
    EXPECT_EQ(ids(rows), (V{"arxiv:ft0", "arxiv:n5", "arxiv:n4", "arxiv:n3", "arxiv:n2"}));
    const auto mixed = search_library(c(), "kernel", 5);
    ASSERT_EQ(mixed.size(), 5u);
    const auto mixed_ids = ids(mixed);
    // Compared as a set because the two papers have the same text, and their order is not the
    // point here.
    EXPECT_EQ(std::set<std::string>(mixed_ids.begin(), mixed_ids.begin() + 2),
              (std::set<std::string>{"arxiv:ft0", "arxiv:ft1"}));
    // Two of five places are taken by full-text hits, and the other three go to the newest notes.
    // The note on "arxiv:ft0" is newer still but adds no second entry.
    EXPECT_EQ(V(mixed_ids.begin() + 2, mixed_ids.end()), (V{"arxiv:n5", "arxiv:n4", "arxiv:n3"}));

    // Started only now, so the log holds nothing from the two searches above.
    StatementLog log(c());
    EXPECT_EQ(search_library(c(), "kernel", 2).size(), 2u);
    EXPECT_TRUE(log.placeholders_of("FROM NOTE n JOIN PAPER_ROOTS").empty());  // no note consulted
}

TEST_F(SearchTest, RowsForRootKeys) {
    const int64_t old = add("arxiv:old", "t", {}, "2001-01-01");
    const int64_t none = add("arxiv:none", "t", {}, "2001-01-01");
    // Also aims at the last paper inserted, so it has to run before the next add().
    c().execute("UPDATE PAPER_META SET PUBLISHED = NULL WHERE PAPER_ID = (SELECT MAX(PAPER_ID) FROM PAPER)");
    const int64_t recent = add("arxiv:recent", "t", {}, "2020-01-01");
    const int64_t twin = add("arxiv:twin", "t", {}, "2020-01-01");
    const int64_t gone = add("arxiv:gone", "t");
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:gone'");
    // The filler key belongs to no paper. With 900 keys to a statement, the real ones fall into
    // different chunks: 0, 1 and 5 in the first, 950 and 1500 in the second, 1999 in the third.
    std::vector<int64_t> keys(2000, 999999);
    keys[0] = old;
    keys[1] = none;
    keys[950] = recent;
    keys[1999] = twin;
    keys[5] = gone;
    keys[1500] = old;  // in another chunk: listed twice
    StatementLog log(c());
    const auto rows = query_paper_rows_in(c(), keys);
    EXPECT_EQ(log.placeholders_of("FROM latest_papers WHERE source_fk IN"), (std::vector<size_t>{900, 900, 200}));
    // The order holds across chunks: newest date first, the later-added paper first on equal
    // dates, undated ones last. The trashed paper is missing although its key was asked for.
    EXPECT_EQ(ids(rows), (V{"arxiv:twin", "arxiv:recent", "arxiv:old", "arxiv:old", "arxiv:none"}));
    EXPECT_TRUE(query_paper_rows_in(c(), {}).empty());

    c().exec("UPDATE PAPER SET HAS_PDF = 1 WHERE SOURCE_ID IN ('arxiv:old', 'arxiv:gone')");
    EXPECT_EQ(ids(list_papers_with_pdf(c())), V{"arxiv:old"});
}

}  // namespace
}  // namespace norvex::core
