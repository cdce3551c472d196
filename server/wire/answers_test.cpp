/*
 * Pins the JSON text of the answer records and the conversion of a stored project into its answer.
 * Small factories make filled and nearly empty inputs; the first test puts them through the
 * builders and compares the compact text with literals, so a moved key, a null in place of a
 * missing key or a changed number form shows up as a difference. The other tests cover what a text
 * table cannot: the exceptions for a broken path and for a project without key, and how color and
 * paper count are derived. The tests share no state, since the factories return fresh values.
 */
#include "server/wire/answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/error/route_error.hpp"
#include "core/error/service_error.hpp"

namespace {

using namespace norvex::server::wire;
using namespace std::chrono;
using norvex::base::to_compact;
using norvex::core::AuthorRow;
using norvex::core::PaperRow;
using norvex::core::RouteError;

// A paper with its optional values filled in, the counterpart of bare_paper. The values differ
// from field to field where the types allow it, so two swapped keys change the text.
PaperRow full_paper() {
    PaperRow p;
    p.paper_id = 11;
    p.source_id = "arxiv:2401.00001";
    p.version = 2;
    p.title = "Graphs";
    p.summary = "Abstract";
    // A date without time of day; the expected text is "2024-01-15", unlike the timestamps of a
    // project, which carry a time.
    p.published = sys_days{year{2024} / 1 / 15};
    p.updated = sys_days{year{2024} / 2 / 1};
    p.url = "https://arxiv.org/pdf/2401.00001v2";
    p.doi = "10.1/x";
    p.category = "cs.LG";
    p.categories = {"cs.LG", "stat.ML"};
    p.journal_ref = "J. 1";
    p.comment = "10 pages";
    p.authors = {"Ada Lovelace", "Alan Turing"};
    p.tags = {"ml"};
    p.has_pdf = true;
    p.pdf_path = "/d/pdfs/arxiv_2401.00001v2.pdf";
    p.source = "arxiv";
    // Must not reach the page. The expected text has no "full_text" key, so writing this field
    // would break the comparison.
    p.full_text = "never written";
    p.downloaded_source = true;
    p.source_fk = 4;
    return p;
}

// Sets only an id, a source id, a version and a title. What is left at its default shows how unset
// values are written: null for the optional ones, [] for the lists, false for the flags and 0 for
// source_fk.
PaperRow bare_paper() {
    PaperRow p;
    p.paper_id = 1;
    p.source_id = "local:00ff";
    p.version = 1;
    p.title = "T";
    return p;
}

// With full set to false only the id is filled, and the four other author keys are expected as
// null.
AuthorRow author(int64_t id, bool full) {
    AuthorRow a;
    a.author_id = id;
    if (full) {
        a.orcid = "0000-0002-1825-0097";
        a.full_name = "Ada Lovelace";
        a.first_name = "Ada";
        a.last_name = "Lovelace";
    }
    return a;
}

// Metadata of a source with several values left unset, which are expected as null. The version is
// not set here either and is expected as the default 1.
norvex::core::SourcePaper source_paper(bool with_orcids) {
    norvex::core::SourcePaper s;
    s.source_id = "doi:10.1/x";
    s.title = "T";
    s.authors = {"A", "B"};
    s.published = sys_days{year{2023} / 12 / 31};
    s.summary = "S";
    s.source = "crossref";
    // Two entries for the two authors, the second without an iD. It is expected as
    // ["0000-0001",null], while a list that was not set at all is expected as null, so the two
    // cases stay distinct.
    if (with_orcids) s.author_orcids = std::vector<std::optional<std::string>>{"0000-0001", std::nullopt};
    return s;
}

// One row of the table: a label for the failure message, the finished Json and its exact text.
// Since built holds a value and not a function, the builders run while the table is being filled.
struct Golden {
    std::string what;
    norvex::base::Json built;
    std::string expected;
};

// The answers are the page's contract: key order, null versus left out, and number kinds are
// compared as the exact compact text.
TEST(AnswersTest, RecordsMatchTheirGoldenTextByteForByte) {
    // Kept apart from the table because larger answers embed it. Adjacent raw literals join
    // without a separator, so the comma between two keys has to stand inside one of them.
    const std::string full_paper_json =
        R"({"paper_id":11,"source_id":"arxiv:2401.00001","version":2,"title":"Graphs","summary":"Abstract",)"
        R"("published":"2024-01-15","updated":"2024-02-01","url":"https://arxiv.org/pdf/2401.00001v2",)"
        R"("doi":"10.1/x","category":"cs.LG","categories":["cs.LG","stat.ML"],"journal_ref":"J. 1",)"
        R"("comment":"10 pages","authors":["Ada Lovelace","Alan Turing"],"tags":["ml"],"has_pdf":true,)"
        R"("pdf_path":"/d/pdfs/arxiv_2401.00001v2.pdf","source":"arxiv","downloaded_source":true,"source_fk":4})";
    // The same keys in the same order as for the full paper; a missing value does not remove its
    // key.
    const std::string bare_paper_json =
        R"({"paper_id":1,"source_id":"local:00ff","version":1,"title":"T","summary":null,"published":null,)"
        R"("updated":null,"url":null,"doi":null,"category":null,"categories":[],"journal_ref":null,)"
        R"("comment":null,"authors":[],"tags":[],"has_pdf":false,"pdf_path":null,"source":null,)"
        R"("downloaded_source":false,"source_fk":0})";

    // The description stays empty and is expected as "", not null, because it is a plain string.
    // The unset share_id is expected as null.
    ProjectItem project;
    project.id = 3;
    project.name = "Reading";
    project.color_hex = "#00ff00";
    project.project_tags = {"x"};
    project.source_ids = {"arxiv:1"};
    project.paper_count = 1;
    // Archived while archived_at stays unset: the expected text has "archived" next to a null
    // time, as the builder writes the two fields without comparing them.
    project.status = norvex::core::ProjectStatus::Archived;
    project.created_at = sys_days{year{2024} / 5 / 1} + hours{8} + minutes{30};
    // A quarter second later than created_at, to cover both time forms: whole seconds print as
    // "08:30:00", and 250 milliseconds add the fraction ".250".
    project.updated_at = project.created_at + milliseconds{250};
    const std::string project_json =
        R"({"id":3,"name":"Reading","description":"","color_hex":"#00ff00","project_tags":["x"],)"
        R"("source_ids":["arxiv:1"],"paper_count":1,"status":"archived","created_at":"2024-05-01T08:30:00",)"
        R"("updated_at":"2024-05-01T08:30:00.250","archived_at":null,"share_id":null})";

    // Goes through the real conversion instead of filling the item by hand. The expected text
    // shows its effect: source_id loses the "arxiv:" prefix, entry_id keeps it, and the unset link
    // and category become empty strings. The lambda is called on the spot, only to fill the paper
    // inside one expression.
    SearchResult hit = norvex::core::to_arxiv_search_item([] {
        norvex::core::SourcePaper s;
        s.source_id = "arxiv:2401.00001";
        s.version = 1;
        s.title = "T";
        s.summary = "S";
        s.authors = {"A"};
        s.published = sys_days{year{2024} / 1 / 2};
        return s;
    }());

    // The records are filled by position, so this table depends on the member order in the header:
    // a new or moved member shifts the values behind it. Counts such as 1, 2, 3, 4 differ within a
    // record so that a swap shows in the text. Optional keys appear both set and unset, as in the
    // two full text rows, where "chars" and "reason" take turns. An exception from a builder ends
    // the test here, before the first comparison.
    const std::vector<Golden> cases = {
        {"paper page", papers_page_json({full_paper(), bare_paper()}),
         R"({"papers":[)" + full_paper_json + "," + bare_paper_json + "]}"},
        {"empty paper page", papers_page_json({}), R"({"papers":[]})"},
        {"stats", StatsAnswer{3, 2, 1, 0, {bare_paper()}}.to_json(),
         R"({"paper_count":3,"tag_count":2,"category_count":1,"pdf_count":0,"recent_papers":[)" + bare_paper_json +
             "]}"},
        {"empty stats", StatsAnswer{}.to_json(),
         R"({"paper_count":0,"tag_count":0,"category_count":0,"pdf_count":0,"recent_papers":[]})"},
        {"categories", CategoriesAnswer{{"cs.AI", "cs.LG"}}.to_json(), R"({"categories":["cs.AI","cs.LG"]})"},
        {"projects", projects_json({project}), R"({"projects":[)" + project_json + "]}"},
        {"tag page", TagPageAnswer{"ml", {}, {project}}.to_json(),
         R"({"label":"ml","papers":[],"projects":[)" + project_json + "]}"},
        {"paper tags", paper_tags_json("arxiv:1", {"a", "b"}), R"({"source_id":"arxiv:1","tags":["a","b"]})"},
        {"project paper", project_add_result_json({7, "2401.00001", 12}),
         R"({"ok":true,"project_id":7,"paper_id":"2401.00001","paper_count":12})"},
        {"authors", AuthorsAnswer{{{author(1, true), 2}, {author(2, false), 0}}}.to_json(),
         R"({"authors":[{"author_id":1,"orcid":"0000-0002-1825-0097","full_name":"Ada Lovelace","first_name":"Ada",)"
         R"("last_name":"Lovelace","paper_count":2},{"author_id":2,"orcid":null,"full_name":null,"first_name":null,)"
         R"("last_name":null,"paper_count":0}]})"},
        {"author detail", AuthorDetailAnswer{author(2, false), 1, {{5, "arxiv:1", 4, 2, std::nullopt}}}.to_json(),
         R"({"author_id":2,"orcid":null,"full_name":null,"first_name":null,"last_name":null,"paper_count":1,)"
         R"("papers":[{"paper_id":5,"source_id":"arxiv:1","source_fk":4,"version":2,"title":null}]})"},
        {"author merge", AuthorMergeAnswer{author(2, false), 0, {}, {8, 9}}.to_json(),
         R"({"author_id":2,"orcid":null,"full_name":null,"first_name":null,"last_name":null,"paper_count":0,)"
         R"("papers":[],"merged_ids":[8,9]})"},
        {"merge candidates", MergeCandidatesAnswer{{author(2, false)}, {}}.to_json(),
         R"({"candidates":[{"author_id":2,"orcid":null,"full_name":null,"first_name":null,"last_name":null}],)"
         R"("name_candidates":[]})"},
        {"full text indexed", full_text_result_json({"arxiv:1", 2, true, 1234, std::nullopt}),
         R"({"source_id":"arxiv:1","version":2,"indexed":true,"chars":1234})"},
        {"full text not indexed",
         full_text_result_json({"arxiv:1", 2, false, std::nullopt, "source already indexed; pass force=true to re-fetch"}),
         R"({"source_id":"arxiv:1","version":2,"indexed":false,"reason":"source already indexed; pass force=true to re-fetch"})"},
        {"full text diff", FullTextDiffAnswer{1, 2, {{3, 0, "x"}, {9, 4, ""}}}.to_json(),
         R"({"from_version":1,"to_version":2,"hunks":[{"pos":3,"delete_len":0,"insert":"x"},{"pos":9,"delete_len":4,"insert":""}]})"},
        {"new versions", NewVersionsAnswer{{{4, "arxiv:1", "T", 3}}}.to_json(),
         R"({"new_versions":[{"source_fk":4,"source_id":"arxiv:1","title":"T","version":3}]})"},
        {"version check", VersionCheckAnswer{5, {}}.to_json(), R"({"checked":5,"new_versions":[]})"},
        {"doi resolve without orcids", DoiResolveAnswer{source_paper(false)}.to_json(),
         R"({"metadata":{"source_id":"doi:10.1/x","version":1,"title":"T","authors":["A","B"],"published":"2023-12-31",)"
         R"("updated":null,"summary":"S","category":null,"categories":null,"doi":null,"journal_ref":null,)"
         R"("comment":null,"url":null,"tags":null,"source":"crossref","author_orcids":null}})"},
        {"doi save with orcids", DoiSaveAnswer{source_paper(true)}.to_json(),
         R"({"metadata":{"source_id":"doi:10.1/x","version":1,"title":"T","authors":["A","B"],"published":"2023-12-31",)"
         R"("updated":null,"summary":"S","category":null,"categories":null,"doi":null,"journal_ref":null,)"
         R"("comment":null,"url":null,"tags":null,"source":"crossref","author_orcids":["0000-0001",null]},"saved":true})"},
        {"source save", SourceSaveAnswer{"openalex:W1"}.to_json(), R"({"saved":true,"source_id":"openalex:W1"})"},
        {"arxiv fetch", ArxivFetchAnswer{hit, false, "arxiv:2401.00001"}.to_json(),
         R"({"paper":{"source_id":"2401.00001","version":1,"title":"T","summary":"S","authors":["A"],)"
         R"("published":"2024-01-02","paper_url":"","primary_category":"","entry_id":"arxiv:2401.00001"},)"
         R"("saved":false,"source_id":"arxiv:2401.00001"})"},
        {"source search", SourceSearchAnswer{{}, {"2401.00001"}}.to_json(),
         R"({"results":[],"saved_source_ids":["2401.00001"]})"},
        {"crossref search", CrossrefSearchAnswer{}.to_json(), R"({"results":[]})"},
        {"no search state", SearchStateAnswer{}.to_json(), R"({"state":null})"},
        {"search state", SearchStateAnswer{norvex::base::parse_json(R"({"b":1,"a":[]})")}.to_json(),
         R"({"state":{"b":1,"a":[]}})"},
        {"feed", FeedAnswer{"arXiv cs.LG", {norvex::base::parse_json(R"({"z":1,"a":2})")}, {"2401.00001"}}.to_json(),
         R"({"title":"arXiv cs.LG","entries":[{"z":1,"a":2}],"saved_arxiv_ids":["2401.00001"]})"},
        {"orcid backfill", OrcidBackfillAnswer{3, {{7, "Ada", "10.1/x"}}, 1}.to_json(),
         R"({"checked":3,"updated":[{"author_id":7,"full_name":"Ada","doi":"10.1/x"}],"errored":1})"},
        {"import pdf", ImportPdfAnswer{"local:ab", "T"}.to_json(), R"({"source_id":"local:ab","title":"T"})"},
        {"recognized", RecognizeAnswer{"doi", "10.1/x"}.to_json(), R"({"kind":"doi","value":"10.1/x"})"},
        {"unrecognized", RecognizeAnswer{"unrecognized", std::nullopt}.to_json(), R"({"kind":"unrecognized"})"},
        {"restore", restore_result_json({1, 2, 3, 4}),
         R"({"ok":true,"removed_papers":1,"removed_notes":2,"removed_annotations":3,"removed_tags":4})"},
        {"history diff",
         HistoryDiffAnswer{{{"arxiv:1", "T", 4}}, {{"arxiv:2", "U", std::nullopt}}, {"ml"}, {},
                           {{"u1", "N", std::nullopt, "body", 9, std::nullopt}}, {}, {}, {}, {},
                           {{"u2", "arxiv:1", "old", "new", std::nullopt, 4}}, {{"name", "a", "b"}},
                           {{"arxiv:3", "New", 5, "title", "Old", "New"}}}
             .to_json(),
         R"({"papers_added":[{"source_id":"arxiv:1","title":"T","source_fk":4}],)"
         R"("papers_removed":[{"source_id":"arxiv:2","title":"U","source_fk":null}],"tags_added":["ml"],)"
         R"("tags_removed":[],"notes_added":[{"uuid":"u1","title":"N","from":null,"to":"body","note_id":9,)"
         R"("paper_sfk":null}],"notes_removed":[],"notes_changed":[],"annotations_added":[],)"
         R"("annotations_removed":[],"annotations_changed":[{"uuid":"u2","title":"arxiv:1","from":"old",)"
         R"("to":"new","note_id":null,"paper_sfk":4}],"meta":[{"field":"name","from":"a","to":"b"}],)"
         R"("papers_changed":[{"source_id":"arxiv:3","title":"New","source_fk":5,"field":"title","from":"Old",)"
         R"("to":"New"}]})"},
        {"pdf list", PdfListAnswer{{{"arxiv:1", 4, "T", 2, 1048576}}}.to_json(),
         R"({"pdfs":[{"source_id":"arxiv:1","source_fk":4,"title":"T","version":2,"size_bytes":1048576}]})"},
        {"pdf path", PdfPathAnswer{"arxiv:1", 2, "/d/pdfs/a.pdf"}.to_json(),
         R"({"source_id":"arxiv:1","version":2,"path":"/d/pdfs/a.pdf"})"},
        {"backups", backup_items_json({{"papers-pre-0.6.0.db", "/d/backups/papers-pre-0.6.0.db", 4096, "2024-05-01T08:30:00"}}),
         R"([{"name":"papers-pre-0.6.0.db","path":"/d/backups/papers-pre-0.6.0.db","bytes":4096,"modified_at":"2024-05-01T08:30:00"}])"},
        {"backup", BackupAnswer{"/tmp/b.db", 8192}.to_json(), R"({"path":"/tmp/b.db","bytes":8192})"},
        {"database import", DatabaseImportAnswer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}.to_json(),
         R"({"roots":1,"papers":2,"paper_meta":3,"authors":4,"tags":5,"projects":6,"paper_links":7,)"
         R"("project_links":8,"notes":9,"annotations":10,"pdf_refs_cleared":11})"},
    };
    // EXPECT and not ASSERT, so one wrong answer does not hide the rows after it; the label tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(to_compact(c.built), c.expected) << c.what;
}

