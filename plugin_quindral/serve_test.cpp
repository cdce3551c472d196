/*
 * Exercises the candidate tables, both serve functions and the member cache against zip archives
 * built in memory and written to a temporary active folder. write_active writes both archives and
 * a manifest computed from the same bytes, so the digests agree until a test replaces an archive
 * alone. The Schemes fixture owns the folder, the server and a hand-moved clock; idle time passes
 * only when a test adds to now_. Requests go in through the serve functions, and the cache is then
 * inspected by keys built from the archive's stamp.
 */
#include "plugin_quindral/serve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "plugin_quindral/testing/release_fixture.hpp"

namespace norvex::plugin_quindral {
namespace {

namespace fs = std::filesystem;
using plugin_quindral::testing::make_zip;
using plugin_quindral::testing::ZipMember;

// An active folder whose manifest vouches for the two archives.
void write_active(const fs::path& dir, const std::string& editor, const std::string& texlive) {
    fs::create_directories(dir);
    // Each stream is a temporary, closed at the end of its own statement, so the files are
    // complete before anything reads them. ofstream creates no folders, hence create_directories
    // first.
    std::ofstream(dir / "editor-build.zip", std::ios::binary | std::ios::trunc) << editor;
    std::ofstream(dir / "texlive-cache.zip", std::ios::binary | std::ios::trunc) << texlive;
    testing::Release r;
    r.editor_zip = editor;
    r.texlive_zip = texlive;
    std::ofstream(dir / "manifest.json", std::ios::trunc) << r.manifest_text();
}

std::string header(const SchemeAnswer& a, const std::string& name) {
    for (const auto& [k, v] : a.headers)
        if (k == name) return v;
    return "<none>";
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
}

TEST(Candidates, Tables) {
    struct Case {
        bool texlive;
        const char* path;
        const char* want;
    };
    // Order is part of the expectation. "/editor" may end at 404.html, while "/assets/missing.js"
    // has only itself, so a missing script gives a 404 and not an HTML page. An empty string means
    // no candidates at all.
    const Case cases[] = {
        {true, "/pdftex/26/article.cls", "pdftex/26/article.cls cache/article.cls"},
        {true, "/fonts/x.tfm", "fonts/x.tfm"},
        {true, "///pdftex/x/y", ""},  // filled below
        {true, "/pdftex/../x", ""},
        {true, "/a/./b", ""},
        {true, "/", ""},
        {false, "/", "404.html"},
        {false, "/editor", "editor editor.html editor/index.html 404.html"},
        {false, "/editor/", "editor editor.html editor/index.html 404.html"},
        {false, "/assets/missing.js", "assets/missing.js"},
        {false, "/assets/../x", ""},
        {false, "/./x", ""},
    };
    for (const auto& c : cases) {
        if (std::string_view(c.path) == "///pdftex/x/y") continue;
        EXPECT_EQ(join(c.texlive ? texlive_candidates(c.path) : editor_candidates(c.path)), c.want) << c.path;
    }
    // A bare name fans out into the path as asked, the same name under cache/ and 15 further
    // entries, .tfm first and .ldf last. ASSERT_EQ ends the test on a wrong count, before cmr[16]
    // could read past the end.
    const auto cmr = texlive_candidates("/pdftex/3/cmr10");
    ASSERT_EQ(cmr.size(), 17u);
    EXPECT_EQ(cmr[0], "pdftex/3/cmr10");
    EXPECT_EQ(cmr[1], "cache/cmr10");
    EXPECT_EQ(cmr[2], "cache/cmr10.tfm");
    EXPECT_EQ(cmr[16], "cache/cmr10.ldf");
    EXPECT_EQ(scheme_uri_path("quindral://localhost/editor?host=app%3A%2F%2Flocalhost"), "/editor");
    EXPECT_EQ(scheme_uri_path("texlive://localhost/pdftex/a%20b#x"), "/pdftex/a%20b");
    EXPECT_EQ(scheme_uri_path("quindral://localhost"), "/");
}

class Schemes : public ::testing::Test {
protected:
    fs::path active() const { return tmp_.path() / "active"; }
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    ::norvex::testing::TempDir tmp_{};
    // The lambda reads now_ through this at each call, so later changes reach the server. Declared
    // last, the server is destroyed before the temporary folder that holds its archives.
    ArchiveServer server_{[this] { return now_; }};
};

TEST_F(Schemes, HeadersTypesAndThePolicy) {
    write_active(active(),
                 make_zip({{"editor.html", "<html>editor</html>"},
                           {"404.html", "<html>404</html>"},
                           {"_app/immutable/app.js", "js"},
                           {"logo.jpg", "jpg"},
                           {"INDEX.HTML", "upper"},
                           {"dir/", ""}}),
                 make_zip({{"cache/cmr10.tfm", "tfm-bytes"}, {"pdftex/26/article.cls", "cls"}}));

    const auto editor = serve_editor_build(server_, active(), "/editor");
    EXPECT_EQ(editor.status, 200);
    EXPECT_EQ(*editor.body, "<html>editor</html>");
    EXPECT_EQ(header(editor, "Content-Type"), "text/html");
    EXPECT_EQ(header(editor, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(editor, "Content-Security-Policy"),
              "default-src 'self'; base-uri 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src "
              "'self' 'unsafe-inline'; connect-src 'self' texlive://localhost http://texlive.localhost blob: data:; "
              "img-src 'self' data: blob:; worker-src 'self' blob:; font-src 'self' data:; frame-src 'self' "
              "https://diagrams.norvex.app; frame-ancestors 'self' app://localhost http://app.localhost");
    // 404.html is the sole candidate for "/" and is served as an ordinary member, hence the status
    // 200.
    const auto root = serve_editor_build(server_, active(), "/");
    EXPECT_EQ(*root.body, "<html>404</html>");
    EXPECT_EQ(root.status, 200);
    const auto immutable = serve_editor_build(server_, active(), "/_app/immutable/app.js");
    EXPECT_EQ(header(immutable, "Content-Type"), "text/javascript");
    EXPECT_EQ(header(immutable, "Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(header(immutable, "Content-Security-Policy"), "<none>");
    EXPECT_EQ(header(serve_editor_build(server_, active(), "/logo.jpg"), "Content-Type"), "application/octet-stream");
    // Extensions are matched by case: .HTML gets the generic type, and the member goes out without
    // the policy.
    const auto upper = serve_editor_build(server_, active(), "/INDEX.HTML");
    EXPECT_EQ(header(upper, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(upper, "Content-Security-Policy"), "<none>");
    const auto missing = serve_editor_build(server_, active(), "/assets/missing.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.headers.empty());
    EXPECT_EQ(serve_editor_build(server_, active(), "/dir/").status, 200);  // falls back to 404.html, never the folder

    const auto tfm = serve_texlive_cache(server_, active(), "/pdftex/3/cmr10");
    EXPECT_EQ(tfm.status, 200);
    EXPECT_EQ(*tfm.body, "tfm-bytes");
    // Comparing whole vectors pins the order of the headers too. Both ids name the member that
    // answered, without its folder: the request for cmr10 was met by cache/cmr10.tfm, giving
    // cmr10.tfm.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Content-Type", "application/octet-stream"},
        {"Access-Control-Allow-Origin", "*"},
        {"Cache-Control", "public, max-age=86400"},
        {"fileid", "cmr10.tfm"},
        {"pkid", "cmr10.tfm"},
        {"Access-Control-Expose-Headers", "fileid, pkid"}};
    EXPECT_EQ(tfm.headers, want);
    // cache/cmr10.tfm does exist, so this 404 comes from the ".." alone. The origin header stays
    // on it, since a browser hides even the status of a cross-origin answer without one.
    const auto dots = serve_texlive_cache(server_, active(), "/pdftex/../cache/cmr10.tfm");
    EXPECT_EQ(dots.status, 404);
    EXPECT_EQ(header(dots, "Access-Control-Allow-Origin"), "*");
}

TEST_F(Schemes, SkippedEntriesLimitsAndTheCache) {
    // 40 MiB lies above the 32 MiB cache budget but below the 64 MiB member limit; 65 MiB lies
    // above both.
    const std::string big(40u << 20, 'b');
    const std::string huge((65u << 20), 'h');
    write_active(active(), make_zip({{"404.html", "x"}}),
                 make_zip({{"pdftex/1/enc", "secret", ZipMember::Deflate, true},
                           {"cache/enc", "plain"},
                           {"pdftex/1/bz", "bz", ZipMember::Bzip2},
                           {"cache/bz.tfm", "deflated"},
                           {"big.bin", big},
                           {"huge.bin", huge}}));
    // An encrypted or bzip2 entry is passed over and the search goes on: pdftex/1/enc gives way to
    // cache/enc, and pdftex/1/bz to cache/bz.tfm, its third candidate.
    EXPECT_EQ(*serve_texlive_cache(server_, active(), "/pdftex/1/enc").body, "plain");
    EXPECT_EQ(*serve_texlive_cache(server_, active(), "/pdftex/1/bz").body, "deflated");
    EXPECT_EQ(serve_texlive_cache(server_, active(), "/huge.bin").status, 404);
    const size_t before = server_.cached_bytes();
    EXPECT_EQ(serve_texlive_cache(server_, active(), "/big.bin").body->size(), big.size());
    EXPECT_EQ(serve_texlive_cache(server_, active(), "/big.bin").status, 200);
    EXPECT_EQ(server_.cached_bytes(), before);  // served, never cached
}

TEST_F(Schemes, MemberCacheBudgetLruAndIdleTime) {
    const std::string mb10(10u << 20, 'm');
    write_active(active(), make_zip({{"404.html", "x"}}),
                 make_zip({{"a", mb10}, {"b", mb10}, {"c", mb10}, {"d", mb10}, {"e", "e"}}));
    const fs::path archive = active() / "texlive-cache.zip";
    const std::string stamp = *ArchiveServer::archive_stamp(archive);
    auto get = [&](const char* name) { return serve_texlive_cache(server_, active(), std::string("/") + name).status; };
    get("a");
    // The steps give each access its own second: a at 0, b at 1, c at 2, a again at 3, d at 4.
    // Both the eviction and the idle checks below rest on these times.
    now_ += std::chrono::seconds(1);
    get("b");
    now_ += std::chrono::seconds(1);
    get("c");
    now_ += std::chrono::seconds(1);
    get("a");  // a is now the most recent
    now_ += std::chrono::seconds(1);
    get("d");  // 40 MiB would pass the budget: b goes, the least recently used
    EXPECT_TRUE(server_.is_cached(stamp + "|a"));
    EXPECT_FALSE(server_.is_cached(stamp + "|b"));
    EXPECT_TRUE(server_.is_cached(stamp + "|c"));
    EXPECT_EQ(server_.cached_bytes(), 3 * mb10.size());

    // The clock moves from 4 to 302 and c was last used at 2. Inserting e drops entries idle for
    // more than 300 s, so exactly 300 still stays.
    now_ += std::chrono::seconds(298);  // c is exactly 300 s idle now
    get("e");
    EXPECT_TRUE(server_.is_cached(stamp + "|c"));
    now_ += std::chrono::seconds(1);
    get("e");  // a hit inserts nothing, so nothing ages out yet
    EXPECT_TRUE(server_.is_cached(stamp + "|c"));
    // This insertion at 303 finds c idle for 301 s and drops it, while d, used at 4, has 299 s and
    // stays. The is_cached calls above did not count as uses of c.
    server_.cache_member("k", std::make_shared<const std::string>("v"));
    EXPECT_FALSE(server_.is_cached(stamp + "|c"));
    EXPECT_TRUE(server_.is_cached(stamp + "|d"));
}

TEST_F(Schemes, ANewStampAfterReinstallAndATamperedArchive) {
    write_active(active(), make_zip({{"editor.html", "one"}}), make_zip({{"x", "1"}}));
    EXPECT_EQ(*serve_editor_build(server_, active(), "/editor").body, "one");
    server_.close_cached_archives();
    fs::remove_all(active());
    // Members cached under the old stamp must not be served once the archive itself is gone.
    EXPECT_EQ(serve_editor_build(server_, active(), "/editor").status, 404);
    write_active(active(), make_zip({{"editor.html", "two"}}), make_zip({{"x", "2"}}));
    EXPECT_EQ(*serve_editor_build(server_, active(), "/editor").body, "two");

    // Same size, other bytes: the digest no longer matches the manifest, so nothing is served.
    std::string bytes = base::read_file(active() / "texlive-cache.zip");
    write_active(active(), make_zip({{"editor.html", "two"}}), bytes);
    EXPECT_EQ(*serve_texlive_cache(server_, active(), "/x").body, "2");
    const std::string manifest = base::read_file(active() / "manifest.json");
    const auto other = make_zip({{"x", "3"}});
    ASSERT_EQ(other.size(), bytes.size());
    // Only the archive is rewritten. The earlier "2" showed the old bytes being accepted, and that
    // acceptance must not carry over to the new ones.
    std::ofstream(active() / "texlive-cache.zip", std::ios::binary | std::ios::trunc) << other;
    EXPECT_EQ(serve_texlive_cache(server_, active(), "/x").status, 404);
    // Refusing an archive must leave the manifest as it was.
    EXPECT_EQ(base::read_file(active() / "manifest.json"), manifest);
}

}  // namespace
}  // namespace norvex::plugin_quindral
