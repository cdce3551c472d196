#include "core/feeds/feed_parse.hpp"

#include <gmock/gmock.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace norvex::core {
namespace {

using ::testing::ElementsAre;

std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed</title>" + items + "</channel></rss>";
}

TEST(FeedParse, TexAccentsInAuthorNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Each command of the table, the spacing rules of the letter commands, and what stays.
    const Case cases[] = {
        {"Schr\\\"odinger", "Schr\u00f6dinger"},
        {"\\`a \\'e \\^o \\~n \\=u", "\u00e0 \u00e9 \u00f4 \u00f1 \u016b"},
        {"\\u a \\.z \\r a \\H o \\v s", "\u0103 \u017c \u00e5 \u0151 \u0161"},
        {"\\c{c} and \\c c", "\u00e7 and \u00e7"},
        {"\\k a", "\u0105"},
        {"\\cc", "\\cc"},
        {"\\'{e}", "\u00e9"},
        {"\\'{ab}", "\\'{ab}"},
        {"\\L\\l \\o x \\O", "\u0141\u0142\u00f8x \u00d8"},
        {"\\oe", "\\oe"},
        {"\\q{x}", "\\q{x}"},
        {"G\\\"{o}del", "G\u00f6del"},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_tex_accents(c.in), c.out) << c.in;
}

