/*
 * Sends editor project and vault requests through the route table and checks both the answers and
 * what is left on disk. Each test creates its own projects in the fixture's temporary library,
 * then puts files, links or rows there directly and asks the routes about them. Many answers are
 * compared as dumped JSON, so key order and spelling are part of what is checked. A project is a
 * note with a manifest in its content plus a folder named after the note's id.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/repair.hpp"
#include "core/vault/editor_vault.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace norvex::server {
namespace {

namespace fs = std::filesystem;

class EditorRoutes : public testing::ApiTest {
protected:
    // Returns the new note's id, from which folder() and fs_path() derive the project's place on
    // disk and its URL.
    int64_t create(const std::string& body) {
        return ok("/api/editor/projects", "POST", Json::parse(body))["noteId"].get<int64_t>();
    }
    fs::path folder(int64_t id) const { return state_.vault_dir / ("note_" + std::to_string(id)); }
    std::string fs_path(int64_t id) const { return "/api/editor/vault/" + std::to_string(id) + "/fs"; }
    // Fails the test when the operation is refused; op_refused is the counterpart and gives "ok"
    // when the operation succeeds.
    Json op(int64_t id, const std::string& body) { return ok(fs_path(id), "POST", Json::parse(body)); }
    std::string op_refused(int64_t id, const std::string& body) {
        return refused(fs_path(id), "POST", Json::parse(body));
    }
    // Writes around the route, so a test can set up names and bytes the route itself might refuse.
    // The temporary stream closes at the end of its statement, so the file is complete on return.
    static void put(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
};

TEST_F(EditorRoutes, CreateStoresTheManifestTheTemplateAndCleansTheName) {
    // The raw string leaves \n to the JSON parser, so the route receives a real line break. The
    // outer spaces are dropped and the break becomes one space, giving "My Thesis".
    const Json made = ok("/api/editor/projects", "POST", Json::parse(R"({"project_name":"  My\nThesis  "})"));
    EXPECT_EQ(made.dump(), R"({"noteId":)" + std::to_string(made["noteId"].get<int64_t>()) +
                               R"(,"projectName":"My Thesis","mainFile":"main.tex"})");
    const int64_t id = made["noteId"].get<int64_t>();
    const auto note = core::get_note(db(), id);
    ASSERT_TRUE(note);
    // The manifest is the note's whole content, and it holds the cleaned name, not the one sent.
    EXPECT_EQ(note->content, "---\nnorvex-editor-vault: true\nprojectName: My Thesis\nmainFile: main.tex\n---\n");
    EXPECT_EQ(note->title, "My Thesis");
    const std::string main = base::read_file(folder(id) / "main.tex");
    // The length is pinned as a number as well, because comparing with the constant alone would
    // not notice a change to the constant.
    EXPECT_EQ(main.size(), 164u);
    EXPECT_EQ(main, core::kEditorMainTemplate);

    // A name of spaces only is accepted and becomes "Untitled", while the empty string further
    // down is refused with 422. The main file's missing parent folder is created too.
    const int64_t sub = create(R"({"project_name":"   ","main_file":"chapters/one.tex"})");
    EXPECT_TRUE(fs::is_regular_file(folder(sub) / "chapters" / "one.tex"));
    EXPECT_EQ(ok("/api/editor/projects/" + std::to_string(sub) + "/doc")["projectName"], "Untitled");

    // Counted after the two good creations; the refused ones below must not change it.
    const size_t notes = core::list_all_notes(db()).size();
    for (const char* body : {R"({"project_name":"x","main_file":"/etc/x.tex"})",
                             R"({"project_name":"x","main_file":"a/../../x.tex"})"}) {
        // Only the status is compared here, by the first three characters of "<status> <detail>".
        EXPECT_EQ(refused("/api/editor/projects", "POST", Json::parse(body)).substr(0, 3), "400") << body;
    }
    EXPECT_EQ(refused("/api/editor/projects", "POST", Json::parse(R"({"project_name":""})")),
              "422 project_name must not be empty");
    // A main file whose name the system would refuse is the caller's fault, and leaves no note.
    const Json long_main = {{"project_name", "x"}, {"main_file", std::string(296, 'm') + ".tex"}};
    // 296 letters plus ".tex" make 300 bytes, over the limit; 251 plus 4 below make exactly 255,
    // which must still work.
    EXPECT_EQ(refused("/api/editor/projects", "POST", long_main), "400 file or folder name is too long (at most 255 bytes)");
    const Json at_limit = {{"project_name", "x"}, {"main_file", std::string(251, 'm') + ".tex"}};
    const int64_t longest = ok("/api/editor/projects", "POST", at_limit)["noteId"].get<int64_t>();
    EXPECT_TRUE(fs::is_regular_file(folder(longest) / (std::string(251, 'm') + ".tex")));
    // Takes away the one note that was meant to be created, so the count shows whether a refused
    // request left one behind.
    core::delete_note(db(), longest);
    EXPECT_EQ(core::list_all_notes(db()).size(), notes);
}

TEST_F(EditorRoutes, FileOperations) {
    const int64_t id = create(R"({"project_name":"p"})");
    // Six bytes encode to eight base64 characters without padding, the "iVBORw0K" expected below.
    put(folder(id) / "fig" / "Logo.PNG", std::string("\x89PNG\r\n", 6));
    // A lone E9 byte is "é" in Latin-1 but not valid UTF-8, so this file shows how text in another
    // encoding is read.
    put(folder(id) / "NOTES.TEX", "caf\xE9");
    put(folder(id) / "readme", "plain text");
    // Neither this file nor "readme" has an extension, so their bytes decide: FF FE is not UTF-8
    // and comes back as base64, the other as text.
    put(folder(id) / "blob", std::string("\xff\xfe", 2));
    put(folder(id) / "full" / "x.txt", "x");

    struct Case {
        const char* body;
        const char* want;  // the answer, or "<status> <detail>"
    };
    // All cases run in order on the same project. The refused ones must leave nothing behind,
    // which the listing at the end of the test confirms.
    const Case cases[] = {
        {R"({"kind":"readFile","path":"fig\\Logo.PNG"})", R"({"kind":"readFile","data":"iVBORw0K","binary":true})"},
        {R"({"kind":"readFile","path":"./fig//Logo.PNG"})", R"({"kind":"readFile","data":"iVBORw0K","binary":true})"},
        // Latin-1 keeps every byte: "é" comes back, not U+FFFD.
        {R"({"kind":"readFile","path":"NOTES.TEX"})", "{\"kind\":\"readFile\",\"data\":\"caf\xC3\xA9\",\"binary\":false}"},
        {R"({"kind":"readFile","path":"readme"})", R"({"kind":"readFile","data":"plain text","binary":false})"},
        {R"({"kind":"readFile","path":"blob"})", R"({"kind":"readFile","data":"//4=","binary":true})"},
        {R"({"kind":"readFile","path":"fig"})", "404 Not found: fig"},
        {R"({"kind":"readFile","path":"../x.tex"})", "400 path traversal is not allowed"},
        {R"({"kind":"readFile","path":"/etc/passwd"})", "400 absolute paths are not allowed"},
        {R"({"kind":"readFile","path":"\\etc\\passwd"})", "400 absolute paths are not allowed"},
        {R"({"kind":"list","path":"nothing/here"})", R"({"kind":"list","entries":[]})"},
        {R"({"kind":"list","path":"fig"})", R"({"kind":"list","entries":[{"name":"Logo.PNG","kind":"file"}]})"},
        {R"({"kind":"writeFile","path":"b.png","data":"AAE","binary":true})", "400 invalid base64 data"},
        {R"({"kind":"writeFile","path":".","data":"x"})", "400 cannot write the vault root as a file"},
        {R"({"kind":"remove"})", "400 cannot remove the vault root"},
        {R"({"kind":"remove","path":"gone.tex"})", "404 Not found: gone.tex"},
        {R"({"kind":"remove","path":"full"})", "400 Directory not empty (os error 39)"},
        {R"({"kind":"mkdir","path":"ok/)" "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn" R"("})",
         "400 file or folder name is too long (at most 255 bytes)"},
        {R"({"kind":"copy"})", "422 unknown variant `copy`, expected one of `list`, `readFile`, `writeFile`, `mkdir`, `remove`"},
    };
    for (const auto& c : cases) {
        // Uses call() because the table mixes answers and refusals; ok() would fail the test on
        // each refusal.
        RouteResult r = call("POST", fs_path(id), Json::parse(c.body));
        const std::string got = r.ok() ? r.value().dump() : std::to_string(r.error().status) + " " + r.error().detail;
        EXPECT_EQ(got, c.want) << c.body;
    }
    // "AAE" lacks its padding, and the refusal must come before the file is created.
    EXPECT_FALSE(fs::exists(folder(id) / "b.png"));

    // "AAE=" is the two bytes 0 and 1, and the folders deep/a do not exist yet.
    EXPECT_EQ(op(id, R"({"kind":"writeFile","path":"deep/a/b.bin","data":"AAE=","binary":true})").dump(), R"({"kind":"ok"})");
    // The length is given because a plain C string would end at the leading zero byte.
    EXPECT_EQ(base::read_file(folder(id) / "deep/a/b.bin"), std::string("\0\1", 2));
    // Text is stored as UTF-8: the JSON escape for "é" becomes the bytes C3 A9.
    op(id, R"({"kind":"writeFile","path":"t.tex","data":"caf\u00e9"})");
    EXPECT_EQ(base::read_file(folder(id) / "t.tex"), "caf\xC3\xA9");
    op(id, R"({"kind":"mkdir","path":"m/n"})");
    EXPECT_TRUE(fs::is_directory(folder(id) / "m/n"));
    // The same folder was refused above without "recursive" because it is not empty.
    op(id, R"({"kind":"remove","path":"full","recursive":true})");
    EXPECT_FALSE(fs::exists(folder(id) / "full"));
    const Json root = op(id, R"({"kind":"list"})");
    std::string names;
    for (const auto& e : root["entries"]) names += e["name"].get<std::string>() + ":" + e["kind"].get<std::string>() + " ";
    // Names are sorted by bytes, so uppercase comes first and folders are mixed with files. There
    // is no "ok" folder: the mkdir with the overlong name was refused before its parent was made.
    EXPECT_EQ(names, "NOTES.TEX:file blob:file deep:directory fig:directory m:directory main.tex:file readme:file t.tex:file ");
}

TEST_F(EditorRoutes, LinksOutOfTheProjectAreNeverFollowed) {
    const int64_t id = create(R"({"project_name":"p"})");
    // Beside the vault directory, not inside it, so anything reached here has left the vault.
    const fs::path outside = dir() / "outside";
    fs::create_directories(outside);
    put(outside / "canary.tex", "secret");
    fs::create_directory_symlink(outside, folder(id) / "out");
    fs::create_symlink(outside / "canary.tex", folder(id) / "c.tex");

    // Reading through a link answers as if the file did not exist, whether the link is a parent
    // folder or the file itself.
    EXPECT_EQ(op_refused(id, R"({"kind":"readFile","path":"out/canary.tex"})"), "404 Not found: out/canary.tex");
    EXPECT_EQ(op_refused(id, R"({"kind":"readFile","path":"c.tex"})"), "404 Not found: c.tex");
    EXPECT_EQ(op_refused(id, R"({"kind":"writeFile","path":"out/canary.tex","data":"x"})").substr(0, 4), "400 ");
    EXPECT_EQ(op_refused(id, R"({"kind":"writeFile","path":"c.tex","data":"x"})").substr(0, 4), "400 ");
    // Listing a linked folder gives no entries, the same answer as for a folder that does not
    // exist.
    EXPECT_EQ(op(id, R"({"kind":"list","path":"out"})")["entries"].size(), 0u);
    // Must remove the link itself. Walking through it would delete the canary, which is read back
    // below.
    op(id, R"({"kind":"remove","path":"out","recursive":true})");
    op(id, R"({"kind":"remove","path":"c.tex"})");
    EXPECT_EQ(base::read_file(outside / "canary.tex"), "secret");
    // symlink_status looks at the name itself and does not follow a link.
    EXPECT_EQ(fs::symlink_status(folder(id) / "out").type(), fs::file_type::not_found);

    // The project folder itself replaced by a link out of the vault.
    const int64_t other = create(R"({"project_name":"q"})");
    // The real folder has to go first, since a link cannot be created over an existing name. The
    // link is now above the requested path, not part of it.
    fs::remove_all(folder(other));
    fs::create_directory_symlink(outside, folder(other));
    EXPECT_EQ(op_refused(other, R"({"kind":"readFile","path":"canary.tex"})"), "404 Not found: canary.tex");
    EXPECT_EQ(op_refused(other, R"({"kind":"writeFile","path":"canary.tex","data":"x"})").substr(0, 4), "400 ");
    EXPECT_EQ(base::read_file(outside / "canary.tex"), "secret");
}

// What a hostile page or another local program may put in a project: a hard link to a file
// outside the vault, a FIFO, a tree of thousands of folders. Writes refuse the first two at
// once (nothing outside changes, nothing hangs); the route makes no tree deeper than its cap,
// and a deeper one made by hand still opens and is deleted with its note.
TEST_F(EditorRoutes, HardLinksFifosAndDeepTreesInAProject) {
    const int64_t id = create(R"({"project_name":"p"})");
    const fs::path outside = dir() / "outside";
    put(outside / "notes.txt", "theirs");
    // Both names share one file, so writing in place through hard.tex would change notes.txt. Hard
    // links need a single file system, which the temporary directory provides.
    ASSERT_EQ(::link((outside / "notes.txt").c_str(), (folder(id) / "hard.tex").c_str()), 0);
    // A plain open of a FIFO waits for the other end, so a route that did that would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((folder(id) / "pipe.tex").c_str(), 0600), 0);
    std::string deep_path = "d";
    // Starts with one level and adds one less than the cap, so deep_path sits exactly at the limit
    // of 64 and one more "/d" makes 65.
    for (size_t i = 1; i < core::kMaxVaultPathDepth; ++i) deep_path += "/d";
    struct Case {
        const char* what;
        std::string body;
        std::string answer;  // "ok" when it succeeds
    };
    const Case cases[] = {
        {"write over a hard link", R"({"kind":"writeFile","path":"hard.tex","data":"x"})",
         "400 cannot write a file that has other hard links"},
        {"write into a FIFO", R"({"kind":"writeFile","path":"pipe.tex","data":"x"})",
         "400 cannot write over something that is not a regular file"},
        {"read a FIFO", R"({"kind":"readFile","path":"pipe.tex"})", "404 Not found: pipe.tex"},
        {"a folder at the deepest level", R"({"kind":"mkdir","path":")" + deep_path + R"("})", "ok"},
        {"a folder one level deeper", R"({"kind":"mkdir","path":")" + deep_path + R"(/d"})",
         "400 path is nested too deeply (at most 64 levels)"},
        {"a file one level deeper", R"({"kind":"writeFile","path":")" + deep_path + R"(/f.tex","data":"x"})",
         "400 path is nested too deeply (at most 64 levels)"},
    };
    // op_refused gives "ok" for a success, so accepted and refused cases share one comparison.
    for (const auto& c : cases) EXPECT_EQ(op_refused(id, c.body), c.answer) << c.what;
    EXPECT_EQ(base::read_file(outside / "notes.txt"), "theirs");

    // 1,500 levels made beside the route, as another program could.
    {
        int fd = ::open(folder(id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Each level is made and opened relative to its parent's descriptor, which is then closed,
        // so neither the path nor the number of open descriptors grows with the depth.
        for (int i = 0; i < 1500; ++i) {
            ASSERT_EQ(::mkdirat(fd, "x", 0700), 0);
            const int next = ::openat(fd, "x", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        // Puts a file in the deepest folder, so deletion has to work all the way down.
        const int file = ::openat(fd, "bottom.tex", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ::close(file);
        ::close(fd);
    }
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    // 128 descriptors are far fewer than 1,500 levels, so code that keeps one open per level would
    // fail. Only the soft limit is lowered, which lets it be raised again.
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Both results are kept and checked only after the limit is restored. An ASSERT in between
    // could return early and leave the low limit to later tests.
    const RouteResult opened = call("GET", "/api/editor/projects/" + std::to_string(id) + "/doc");
    const RouteResult deleted = call("DELETE", "/api/notes/" + std::to_string(id));
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().detail);
    EXPECT_TRUE(deleted.ok()) << (deleted.ok() ? "" : deleted.error().detail);
    // Looks at the name itself, so even a dangling link left there would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder(id))));
    EXPECT_EQ(base::read_file(outside / "notes.txt"), "theirs");
}

TEST_F(EditorRoutes, ListOpenAndRefusals) {
    const int64_t lib = ok("/api/projects", "POST", Json::parse(R"({"name":"Thesis"})"))["project"]["id"].get<int64_t>();
    const int64_t a = create(R"({"project_name":"A"})");
    const int64_t b = create(R"({"project_name":"B","project_id":)" + std::to_string(lib) + "}");
    // Mentions the marker in running text, not in a front matter block, so it must not count as a
    // project.
    const int64_t plain = core::insert_note(db(), {core::ensure_paper_root(db(), "x:1"), std::nullopt, std::nullopt,
                                                   "t", "mentions norvex-editor-vault: true", std::nullopt})
                              .id;
    // The marker's value is accepted in capitals. With no project name to show, the list falls
    // back to "project <id>".
    const int64_t upper = core::insert_note(db(), {core::ensure_paper_root(db(), "x:1"), std::nullopt, std::nullopt, "",
                                                   "---\nnorvex-editor-vault: TRUE\n---\n", std::nullopt})
                              .id;
    // Moves A ahead of the others, which were all made just now, so its place in the list is
    // certain.
    db().execute("UPDATE NOTE SET UPDATED_AT = '2030-01-01 00:00:00' WHERE NOTE_SK = ?1", a);

    // A project_id that is not a number is ignored, so all three projects are listed.
    const Json all = ok("/api/editor/projects?project_id=abc")["projects"];
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["noteId"], a);
    EXPECT_EQ(all[0]["updatedAt"], "2030-01-01T00:00:00");
    EXPECT_EQ(all[2]["projectName"], "project " + std::to_string(upper));
    const Json only = ok("/api/editor/projects?project_id=" + std::to_string(lib))["projects"];
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0]["noteId"], b);
    EXPECT_EQ(only[0]["projectId"], lib);

    EXPECT_EQ(refused("/api/editor/projects/" + std::to_string(plain) + "/doc"), "404 Editor project not found");
    EXPECT_EQ(op_refused(plain, R"({"kind":"list"})"), "404 Editor project not found");
    // The whole segment must be a number; "1x" is not read as 1.
    EXPECT_EQ(refused("/api/editor/projects/1x/doc").substr(0, 3), "422");

    // Main-file choice: the manifest's, else main.tex, else the first .tex by bytes, else the manifest's.
    const std::string doc = "/api/editor/projects/" + std::to_string(b) + "/doc";
    // "files" is empty although main.tex is in the folder.
    EXPECT_EQ(ok(doc).dump(), R"({"mainFile":"main.tex","files":{},"projectName":"B"})");
    fs::remove(folder(b) / "main.tex");
    put(folder(b) / "z.tex", "");
    put(folder(b) / "Y.TEX", "");
    // z.tex was written first, yet Y.TEX wins because "Y" (0x59) sorts before "z" (0x7A). The
    // uppercase extension counts as .tex.
    EXPECT_EQ(ok(doc)["mainFile"], "Y.TEX");
    fs::remove(folder(b) / "z.tex");
    fs::remove(folder(b) / "Y.TEX");
    put(folder(b) / "pic.png", "");
    // With no .tex file left, the manifest's name is given even though that file is gone.
    EXPECT_EQ(ok(doc)["mainFile"], "main.tex");

    // A peer using this library as its backend never reaches the files.
    ApiRequest remote{"POST", fs_path(a), Json::parse(R"({"kind":"list"})"), RequestOrigin::Remote};
    // Calls route_request directly because call() has no way to set the origin. The same listing
    // by a local caller is allowed.
    EXPECT_EQ(route_request(state_, remote).error().status, 403);
}

}  // namespace
}  // namespace norvex::server
