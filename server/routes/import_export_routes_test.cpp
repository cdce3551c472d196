/*
 * Drives the import and export routes through the API fixture and compares answers, error texts
 * and the files left on disk. Uploads travel as base64 inside JSON, while exports are written to a
 * path the caller names, so the tests read that file back afterwards. Refusal tests also check
 * that nothing was stored or overwritten. The last two tests call the temporary archive helpers
 * directly, covering cleanup by process id and file permissions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/codec/base64.hpp"
#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "server/handlers/import_export.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace {

using norvex::server::ApiRequest;
using norvex::server::Json;
using norvex::server::RequestOrigin;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

// The length comes from the view, not from a terminating zero, so archive bytes with zeros inside
// are encoded whole.
std::string b64(std::string_view text) {
    return norvex::base::codec::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class ImportExportRoutesTest : public ApiTest {
protected:
    int64_t project(const std::string& name) {
        return ok("/api/projects", "POST", Json{{"name", name}})["project"]["id"].get<int64_t>();
    }
    Json import(std::string_view bib, std::optional<int64_t> project_id = std::nullopt) {
        Json body{{"file_b64", b64(bib)}};
        if (project_id) body["project_id"] = *project_id;
        return ok("/api/papers/import/bibtex", "POST", body);
    }
    // The destination is put into the query unescaped, so it must not hold characters with a
    // meaning there, such as & or #.
    std::string export_path(int64_t id, const std::string& format, const std::filesystem::path& dest) {
        return "/api/projects/" + std::to_string(id) + "/export/" + format + "?dest_path=" + dest.string();
    }
    // Exports go where the user keeps documents, never into the data folder.
    const std::filesystem::path& out() const { return out_.path(); }
    norvex::testing::TempDir out_;
};

TEST_F(ImportExportRoutesTest, BibtexImportStoresLinksAndReportsIdsOnce) {
    const int64_t p = project("Reading");
    // Entries a and b share a DOI, so they come down to one stored id, doi:10.1/x, while c has no
    // DOI and is stored under its key as local:c. Three entries therefore give a saved_count of 2.
    const Json r = import(
        "@article{a, title = {First}, doi = {10.1/x}, year = 2020}\n"
        "@article{b, title = {Same DOI}, doi = {10.1/x}}\n"
        "@misc{c, title = {Local \xff one}}\n",
        p);
    EXPECT_EQ(r, Json::parse(R"({"saved_count":2,"source_ids":["doi:10.1/x","local:c"]})"));
    const Json papers = ok("/api/projects/" + std::to_string(p));
    EXPECT_EQ(papers["paper_count"], 2) << papers.dump();
    // Invalid UTF-8 in the file arrives as U+FFFD.
    EXPECT_EQ(ok("/api/papers/local:c")["title"], "Local \xef\xbf\xbd one");
    EXPECT_EQ(import("% nothing here\n"), Json::parse(R"({"saved_count":0,"source_ids":[]})"));
}

TEST_F(ImportExportRoutesTest, BibtexImportRefusals) {
    // Only the first 19 characters are compared, the status and the fixed words, so the detail
    // after the colon may change.
    EXPECT_EQ(refused("/api/papers/import/bibtex", "POST", Json{{"file_b64", "@@@"}}).substr(0, 19),
              "400 Invalid base64:");
    // The numbers are offsets into the decoded file, with the end exclusive. The first entry fills
    // 0 to 7 and the line break is 8, so the second runs from 9 up to 17.
    EXPECT_EQ(refused("/api/papers/import/bibtex", "POST", Json{{"file_b64", b64("@misc{a}\n@misc{a}")}}),
              "400 BibTeX parse error: duplicate key a: 9-17");
    // The text is 22 bytes long, 10 with the first line break and 12 after it, so an unclosed
    // brace is reported at the end of input, 22-22.
    EXPECT_EQ(refused("/api/papers/import/bibtex", "POST", Json{{"file_b64", b64("@misc{ok}\n@misc{x, t={")}}),
              "400 BibTeX parse error: unexpected end of file: 22-22");
    EXPECT_EQ(refused("/api/papers/import/bibtex", "POST", Json{{"file_b64", b64("@misc{a}")}, {"project_id", 99}}),
              "404 Project 99 not found");
    // A file of a few hundred bytes whose abbreviations double would store a field of gigabytes:
    // refused by name, before anything is stored.
    std::string doubling = "@misc{ok}\n@string{s0 = \"xxxxxxxx\"}\n";
    // Each abbreviation joins the previous one to itself, so s1 is 16 bytes, s17 is 1048576,
    // exactly the limit, and s30 would be 8 times 2 to the 30th, about 8.6 billion bytes.
    for (int k = 1; k <= 30; ++k) doubling += "@string{s" + std::to_string(k) + " = s" + std::to_string(k - 1) +
                                             " # s" + std::to_string(k - 1) + "}\n";
    doubling += "@article{big, title = s30}\n";
    const std::string amplified = refused("/api/papers/import/bibtex", "POST", Json{{"file_b64", b64(doubling)}});
    EXPECT_TRUE(amplified.starts_with("400 BibTeX parse error: field value larger than 1048576 bytes: ")) << amplified;
    // Nothing of a refused file was stored.
    EXPECT_EQ(refused("/api/papers/local:ok"), "404 Paper local:ok not found");
}

TEST_F(ImportExportRoutesTest, TextExportsWriteTheProjectsActivePapers) {
    add("2401.00001", "Newer", day(2024, 1, 2));
    add("2301.00001", "Older", day(2023, 1, 2));
    const int64_t p = project("Export me");
    ok("/api/projects/" + std::to_string(p) + "/papers/bulk", "POST",
       Json{{"source_ids", {"2301.00001", "2401.00001"}}});
    const auto dest = out() / "out.txt";
    EXPECT_EQ(ok(export_path(p, "bibtex", dest)), Json::parse(R"({"ok":true})"));
    const std::string bib = norvex::testing::read_file(dest);
    // The paper from 2024 comes before the one from 2023, although the bulk request named the
    // older one first. The dot in the id becomes an underscore in the citation key.
    EXPECT_LT(bib.find("@article{2401_00001,"), bib.find("@article{2301_00001,")) << bib;

    ok(export_path(p, "zotero", dest));  // replaces the earlier file
    EXPECT_EQ(norvex::base::parse_json(norvex::testing::read_file(dest)).size(), 2u);
    ok(export_path(p, "obsidian", dest));
    EXPECT_EQ(norvex::testing::read_file(dest).substr(0, 14), "---\npapers: 2\n");

    // A project in the trash still exports; an empty one writes the empty form.
    const int64_t empty = project("Empty");
    ok("/api/projects/" + std::to_string(empty), "DELETE");
    ok(export_path(empty, "zotero", dest));
    EXPECT_EQ(norvex::testing::read_file(dest), "[]");
}

TEST_F(ImportExportRoutesTest, TextExportRefusals) {
    const int64_t p = project("P");
    const auto dest = out() / "keep.bib";
    // Existing content makes it visible in the later reads if a refused export still truncated or
    // replaced the file.
    norvex::base::write_file_atomic(dest, "earlier");
    EXPECT_EQ(refused("/api/projects/" + std::to_string(p) + "/export/bibtex"),
              "400 dest_path is required for in-process export");
    EXPECT_EQ(refused("/api/projects/" + std::to_string(p) + "/export/bibtex?dest_path="),
              "400 dest_path is required for in-process export");
    EXPECT_EQ(refused(export_path(77, "bibtex", dest)), "404 Project 77 not found");
    EXPECT_EQ(refused("/api/projects/x1/export/bibtex?dest_path=/tmp/x"), "422 Invalid path parameter: \"x1\"");
    EXPECT_EQ(refused(export_path(p, "BibTeX", dest)), "404 route not found");
    EXPECT_EQ(refused(export_path(p, "bibtex", out() / "missing" / "x.bib")),
              "400 destination folder " + (out() / "missing").string() + " cannot be used: No such file or directory");
    EXPECT_EQ(norvex::testing::read_file(dest), "earlier");

    // A peer using this library over the remote link may not write files here.
    const auto r = norvex::server::route_request(
        state_, ApiRequest{"GET", export_path(p, "bibtex", dest), std::nullopt, RequestOrigin::Remote});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(norvex::testing::read_file(dest), "earlier");
}

TEST_F(ImportExportRoutesTest, ArchiveExportPreviewAndCommit) {
    add("2401.00001", "Newer", day(2024, 1, 2));
    const int64_t p = project("Carry me");
    ok("/api/projects/" + std::to_string(p) + "/papers/bulk", "POST", Json{{"source_ids", {"2401.00001"}}});
    // The name asks for .zip, but the archive is read back from carry.nvproj: the route replaces
    // the extension.
    const auto dest = out() / "carry.zip";
    EXPECT_EQ(ok("/api/projects/" + std::to_string(p) + "/export", "POST", Json{{"dest_path", dest.string()}}),
              Json::parse(R"({"ok":true})"));
    const std::string archive = norvex::testing::read_file(out() / "carry.nvproj");

    EXPECT_EQ(ok("/api/projects/import/preview", "POST", Json{{"file_b64", b64(archive)}}),
              Json::parse(R"({"project_name":"Carry me","description":"","paper_count":1,"note_count":0,)"
                          R"("has_pdfs":false,"format_version":1})"));
    // With on_conflict left out, a second project is created beside the existing one of the same
    // name, hence the different id.
    const Json made = ok("/api/projects/import/commit", "POST", Json{{"file_b64", b64(archive)}});
    ASSERT_TRUE(made["project_id"].is_number_integer()) << made.dump();
    EXPECT_NE(made["project_id"], p);
    EXPECT_EQ(ok("/api/projects/" + made["project_id"].dump())["paper_count"], 1);
    ok("/api/projects/import/commit", "POST", Json{{"file_b64", b64(archive)}, {"on_conflict", "overwrite"}});
}

TEST_F(ImportExportRoutesTest, ArchiveRouteRefusals) {
    const int64_t p = project("P");
    const std::string path = "/api/projects/" + std::to_string(p) + "/export";
    EXPECT_EQ(refused(path, "POST", Json::object()), "400 dest_path is required for in-process export");
    EXPECT_EQ(refused(path, "POST", Json{{"dest_path", ""}}), "400 dest_path is required for in-process export");
    EXPECT_EQ(refused("/api/projects/41/export", "POST", Json{{"dest_path", (out() / "x").string()}}),
              "404 Project 41 not found");
    const auto r = norvex::server::route_request(
        state_, ApiRequest{"POST", path, Json{{"dest_path", (out() / "remote").string()}}, RequestOrigin::Remote});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 403);
    EXPECT_FALSE(std::filesystem::exists(out() / "remote.nvproj"));

    // Both fields are wrong here and the on_conflict error wins, so that option is checked before
    // the file is decoded. The value is also matched with case.
    EXPECT_EQ(refused("/api/projects/import/commit", "POST", Json{{"file_b64", "@@@"}, {"on_conflict", "Merge"}}),
              "422 on_conflict must be 'merge' or 'overwrite'");
    const std::string text = b64("not a zip");
    EXPECT_EQ(refused("/api/projects/import/preview", "POST", Json{{"file_b64", text}}), "400 Not a zip archive");
    EXPECT_EQ(refused("/api/projects/import/commit", "POST", Json{{"file_b64", text}}), "400 Not a zip archive");
    // The uploaded copies never outlive the request.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        // With a start position of 0, rfind can match only at the front of the name, so npos means
        // the name lacks this prefix. The process id in it keeps uploads of other running
        // processes from failing the test.
        EXPECT_EQ(e.path().filename().string().rfind("norvex_import_" + std::to_string(::getpid()) + "_", 0),
                  std::string::npos)
            << e.path();
    }
}

// What a killed import leaves is removed at the next start; what a running one holds, other
// names and links are not.
TEST_F(ImportExportRoutesTest, AbandonedUploadsAreRemovedAtTheNextStart) {
    norvex::testing::TempDir tmp;
    // A process that has ended: a child reaped before its id is used.
    const pid_t gone = ::fork();
    // _exit ends the child at once, without running exit handlers or static destructors copied
    // from the parent.
    if (gone == 0) ::_exit(0);
    // After a failed fork gone is -1 and names no ended process. The waitpid that follows matters
    // too: until it is reaped, a finished child still holds its process id and would look alive.
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const pid_t parent = ::getppid();  // runs for as long as this test does
    auto touch = [&](const std::string& name) {
        std::ofstream(tmp.path() / name) << "PK";
        return tmp.path() / name;
    };
    const auto dead = touch(fmt::format("norvex_import_{}_1700000000000000000_0.nvproj", gone));
    // A file under this process's own id counts as abandoned as well: at startup it can only come
    // from an earlier process that had the same id.
    const auto mine = touch(fmt::format("norvex_import_{}_1_3.nvproj", ::getpid()));
    const auto live = touch(fmt::format("norvex_import_{}_1_0.nvproj", parent));
    // One number is missing from the name, so it does not fit the pattern and stays although its
    // process is gone.
    const auto other = touch(fmt::format("norvex_import_{}_1.nvproj", gone));
    const auto unrelated = touch("notes.txt");
    const auto victim = touch("victim");
    // The link's name fits and its process is gone, so only being a symbolic link keeps it.
    // Neither the link nor its target may be removed.
    const auto link = tmp.path() / fmt::format("norvex_import_{}_2_0.nvproj", gone);
    std::filesystem::create_symlink(victim, link);

    EXPECT_EQ(norvex::server::remove_abandoned_temp_archives(tmp.path()), 2u);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_FALSE(std::filesystem::exists(mine));
    for (const auto& kept : {live, other, unrelated, victim}) EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The upload waits in the shared temporary folder: only its owner may read it, whatever the
// umask.
TEST_F(ImportExportRoutesTest, UploadedArchivesAreTheOwnersAlone) {
    // With a umask of 0 no permission bits are taken away, so 0600 can come only from the function
    // itself. The old mask is put back before the checks, as a failed ASSERT returns early and the
    // mask belongs to the whole process.
    const mode_t mask = ::umask(0);
    const auto path = norvex::server::write_unique_temp_archive("PK\x03\x04 archive bytes");
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove(path);
}

}  // namespace