TEST(FeedParse, ArxivIdentityOfLinks) {
    struct Case {
        const char* link;
        std::optional<std::string> id;
        std::optional<int64_t> version;
    };
    const Case cases[] = {
        {"https://arxiv.org/abs/2401.01234v2", "2401.01234", 2},
        {"http://export.arxiv.org/pdf/2401.01234.pdf", "2401.01234", std::nullopt},
        {"https://arxiv.org/abs/hep-th/9901001v1", "hep-th/9901001", 1},
        {"https://arxiv.org/abs/2401.123", std::nullopt, std::nullopt},
        {"https://example.org/abs/2401.01234v2", std::nullopt, std::nullopt},
        {"https://notarxiv.org/abs/2401.01234v2", std::nullopt, std::nullopt},
        {"https://arxiv.org/list/2401.01234", std::nullopt, std::nullopt},
        {"https://arxiv.org/abs/2401.01234/", "2401.01234", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = arxiv_identity_of_link(c.link);
        EXPECT_EQ(got.arxiv_id, c.id) << c.link;
        EXPECT_EQ(got.version, c.version) << c.link;
    }
}

TEST(FeedParse, ArxivItemPreambleLinksAndAuthors) {
    auto feed = parse_feed(rss(
        "<item><title>Graph\n\t nets</title><link>https://arxiv.org/abs/2401.01234v2</link>"
        "<description>arXiv:2401.01234v2 Announce Type: replace Abstract: We study &amp; prove.</description>"
        "<dc:creator>A. Schr\\\"oder, B ,, C</dc:creator><pubDate> Mon, 15 Jan 2024 20:00:00 -0500 </pubDate></item>"
        "<item><title>Plain &mdash; &eacute;x</title><link>mailto:x@y</link>"
        "<description>arXiv: no type Abstract: kept</description></item>"));
    EXPECT_EQ(feed.title, "Feed");
    ASSERT_EQ(feed.entries.size(), 2u);
    const auto& a = feed.entries[0];
    EXPECT_EQ(a.title, "Graph nets");
    EXPECT_EQ(a.summary, "We study & prove.");
    EXPECT_THAT(a.authors, ElementsAre("A. Schr\u00f6der", "B", "C"));
    EXPECT_EQ(a.published, "Mon, 15 Jan 2024 20:00:00 -0500");
    EXPECT_EQ(a.arxiv_id, "2401.01234");
    EXPECT_EQ(a.version, 2);
    const auto& b = feed.entries[1];
    EXPECT_EQ(b.title, "Plain \u2014 x");
    EXPECT_EQ(b.link, "");
    EXPECT_EQ(b.summary, "arXiv: no type Abstract: kept");
}

TEST(FeedParse, AtomLinksGuidsAndAuthors) {
    auto feed = parse_feed(
        "<feed xmlns='http://www.w3.org/2005/Atom'><title>F</title>"
        "<entry><title>E</title><link rel='related' href='https://r/x'/><link rel='alternate' href='HTTPS://a/x'/>"
        "<author><name>A</name></author><author>editor (B)</author><updated>2024-01-01T00:00:00Z</updated>"
        "<content>c</content></entry></feed>");
    ASSERT_EQ(feed.entries.size(), 1u);
    EXPECT_EQ(feed.entries[0].link, "HTTPS://a/x");
    EXPECT_THAT(feed.entries[0].authors, ElementsAre("A", "editor (B)"));
    EXPECT_EQ(feed.entries[0].published, "2024-01-01T00:00:00Z");
    EXPECT_EQ(feed.entries[0].summary, "c");

    auto guids = parse_feed(rss("<item><title>g</title><guid>https://g/1</guid></item>"
                                "<item><title>h</title><guid isPermaLink=\"false\">https://g/2</guid></item>"));
    ASSERT_EQ(guids.entries.size(), 2u);
    EXPECT_EQ(guids.entries[0].link, "https://g/1");
    EXPECT_EQ(guids.entries[1].link, "");
}

TEST(FeedParse, BrokenDocumentsKeepWhatWasComplete) {
    // A truncated document drops the open entry.
    auto cut = parse_feed(rss("<item><title>one</title></item><item><title>tw"));
    ASSERT_EQ(cut.entries.size(), 1u);
    EXPECT_EQ(cut.entries[0].title, "one");
    // Broken markup inside an entry costs that entry only; the reader goes on after it.
    auto broken = parse_feed(rss("<item><title>bad</title><link x=>y</link></item><item><title>good</title></item>"));
    ASSERT_EQ(broken.entries.size(), 1u);
    EXPECT_EQ(broken.entries[0].title, "good");
    EXPECT_TRUE(parse_feed("not xml at all").entries.empty());
    EXPECT_TRUE(parse_feed("").entries.empty());
    // CDATA with a stray byte keeps the entry; a text run that is not UTF-8 is skipped.
    auto odd = parse_feed(rss("<item><title><![CDATA[a\xff]]></title><description>ok \xfe</description></item>"));
    ASSERT_EQ(odd.entries.size(), 1u);
    EXPECT_EQ(odd.entries[0].title, "a\ufffd");
    EXPECT_EQ(odd.entries[0].summary, "");
}

// Feeds saved from real sites by another project (its encoding-detection test set, installed
// with a Debian package here). The counts and fields below were read off the files themselves.
std::optional<std::string> installed_feed(const char* name) {
    const std::filesystem::path base = "/usr/lib/google-cloud-sdk/platform/gsutil/third_party/chardet/tests";
    std::error_code ec;
    if (!std::filesystem::exists(base / name, ec)) return std::nullopt;
    return norvex::testing::read_file(base / name);
}

TEST(FeedParse, RealFeedsWrittenElsewhere) {
    auto atom = installed_feed("ascii/howto.diveintomark.org.xml");
    auto rss2 = installed_feed("utf-8/linuxbox.hu.xml");
    if (!atom || !rss2) GTEST_SKIP() << "the saved feeds are not installed here";
    auto a = parse_feed(*atom);
    EXPECT_EQ(a.title, "howto.diveintomark.org");
    ASSERT_EQ(a.entries.size(), 4u);
    for (const auto& e : a.entries) {
        EXPECT_FALSE(e.title.empty());
        EXPECT_TRUE(e.link.starts_with("http://howto.diveintomark.org/")) << e.link;
        EXPECT_FALSE(e.published.empty());
        EXPECT_FALSE(e.arxiv_id.has_value());
    }
    // RSS 2.0 with a document type holding an internal subset and accented text.
    auto r = parse_feed(*rss2);
    EXPECT_EQ(r.title, "linuxbox.hu - Linux apr\u00f3s\u00e1gok gy\u0171jtem\u00e9nye");
    EXPECT_EQ(r.entries.size(), 15u);
    for (const auto& e : r.entries) {
        EXPECT_FALSE(e.title.empty());
        EXPECT_TRUE(e.link.starts_with("http://linuxbox.hu/")) << e.link;
        EXPECT_FALSE(e.published.empty());
    }
}

}  // namespace
}  // namespace norvex::core