// Covers the three answers that carry a path, each of which must throw instead of returning a
// partial result.
TEST(AnswersTest, APathThatIsNotUtf8FailsTheWholeAnswer) {
    // The byte 0xff cannot occur in UTF-8. The dot ends the hex escape; a hex digit right after it
    // would be read as part of the number.
    const std::filesystem::path bad("/d/pdfs/\xff.pdf");
    // The plus turns each lambda into a plain function pointer. Without it the three lambdas would
    // have three different types, and the braced list could not be deduced.
    for (auto build : {+[](const std::filesystem::path& p) { return PdfPathAnswer{"arxiv:1", 1, p}.to_json(); },
                       +[](const std::filesystem::path& p) { return BackupAnswer{p, 1}.to_json(); },
                       +[](const std::filesystem::path& p) {
                           // The first item has a good path, so this also shows that one bad item
                           // is enough to fail the list.
                           return backup_items_json({{"ok", "/fine", 1, ""}, {"bad", p, 1, ""}});
                       }}) {
        try {
            build(bad);
            // Reached only if nothing was thrown. It records a failure without leaving the loop,
            // so the remaining builders still run. An exception of another type is not caught
            // below and fails the test by itself.
            ADD_FAILURE() << "built an answer with a broken path";
        } catch (const RouteError& e) {
            EXPECT_EQ(e.status, 500);
            EXPECT_EQ(e.detail, "path contains invalid UTF-8 characters");
        }
    }
}

