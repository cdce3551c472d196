/*
 * Checks how bundled assets are served, how the content policy is built, what commands, links and
 * file paths are permitted, and the constants of the application record. The serving tests build
 * an in-memory asset table with Fixture, hand it to an AssetProvider and inspect the responses of
 * serve_app_asset. The permission tests pair allowed inputs with near misses that must be refused.
 * Several checks pin exact counts or texts, so a deliberate change to the policy or the record has
 * to be made here too.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>

#include "appconfig/app_config.hpp"
#include "appconfig/assets.hpp"
#include "appconfig/security_policy.hpp"
#include "base/minisign/minisign.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::appconfig {
namespace {

// Compresses s into one complete brotli stream. n goes in as the buffer's capacity and comes back
// as the number of bytes written, so the resize cuts off the unused tail.
std::vector<std::uint8_t> br(std::string_view s) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data()));
    out.resize(n);
    return out;
}

constexpr std::string_view kIndex = "<!doctype html><html lang=\"en\"><div id=\"root\"></div></html>";
constexpr std::string_view kNonced =
    "<!doctype html><script nonce=\"%NORVEX_SCRIPT_NONCE%\"></script>";

// A small table laid out like the generated one: sorted paths, brotli streams, two hashes.
struct Fixture {
    std::vector<std::vector<std::uint8_t>> blobs;
    std::vector<AssetEntry> entries;
    std::vector<CspHash> hashes{{CspHash::Kind::Script, "'sha256-AAA='"},
                                {CspHash::Kind::Script, "'sha256-BBB='"}};
    std::vector<HtmlHashes> html{{"/index.html", {}}};
    Fixture() {
        // The order is by byte value, so the capital in "Inter-OFL" puts it ahead of
        // "inter-latin"; a new file has to go in at its sorted place. The font's length is given
        // explicitly because its bytes contain zeros, and a view made from the bare literal would
        // end after "wOF2".
        const std::vector<std::pair<std::string_view, std::string_view>> files = {
            {"/assets/index-abc.js", "export const x = 1;"},
            {"/assets/mark.svg", "<html>not judged by content</html>"},
            {"/assets/style.css", "body{}"},
            {"/broken.js", ""},
            {"/fonts/Inter-OFL.txt", "licence"},
            {"/fonts/inter-latin-wght-normal.woff2", std::string_view("wOF2\0\1\0\0", 8)},
            {"/index.html", kIndex},
            {"/nonce.html", kNonced},
            {"/worker.mjs", "self.onmessage=null"},
        };
        // With room reserved for all files, adding a blob never moves the earlier ones that
        // entries were built from.
        blobs.reserve(files.size());
        for (auto [p, c] : files) {
            // These three bytes replace the listed content of /broken.js and do not form a brotli
            // stream, which gives the table an asset that exists but cannot be decoded.
            blobs.push_back(p == "/broken.js" ? std::vector<std::uint8_t>{0xff, 0x00, 0x13} : br(c));
            entries.push_back({p, blobs.back()});
        }
    }
    AssetProvider provider() const { return AssetProvider({entries, hashes, html}); }
};

TEST(AssetsTest, LookupAndServingTable) {
    Fixture f;
    auto a = f.provider();
    const auto policy = release_csp();
    struct Case {
        std::string url;
        int status;
        std::string_view body;  // empty: not checked
        std::string type;
        bool csp;
    };
    // A path without an asset, such as /library/abc, gets the entry document with status 200, so
    // the page can handle its own routes. Query and fragment are dropped before the lookup, and
    // %2D is decoded to "-" to find the font. The type follows the extension: mark.svg holds HTML
    // text yet is served as image/svg+xml.
    const std::vector<Case> cases = {
        {"app://localhost", 200, kIndex, "text/html", true},
        {"app://localhost/", 200, kIndex, "text/html", true},
        {"app://localhost/library/abc", 200, kIndex, "text/html", true},
        {"app://localhost/index", 200, kIndex, "text/html", true},
        {"app://localhost/assets/index-abc.js?v=2", 200, "export const x = 1;", "text/javascript", false},
        {"app://localhost/assets/index-abc.js#frag", 200, "export const x = 1;", "text/javascript", false},
        {"app://localhost/fonts/inter%2Dlatin-wght-normal.woff2", 200, {}, "application/font-woff", false},
        {"app://localhost/assets/mark.svg", 200, {}, "image/svg+xml", false},
        {"app://localhost/assets/style.css", 200, {}, "text/css", false},
        {"app://localhost/worker.mjs", 200, {}, "text/javascript", false},
        {"app://localhost/fonts/Inter-OFL.txt", 200, "licence", "text/plain", false},
        // A stream that does not decode counts as absent: the entry document answers.
        {"app://localhost/broken.js", 200, kIndex, "text/html", true},
        // Another origin yields an empty path, which is the entry document.
        {"http://evil.example/assets/index-abc.js", 200, kIndex, "text/html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = serve_app_asset(a, c.url, policy);
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        // The two spellings of the header name are deliberate in effect: lookup has to ignore case
        // for both lines to pass. The null check comes first because the next line dereferences
        // the result.
        ASSERT_NE(r.header("content-type"), nullptr);
        EXPECT_EQ(*r.header("Content-Type"), c.type);
        ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
        EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "app://localhost");
        // The policy header accompanies HTML responses and is absent from the rest.
        EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.csp);
        EXPECT_EQ(r.header("Cache-Control"), nullptr);
    }
}

TEST(AssetsTest, HtmlPolicyCarriesHashesAndFreshNonces) {
    Fixture f;
    auto a = f.provider();
    auto r = serve_app_asset(a, "app://localhost/", release_csp());
    const auto* csp = r.header("Content-Security-Policy");
    ASSERT_NE(csp, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(csp->rfind("default-src 'self'; frame-src 'self' ", 0), 0u) << *csp;
    // The hashes follow the existing script sources in table order, and the directive ends right
    // after them: a page without the placeholder gets no nonce in script-src.
    EXPECT_NE(csp->find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src"), std::string::npos)
        << *csp;

    // The first request omits ".html" and still reaches /nonce.html, so both responses are the
    // same page rendered twice and may differ only by nonce.
    auto n1 = serve_app_asset(a, "app://localhost/nonce", release_csp());
    auto n2 = serve_app_asset(a, "app://localhost/nonce.html", release_csp());
    EXPECT_EQ(n1.body.find("%NORVEX_SCRIPT_NONCE%"), std::string::npos);
    auto nonce_of = [](const std::string& body) {
        // Skips the seven characters of nonce=" and then reads up to the closing quote.
        auto p = body.find("nonce=\"") + 7;
        return body.substr(p, body.find('"', p) - p);
    };
    EXPECT_NE(nonce_of(n1.body), nonce_of(n2.body));
    // The value in the page has to be the one in its own response's policy, otherwise the browser
    // would refuse to run the script.
    EXPECT_NE(n1.header("Content-Security-Policy")->find("'nonce-" + nonce_of(n1.body) + "'"),
              std::string::npos);
}

TEST(AssetsTest, MissingEntryDocumentAnswers500) {
    std::vector<AssetEntry> none;
    AssetProvider a({none, {}, {}});
    // With no entry document to fall back on, the request ends in a 500. The message shows the
    // path after cleaning: %20 decoded and the outer slashes removed, so "/x%20y/" becomes "x y".
    auto r = serve_app_asset(a, "app://localhost/x%20y/", release_csp());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "asset not found: x y");
    EXPECT_EQ(*r.header("Content-Type"), "text/plain");
}

TEST(AssetsTest, BrotliAndPercentDecoding) {
    auto ok = br("hello world");
    EXPECT_EQ(brotli_decode(ok), "hello world");
    // Half a stream must give no value at all, not the part decoded so far.
    auto truncated = ok;
    truncated.resize(truncated.size() / 2);
    EXPECT_EQ(brotli_decode(truncated), std::nullopt);
    auto trailing = ok;
    // One byte after the end of a valid stream is also refused, so the input has to be consumed
    // exactly.
    trailing.push_back(0);
    EXPECT_EQ(brotli_decode(trailing), std::nullopt);
    // The 300000 bytes compress to far less, so the decoder has to cope with output much longer
    // than its input. A letter at every seventh position, "h" at 7 and "o" at 14, keeps the text
    // from being a single run.
    std::string big(300000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(brotli_decode(br(big)), big);
}

TEST(PolicyTest, ReleaseAndDevelopmentPolicies) {
    const auto rel = csp_to_string(release_csp());
    const auto dev = csp_to_string(development_csp());
    EXPECT_EQ(release_csp().size(), 7u);
    EXPECT_EQ(rel.rfind("default-src 'self'; frame-src 'self' quindral://localhost http://quindral.localhost "
                        "norvex://localhost http://norvex.localhost; connect-src 'self' ipc: http://ipc.localhost "
                        "norvex://localhost",
                        0),
              0u)
        << rel;
    EXPECT_EQ(rel.find("localhost:*"), std::string::npos);
    EXPECT_NE(dev.find("http://quindral.localhost http://localhost:* norvex://localhost"), std::string::npos);
    EXPECT_NE(dev.find("http://ipc.localhost http://localhost:* norvex://localhost"), std::string::npos);
    // Picks connect-src by position, after default-src and frame-src; a directive inserted before
    // it would make this count the wrong one.
    auto connect = [](const Csp& c) { return c[2].sources.size(); };
    EXPECT_EQ(connect(release_csp()), 11u);
    EXPECT_EQ(connect(development_csp()), 9u);
    // Parsing the printed policy and printing it again must change nothing.
    EXPECT_EQ(csp_to_string(parse_csp(rel)), rel);
    // Runs of blanks and the tab collapse, and the empty directive between the two semicolons
    // disappears.
    EXPECT_EQ(csp_to_string(parse_csp("  a  b ;; c d\t")), "a b; c d");
}

TEST(PolicyTest, GrantedCommands) {
    // The exact count makes any grant added or removed show up here, even one the table below does
    // not name.
    EXPECT_EQ(granted_plugin_commands().size(), 117u);
    struct Case {
        std::string_view name;
        bool local;
        std::string_view window;
        bool allowed;
    };
    // Reading the window title is granted while setting it is not. The refused dialog|open rows
    // each change one thing from the allowed one: the origin, the window, or the capital letter in
    // the name.
    const Case cases[] = {
        {"plugin:dialog|open", true, "main", true},
        {"plugin:opener|open_url", true, "main", true},
        {"plugin:webview|set_webview_zoom", true, "main", true},
        {"plugin:window|title", true, "main", true},
        {"plugin:window|set_title", true, "main", false},
        {"plugin:window|close", true, "main", false},
        {"plugin:dialog|message", true, "main", false},
        {"plugin:dialog|open", false, "main", false},
        {"plugin:dialog|open", true, "other", false},
        {"plugin:Dialog|open", true, "main", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plugin_command_allowed(c.name, c.local, c.window), c.allowed) << c.name;
    EXPECT_EQ(acl_refusal("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

TEST(PolicyTest, OpenerScopeAndGlobs) {
    for (auto u : {"mailto:a@b.c", "tel:+1", "http://x.org/a", "https://x.org/"})
        EXPECT_TRUE(opener_url_allowed(u)) << u;
    for (auto u : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTP://x", ""})
        EXPECT_FALSE(opener_url_allowed(u)) << u;
    EXPECT_TRUE(glob_match("a*c", "abbbc"));
    EXPECT_TRUE(glob_match("a?c", "abc"));
    // A pattern has to cover the whole text: "*" can take up "b", but nothing is left to match the
    // final "d".
    EXPECT_FALSE(glob_match("a*c", "abcd"));
    EXPECT_TRUE(glob_match("*", ""));
}

TEST(PolicyTest, AssetScope) {
    testing::TempDir d;
    auto cache = d.path() / "remote_pdf_cache" / "b1";
    std::filesystem::create_directories(cache);
    std::ofstream(cache / "a.pdf") << "x";
    std::ofstream(d.path() / "papers.db") << "x";
    // The link sits inside the permitted cache but points at the database outside it, so a check
    // of the path's text alone would accept it.
    std::filesystem::create_symlink(d.path() / "papers.db", cache / "link.pdf");
    EXPECT_TRUE(asset_path_allowed(cache / "a.pdf", d.path(), {}));
    // Neither the file nor its folder exists; permission depends on the location, not on
    // existence.
    EXPECT_TRUE(asset_path_allowed(cache / "deeper" / "missing.pdf", d.path(), {}));
    EXPECT_FALSE(asset_path_allowed(d.path() / "papers.db", d.path(), {}));
    // The two parent steps undo b1 and remote_pdf_cache, so this names papers.db in the data
    // directory.
    EXPECT_FALSE(asset_path_allowed(cache / ".." / ".." / "papers.db", d.path(), {}));
    EXPECT_FALSE(asset_path_allowed(cache / "link.pdf", d.path(), {}));
    // The sibling folder merely begins with the cache's name, so comparison has to go by whole
    // path components, not by leading characters.
    EXPECT_FALSE(asset_path_allowed(d.path() / "remote_pdf_cache_x" / "a.pdf", d.path(), {}));
    EXPECT_FALSE(asset_path_allowed("remote_pdf_cache/a.pdf", d.path(), {}));
    // The same file refused above is accepted once it is listed in the third argument.
    EXPECT_TRUE(asset_path_allowed(d.path() / "papers.db", d.path(), {d.path() / "papers.db"}));
}

TEST(AppConfigTest, IdentityWindowAndIcon) {
    auto c = make_app_config();
    EXPECT_EQ(c.identity.product_name, "norVex");
    EXPECT_EQ(c.identity.version, "0.6.0");
    EXPECT_EQ(c.identity.identifier, "com.norvex.app");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "norVex");
    EXPECT_EQ(w.width, 1020);
    EXPECT_EQ(w.height, 680);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_FALSE(w.max_width || w.x || w.center);
    // Pins the length of the encoded key, so a lost or added character is reported separately from
    // the parse below.
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    // The updater reads the key as a minisign public key file, and fetches the feed only from
    // the release hosts.
    EXPECT_EQ(base::minisign::key_id_text(base::minisign::parse_public_key_base64(c.updater.pubkey).key_id),
              "8A27B3CF24835609");
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_EQ(c.updater.endpoints[0],
              "https://releases.norvex.app/norvex-dev/norVex/releases/latest/download/latest.json");
    EXPECT_EQ(release_hosts().latest_release_url(),
              "https://api.releases.norvex.app/repos/norvex-dev/norVex/releases/latest");
    EXPECT_EQ(release_hosts().downloads.front(), release_hosts().site);
    EXPECT_EQ(c.package.package_name, "norvex-app");
    EXPECT_EQ(default_window_icon().size(), 4096u);
    EXPECT_EQ(default_window_icon()[3], 0);  // the corner is outside the rounded square
    // Byte (16 * 32 + 16) * 4 + 3 = 2115 is the alpha of column 16, row 16, well inside the square
    // and so fully opaque.
    EXPECT_EQ(default_window_icon()[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
}  // namespace norvex::appconfig