// Changes one project step by step and converts it again after each change, from a complete row to
// one without key.
TEST(ProjectAnswers, BuiltFromTheProjectAndItsPapers) {
    using norvex::core::ProjectStatus;
    norvex::core::ProjectPapers p;
    // A reference into p, so the later changes to row are seen by the next to_project_answer(p).
    auto& row = p.project;
    row.project_fk = 5;
    row.name = "P";
    // 255 is 0xff, which has to be padded to the six digits "0000ff".
    row.color = 255;
    row.status = ProjectStatus::Archived;
    // Three keys here against two source ids below, on purpose unequal: the expected count of 2
    // shows that it is taken from source_ids.
    row.source_fks = {1, 2, 3};
    row.tags = {"x"};
    // Midnight at the start of the day, expected as a full timestamp with "T00:00:00" and without
    // a fraction.
    row.archived_at = norvex::base::Timestamp{sys_days{year{2024} / 3 / 1}};
    p.source_ids = {"arxiv:1", "doi:3"};
    auto a = to_project_answer(p);
    EXPECT_EQ(a.color_hex, "#0000ff");
    EXPECT_EQ(a.source_ids, (std::vector<std::string>{"arxiv:1", "doi:3"}));
    EXPECT_EQ(a.project_tags, std::vector<std::string>{"x"});
    EXPECT_EQ(a.paper_count, 2);
    auto j = a.to_json();
    EXPECT_EQ(j["status"], "archived");
    EXPECT_EQ(j["archived_at"], "2024-03-01T00:00:00");
    EXPECT_EQ(j["share_id"], nullptr);
    // Shows that keys keep the order they were written in; an object sorted by key would begin
    // with "archived_at".
    EXPECT_EQ(j.begin().key(), "id");

    row.color = std::nullopt;
    EXPECT_EQ(to_project_answer(p).to_json()["color_hex"], nullptr);
    // A negative color is not rejected. The cast to 32 unsigned bits makes it 0xffffffff, and all
    // eight digits are kept.
    row.color = -1;
    EXPECT_EQ(to_project_answer(p).color_hex, "#ffffffff");
    // Comes last because from here on the conversion throws and gives no answer to look at.
    row.project_fk = std::nullopt;
    try {
        to_project_answer(p);
        // Reached only when the conversion returned; it ends the test as failed.
        FAIL();
    } catch (const norvex::core::ServiceError& e) {
        EXPECT_EQ(e.display(), "Project has no id");
    }
}

}  // namespace
