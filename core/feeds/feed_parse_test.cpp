/*
 * Checks parse_feed and arxiv_identity_of_link on small documents written in place, on fixtures
 * from testdata/feeds and on feeds of up to 2 MiB. Many small RSS cases go through rss(), which
 * wraps items in a channel, so a test writes only the part it is about. Encoding rows pass through
 * encoded(), which turns a UTF-8 document into the bytes of another encoding before the reader
 * sees it. The large documents are parsed in a child process that hands back a line of sizes, and
 * their CPU time is held against an ordinary feed measured first in the same test.
 */
#include "core/feeds/feed_parse.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <iconv.h>

#include <filesystem>

#include "base/testing/child.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {
namespace {

using ::testing::ElementsAre;

// `items` goes in unescaped, so a test can pass cut or broken markup. The closing channel and rss
// tags still follow it, and the channel's own title is "Feed".
std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed</title>" + items + "</channel></rss>";
}

// The refused rows each fail on one point: too few digits after the dot (2401.123), another host,
// a host that merely ends in the same letters (notarxiv.org), and a path that is neither abs nor
// pdf. The accepted ones show that a ".pdf" ending or a closing slash is not part of the id, and
// that the old style "hep-th/9901001" keeps its slash.
TEST(FeedParse, ArxivIdentityOfLinks) {
    struct Case {
        const char* link;
        // nullopt means the link must give no id. A link can have an id and still no version, as
        // the pdf row does.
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
        // The link is printed with each failure, since the loop would otherwise not say which row
        // broke.
        auto got = arxiv_identity_of_link(c.link);
        EXPECT_EQ(got.arxiv_id, c.id) << c.link;
        EXPECT_EQ(got.version, c.version) << c.link;
    }
}

// The first item is a full arXiv entry, the second a near miss: its description has "Abstract:"
// but no announce type, so the text must stay whole.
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
    // A run of newline, tab and space inside a title becomes one space.
    EXPECT_EQ(a.title, "Graph nets");
    // The preamble up to and including "Abstract:" is gone, and "&amp;" is decoded in what
    // remains.
    EXPECT_EQ(a.summary, "We study & prove.");
    // One creator element holds several names. It is split at commas, the parts are trimmed and
    // the empty part between ",," is dropped, so four commas' worth of text gives three authors.
    // The TeX accent in the first name has become a single character.
    EXPECT_THAT(a.authors, ElementsAre("A. Schr\u00f6der", "B", "C"));
    // The date is trimmed but otherwise kept as written; the reader does not convert it.
    EXPECT_EQ(a.published, "Mon, 15 Jan 2024 20:00:00 -0500");
    EXPECT_EQ(a.arxiv_id, "2401.01234");
    EXPECT_EQ(a.version, 2);
    const auto& b = feed.entries[1];
    // "&mdash;" is a known name and becomes a dash, while "&eacute;" is not known and vanishes,
    // leaving just the "x" after it.
    EXPECT_EQ(b.title, "Plain \u2014 x");
    // A mailto address is not taken as an entry's link, so the field stays empty.
    EXPECT_EQ(b.link, "");
    EXPECT_EQ(b.summary, "arXiv: no type Abstract: kept");
}

// Covers the places where the same fact may be written in different ways: which of several links
// counts, an author with or without a name element, and a guid standing in for a link.
TEST(FeedParse, AtomLinksGuidsAndAuthors) {
    auto feed = parse_feed(
        "<feed xmlns='http://www.w3.org/2005/Atom'><title>F</title>"
        "<entry><title>E</title><link rel='related' href='https://r/x'/><link rel='alternate' href='HTTPS://a/x'/>"
        "<author><name>A</name></author><author>editor (B)</author><updated>2024-01-01T00:00:00Z</updated>"
        "<content>c</content></entry></feed>");
    ASSERT_EQ(feed.entries.size(), 1u);
    // The related link comes first but the alternate one is taken. Its upper-case scheme is
    // accepted and kept as written, so the scheme test must ignore case.
    EXPECT_EQ(feed.entries[0].link, "HTTPS://a/x");
    // The first author's text comes from its name child; the second has no child and gives its own
    // text.
    EXPECT_THAT(feed.entries[0].authors, ElementsAre("A", "editor (B)"));
    // This entry has no published element, so the updated one fills the field; likewise its
    // content fills the summary on the next line.
    EXPECT_EQ(feed.entries[0].published, "2024-01-01T00:00:00Z");
    EXPECT_EQ(feed.entries[0].summary, "c");

    // A guid serves as the link when the item has none, unless isPermaLink is "false", which says
    // that the guid is only an identifier even if it looks like a URL.
    auto guids = parse_feed(rss("<item><title>g</title><guid>https://g/1</guid></item>"
                                "<item><title>h</title><guid isPermaLink=\"false\">https://g/2</guid></item>"));
    ASSERT_EQ(guids.entries.size(), 2u);
    EXPECT_EQ(guids.entries[0].link, "https://g/1");
    EXPECT_EQ(guids.entries[1].link, "");
}

// An entry is kept only once its end has been read, so damage costs the entry it falls in and not
// those before or after it.
TEST(FeedParse, BrokenDocumentsKeepWhatWasComplete) {
    // A truncated document drops the open entry.
    auto cut = parse_feed(rss("<item><title>one</title></item><item><title>tw"));
    // rss() still adds the closing channel and rss tags after "tw", but no item end tag comes, so
    // the second entry is never completed.
    ASSERT_EQ(cut.entries.size(), 1u);
    EXPECT_EQ(cut.entries[0].title, "one");
    // Broken markup inside an entry costs that entry only; the reader goes on after it.
    auto broken = parse_feed(rss("<item><title>bad</title><link x=>y</link></item><item><title>good</title></item>"));
    // The attribute without a value is the fault here. The count of one shows that the bad entry
    // was dropped, not kept with half its fields.
    ASSERT_EQ(broken.entries.size(), 1u);
    EXPECT_EQ(broken.entries[0].title, "good");
    // A "<" inside an attribute value read before the fault is no tag of its own.
    auto inside = parse_feed(rss("<item><link href='<item>' ?></item><item><title>next</title></item>"));
    // Were the quoted "<item>" taken for a start tag, the item end tag that follows would close it
    // as an entry of its own and the count would be two.
    ASSERT_EQ(inside.entries.size(), 1u);
    EXPECT_EQ(inside.entries[0].title, "next");
    // A body that is no feed, or is empty, gives no entries and no exception; the caller cannot
    // tell it from a feed without items.
    EXPECT_TRUE(parse_feed("not xml at all").entries.empty());
    EXPECT_TRUE(parse_feed("").entries.empty());
    auto cdata = parse_feed(rss("<item><title><![CDATA[a <b> & c]]></title></item>"));
    ASSERT_EQ(cdata.entries.size(), 1u);
    // Inside CDATA the tag and the lone ampersand are plain text and reach the title unchanged.
    EXPECT_EQ(cdata.entries[0].title, "a <b> & c");
}

// Numeric references are decoded when they name a character and left as written when they do not,
// so a reader of the title sees what was refused. Unknown named ones are dropped instead.
TEST(FeedParse, CharacterReferences) {
    struct Case {
        const char* written;
        const char* read;
    };
    // Hexadecimal 2014 and decimal 8212 are the same character. The refused numbers sit at the
    // edges: zero, a surrogate (D800), 110000, which is one past the last code point 10FFFF, and a
    // decimal too large for 32 bits.
    const Case cases[] = {
        {"a&#x2014;b", "a\u2014b"},
        {"a&#X2014;b", "a\u2014b"},
        {"a&#8212;b", "a\u2014b"},
        {"&#x41;&#66;&#x0063;", "ABc"},
        {"&#x1F600;", "\U0001F600"},
        {"&amp;#x41;", "&#x41;"},  // decoded once
        {"&#xD800;", "&#xD800;"},  // a surrogate is no character
        {"&#x110000;", "&#x110000;"},
        {"&#0;", "&#0;"},
        {"&#xG1;", "&#xG1;"},
        {"&#x;", "&#x;"},
        {"&#99999999999;", "&#99999999999;"},
        {"fish & chips", "fish & chips"},  // no ";" near
        {"caf&eacute;", "caf"},  // an unknown named one is dropped
        {"&lsquo;q&rsquo; &ldquo;Q&rdquo;&hellip;&ndash;", "\u2018q\u2019 \u201cQ\u201d\u2026\u2013"},
    };
    for (const auto& c : cases) {
        auto feed = parse_feed(rss(std::string("<item><title>") + c.written + "</title></item>"));
        // Stops the test before entries[0] is read from an empty vector.
        ASSERT_EQ(feed.entries.size(), 1u) << c.written;
        EXPECT_EQ(feed.entries[0].title, c.read) << c.written;
    }
    // In attribute values too.
    auto link = parse_feed(rss("<item><link href='https://e.test/?a=1&#x26;b=2&#38;c=3'/></item>"));
    ASSERT_EQ(link.entries.size(), 1u);
    // Hexadecimal 26 and decimal 38 both mean "&", so the two references must give the same
    // separator in the link.
    EXPECT_EQ(link.entries[0].link, "https://e.test/?a=1&b=2&c=3");
}

// `text` (UTF-8) in another encoding, by the C library's converter rather than the one the
// reader uses, so the two are checked against each other.
std::string encoded(const std::string& text, const char* encoding) {
    // iconv_open takes the target encoding first and the source second.
    iconv_t cd = iconv_open(encoding, "UTF-8");
    // Failure is reported as -1 cast to the handle type, not as null.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot write " << encoding;
        return {};
    }
    // Four output bytes for each input byte, and a few over, is ample for the encodings in the
    // table: UTF-16, the widest for ASCII text, needs two.
    std::string out(text.size() * 4 + 16, '\0');
    // iconv's signature wants a non-const input pointer, although it only reads the text.
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* to = out.data();
    size_t out_left = out.size();
    // iconv moves `to` and lowers `out_left` as it writes. A failure here fails the test, and what
    // was converted so far is still returned.
    if (iconv(cd, &in, &in_left, &to, &out_left) == static_cast<size_t>(-1)) {
        ADD_FAILURE() << "iconv cannot write the text in " << encoding;
    }
    iconv_close(cd);
    // Cuts off the unused end of the buffer. For 100 ASCII bytes in UTF-16 the buffer is 416
    // bytes, 216 are left over, and 200 remain.
    out.resize(out.size() - out_left);
    return out;
}

// Each row builds one document, writes it in `bytes_in` and has it read with the labels in
// `declared` and `served`. Since the three are separate, a row can also give a label that does not
// fit the bytes.
TEST(FeedParse, DeclaredEncodings) {
    struct Case {
        const char* name;
        const char* declared;  // the XML declaration's encoding, none when null
        const char* served;    // the HTTP charset, none when null
        const char* bytes_in;  // what the bytes are really in (iconv's name)
        const char* bom;
        std::vector<std::string> titles;  // the feed's, then its entries'
        // Null when the feed must be read; otherwise the exact message of the exception.
        const char* error;
    };
    // The byte numbers in the errors count from zero and point at the first title letter. The
    // declaration with encoding='utf-8' takes 39 bytes and the markup up to the title 35, hence
    // 74; without an encoding the declaration takes 22, hence 57. In the message of a refused
    // label, characters such as quotes, "<" and commas appear as "?".
    const Case cases[] = {
        {"windows-1251", "windows-1251", nullptr, "CP1251", "",
         {"Новости науки", "Первая статья", "Вторая статья", "Третья статья"}, nullptr},
        {"KOI8-R", "koi8-r", nullptr, "KOI8-R", "",
         {"Детский журнал \"Клёпа\"", "Ёжик в тумане", "Сказки", "Загадки"}, nullptr},
        {"ISO-8859-2 from the HTTP charset", nullptr, "ISO-8859-2", "ISO-8859-2", "",
         {"Zprávy z vědy", "Žluťoučký kůň", "Łódź i okolice", "Őszi hírek"}, nullptr},
        {"EUC-KR", "EUC-KR", nullptr, "EUC-KR", "", {"한국어 소식", "첫째 기사", "둘째 기사", "셋째 기사"}, nullptr},
        {"Shift_JIS", "Shift_JIS", nullptr, "SHIFT_JIS", "",
         {"日本語のニュース", "最初の記事", "二番目の記事", "三番目の記事"}, nullptr},
        {"Big5 from the HTTP charset", nullptr, "big5", "BIG5", "", {"中文新聞", "第一篇文章", "第二篇文章", "第三篇文章"},
         nullptr},
        {"declaration wins over a wrong HTTP charset", "windows-1251", "iso-8859-1", "CP1251", "",
         {"Новости", "Один", "Два", "Три"}, nullptr},
        {"UTF-16 with a byte-order mark", "UTF-16", nullptr, "UTF-16LE", "\xFF\xFE",
         {"Überblick", "Ära", "Öl", "Übung"}, nullptr},
        {"UTF-16 declared in ASCII reads as UTF-8", "utf-16", nullptr, "UTF-8", "", {"Ärger", "a", "b", "c"}, nullptr},
        {"UTF-8 by default", nullptr, nullptr, "UTF-8", "", {"Grüße", "ä", "ö", "ü"}, nullptr},
        {"declared UTF-8, written in windows-1251", "utf-8", nullptr, "CP1251", "", {"Новости", "Один", "Два", "Три"},
         "feed is not valid UTF-8 text (byte 74)"},
        {"nothing declared, written in KOI8-R", nullptr, nullptr, "KOI8-R", "", {"Новости", "Один", "Два", "Три"},
         "feed is not valid UTF-8 text (byte 57)"},
        {"served as KOI8-R, written in UTF-8", nullptr, "koi8-r", "UTF-8", "", {"ok", "a", "b", "c"}, nullptr},
        {"an encoding nobody knows", "x-klingon", nullptr, "UTF-8", "", {"T", "a", "b", "c"},
         "feed encoding \"x-klingon\" cannot be read"},
        {"an encoding that reads as nothing", nullptr, "iso-2022-kr", "UTF-8", "", {"T", "a", "b", "c"},
         "feed encoding \"iso-2022-kr\" cannot be read"},
        {"a label with odd characters", "a\"b<c", nullptr, "UTF-8", "", {"T", "a", "b", "c"},
         "feed encoding \"a?b?c\" cannot be read"},
        // Labels outside the web's list that ICU and iconv read.
        {"IBM855", "IBM855", nullptr, "IBM855", "", {"Новости науки", "Ђорђе", "Љубав", "Џем"}, nullptr},
        {"MacCyrillic", "MacCyrillic", nullptr, "MACCYRILLIC", "", {"Новости", "Ёлка", "Їжак", "Ў"}, nullptr},
        // Microsoft's tables: circled digits of CP932, and a syllable of CP949 beyond EUC-KR.
        {"CP932 from the HTTP charset", nullptr, "CP932", "CP932", "", {"①日本語", "②記事", "③", "㈱"}, nullptr},
        {"CP949 from the HTTP charset", nullptr, "CP949", "CP949", "", {"똠방각하", "첫째", "둘째", "셋째"}, nullptr},
        {"not the encoding of an ASCII declaration", "UTF-7", nullptr, "UTF-8", "", {"T", "a", "b", "c"},
         "feed encoding \"UTF-7\" cannot be read"},
        {"an EBCDIC name", nullptr, "IBM037", "UTF-8", "", {"T", "a", "b", "c"},
         "feed encoding \"IBM037\" cannot be read"},
        {"an ICU name with options", nullptr, "UTF-8,swaplfnl", "UTF-8", "", {"T", "a", "b", "c"},
         "feed encoding \"UTF-8?swaplfnl\" cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The label is put in single quotes because one row's label contains a double quote, which
        // would otherwise end the attribute early.
        std::string doc = c.declared ? fmt::format("<?xml version=\"1.0\" encoding='{}'?>\n", c.declared)
                                     : std::string("<?xml version=\"1.0\"?>\n");
        doc += "<rss version=\"2.0\"><channel><title>" + c.titles[0] + "</title>";
        for (size_t i = 1; i < c.titles.size(); ++i) {
            doc += fmt::format("<item><title>{}</title><link>https://example.test/{}</link></item>", c.titles[i], i);
        }
        doc += "</channel></rss>";
        // The whole document is converted, declaration included, so in the UTF-16 row even the
        // markup is two bytes a character. The mark is put in front afterwards as raw bytes.
        const std::string bytes = c.bom + encoded(doc, c.bytes_in);
        if (std::string_view(c.bytes_in) != "UTF-8") {
            // Otherwise the row would not show the reader reading another encoding.
            ASSERT_FALSE(base::is_valid_utf8(bytes));
        }
        const std::optional<std::string> served = c.served ? std::optional<std::string>(c.served) : std::nullopt;
        if (c.error) {
            try {
                // Reaching the next line means that nothing was thrown, which is itself a failure
                // for this row.
                parse_feed(bytes, served);
                ADD_FAILURE() << "read without an error";
            } catch (const ServiceError& e) {
                EXPECT_EQ(e.kind(), ServiceError::Upstream);
                EXPECT_EQ(e.message(), c.error);
            }
            // An error row has no feed to compare, so the title checks below are skipped.
            continue;
        }
        const ParsedFeed feed = parse_feed(bytes, served);
        EXPECT_EQ(feed.title, c.titles[0]);
        ASSERT_EQ(feed.entries.size(), c.titles.size() - 1);
        // titles[0] belongs to the feed, so entry i - 1 goes with titles[i]; four titles mean
        // three entries.
        for (size_t i = 1; i < c.titles.size(); ++i) EXPECT_EQ(feed.entries[i - 1].title, c.titles[i]);
    }
}

// Reads from the source tree, so these tests need testdata/feeds to be there when they run.
std::string feed_fixture(const char* name) {
    return norvex::testing::read_file(norvex::testing::source_dir() / "testdata/feeds" / name);
}

// Fixtures of ours in the shapes real sites wrote feeds: an ASCII Atom weblog with namespaces,
// a style-sheet instruction, comments, XHTML and CDATA content; an RSS 2.0 feed in Hungarian with a
// document type holding an internal subset (whose declarations and comments hold ">").
TEST(FeedParse, FeedsInTheShapesSitesWrite) {
    const ParsedFeed atom = parse_feed(feed_fixture("atom_weblog.xml"));
    EXPECT_EQ(atom.title, "notes.norvex.test");
    ASSERT_EQ(atom.entries.size(), 4u);
    // One shape serves both fixtures. An empty author list is an expectation too: the entry must
    // have no authors.
    struct Entry {
        const char* title;
        const char* link;
        const char* published;
        std::vector<std::string> authors;
        const char* summary;
    };
    // Dates keep the form and zone offset of the document. Tags that were escaped or in CDATA
    // remain as text, as in the "<em>" title, while a title broken over lines is joined with
    // single spaces.
    const Entry atom_entries[] = {
        {"Keeping a reading log", "http://notes.norvex.test/2004/06/03/reading-log", "2004-06-03T09:22:31Z",
         {"Mara Quill"}, "One line a day & the week shows."},
        {"Citations <em>by hand</em>", "http://notes.norvex.test/2004/05/28/citations", "2004-05-28T18:05:00-04:00", {},
         "Why the colon goes where it goes."},
        {"A title written over three lines", "http://notes.norvex.test/2004/05/20/lines", "2004-05-20T07:45:12Z",
         {"Mara Quill", "Tobin Ash"}, "<p>Markup in <b>CDATA</b>.</p>"},
        {"Footnotes, again", "http://notes.norvex.test/2004/05/11/footnotes", "2004-05-11T12:00:00Z", {"Tobin Ash"},
         "Numbered, at the foot of the page."},
    };
    // The counts were asserted above, so indexing is in range; a changed fixture needs its count,
    // its table and this bound changed together.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(atom_entries[i].title);
        EXPECT_EQ(atom.entries[i].title, atom_entries[i].title);
        EXPECT_EQ(atom.entries[i].link, atom_entries[i].link);
        EXPECT_EQ(atom.entries[i].published, atom_entries[i].published);
        EXPECT_EQ(atom.entries[i].authors, atom_entries[i].authors);
        EXPECT_EQ(atom.entries[i].summary, atom_entries[i].summary);
        // None of these links is on the arXiv site, so no identity may be made up for them.
        EXPECT_FALSE(atom.entries[i].arxiv_id.has_value());
    }

    const ParsedFeed r = parse_feed(feed_fixture("rss_with_doctype.xml"));
    EXPECT_EQ(r.title, "dunántúli.norvex.test - Linux írások gyűjteménye");
    ASSERT_EQ(r.entries.size(), 5u);
    // Here the dates are in the RSS mail style, and one author is written as an address with the
    // name in brackets, which is kept whole.
    const Entry rss_entries[] = {
        {"Kernelfordítás lépésről lépésre", "http://dunantuli.norvex.test/irasok/kernel",
         "Mon, 12 Sep 2005 10:15:00 +0200", {"Kovács Ödön"}, "Hogyan fordítsunk saját kernelt \u2013 részletesen."},
        {"Ékezetes fájlnevek a héjban", "http://dunantuli.norvex.test/irasok/ekezet", "Sun, 11 Sep 2005 21:40:00 +0200",
         {"szerkeszto@dunantuli.norvex.test (Szerkesztő Úr)"}, "Az <b>őrült</b> ű és ő betűk."},
        {"Nyomtatás hálózaton", "http://dunantuli.norvex.test/irasok/nyomtatas", "Sat, 10 Sep 2005 08:00:00 +0200", {},
         "Egy régi nyomtató új élete."},
        {"Mentés \u2014 de hová?", "http://dunantuli.norvex.test/irasok/mentes", "Fri, 09 Sep 2005 17:30:00 +0200", {},
         "Szalag, lemez vagy felhő\u2026"},
        {"Levelezés a terminálban", "http://dunantuli.norvex.test/irasok/levelezes", "Thu, 08 Sep 2005 12:05:00 +0200",
         {}, "Gyors és egyszerű."},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(rss_entries[i].title);
        EXPECT_EQ(r.entries[i].title, rss_entries[i].title);
        EXPECT_EQ(r.entries[i].link, rss_entries[i].link);
        EXPECT_EQ(r.entries[i].published, rss_entries[i].published);
        EXPECT_EQ(r.entries[i].authors, rss_entries[i].authors);
        EXPECT_EQ(r.entries[i].summary, rss_entries[i].summary);
    }
}

// Whole feeds made to hurt the reader, at most the 2 MiB a download may bring. Each is read in
// a child process, so a crash shows as a failed row rather than a lost test run. The memory bound
// is what the child's resident size may grow by; the work bound compares its CPU time with that
// of an ordinary feed of the same size read the same way, with room for a loaded machine: a
// reader that went quadratic on these would take minutes where the ordinary feed takes well
// under a second.
TEST(FeedParse, HostileFeedsStayWithinBounds) {
    constexpr size_t kCap = 2'097'152;
    // Adds whole units only, so the result may fall short of `bytes` by less than one unit and
    // never cuts a tag in half.
    const auto repeat = [](std::string_view unit, size_t bytes) {
        std::string out;
        out.reserve(bytes);
        while (out.size() + unit.size() <= bytes) out += unit;
        return out;
    };
    const std::string head = "<rss><channel><title>T</title>";
    const std::string tail = "<item><title>after</title></item></channel></rss>";
    // The 200 bytes held back leave room for head (30 bytes) and tail (49), which keeps the
    // document under the cap. The tail's item proves that the reader got through the filler.
    const auto filled = [&](std::string_view unit) { return head + repeat(unit, kCap - 200) + tail; };

    // Gives sizes instead of contents, so a failed row does not print a megabyte of text. The
    // title "after" shows up as title:5.
    const auto summary = [](const ParsedFeed& f) {
        std::string out = fmt::format("title={} entries={}", f.title, f.entries.size());
        for (const auto& e : f.entries) {
            out += fmt::format(" [title:{} summary:{} authors:{}", e.title.size(), e.summary.size(), e.authors.size());
            if (!e.authors.empty()) out += fmt::format(" first:{}", e.authors[0].size());
            out += ']';
        }
        return out;
    };
    const auto read_in_child = [&](const std::string& doc, double cpu_limit) {
        return norvex::testing::run_measured_in_child([&] { return summary(parse_feed(doc)); }, cpu_limit);
    };

    std::string ordinary = head;
    // An item is about 127 bytes, so stopping at 400 below the cap leaves room for the last one
    // and the tail.
    for (int i = 0; ordinary.size() < kCap - 400; ++i) {
        ordinary += fmt::format("<item><title>Entry {}</title><link>https://e.test/{}</link>"
                                "<description>Some words &amp; more words.</description></item>", i, i);
    }
    ordinary += tail;
    // Must run before the cases, because their limit is computed from its time.
    const auto baseline = read_in_child(ordinary, 0);
    ASSERT_TRUE(baseline.returned) << baseline.ending() << ": " << baseline.text;
    // The fixed two seconds keep the bound usable when the baseline is tiny: 0.1 s gives 3 s,
    // where ten times alone would give 1 s.
    const double work_bound = 10 * baseline.cpu_seconds + 2.0;

    struct Case {
        const char* name;
        std::string doc;
        std::string expected;
    };
    const std::string long_text(1 << 20, 'x');
    // The rows put much text before many tags, so work repeated at each tag would show. With 1 MiB
    // of title and some 131,000 end tags, rescanning the text each time would touch over 130 GB.
    // The expected sizes also say that repeated end tags neither add to a field nor clear it, and
    // that a name closed 8192 times is still one author.
    const Case cases[] = {
        {"a feed of nothing but comments", filled("<!---->"), "title=T entries=1 [title:5 summary:0 authors:0]"},
        {"processing instructions", filled("<?x?>"), "title=T entries=1 [title:5 summary:0 authors:0]"},
        {"declarations", filled("<!x>"), "title=T entries=1 [title:5 summary:0 authors:0]"},
        {"long text, then unknown end tags", head + "<item><description>" + long_text + repeat("</x>", kCap / 2 - 200) +
                                                 "</description></item>" + tail,
         "title=T entries=2 [title:0 summary:1048576 authors:0] [title:5 summary:0 authors:0]"},
        {"long text, then end tags that read it", head + "<item><title>" + long_text +
                                                      repeat("</title>", kCap / 2 - 200) + "</item>" + tail,
         "title=T entries=2 [title:1048576 summary:0 authors:0] [title:5 summary:0 authors:0]"},
        {"long text, then one name end tag after another",
         head + "<item><author>" + std::string(64 << 10, 'n') + repeat("</name>", 8192 * 7) + "</author></item>" + tail,
         "title=T entries=2 [title:0 summary:0 authors:1 first:65536] [title:5 summary:0 authors:0]"},
        {"outside entries, blank text then title end tags", "<rss><channel><title>" + std::string(1 << 20, ' ') +
                                                                repeat("</title>", kCap / 2 - 200) + "</channel></rss>",
         "title= entries=0"},
        {"a run of ampersands", head + "<item><title>" + repeat("&", kCap - 300) + "</title></item></channel></rss>",
         fmt::format("title=T entries=1 [title:{} summary:0 authors:0]", kCap - 300)},
        {"a tag whose attribute values hold tag starts", head + "<a" + repeat(" b='<'", kCap - 300) + " !>" + tail,
         "title=T entries=1 [title:5 summary:0 authors:0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the table itself: a row above the cap would test a size that a download cannot
        // have.
        ASSERT_LE(c.doc.size(), kCap);
        // Stopped a little past the bound, so a reader gone quadratic fails here in seconds.
        const auto run = read_in_child(c.doc, work_bound + 1);
        EXPECT_TRUE(run.returned) << run.ending() << ": " << run.text;
        // If the child did not return, this fails as well; the line above says how it ended.
        EXPECT_EQ(run.text, c.expected);
        // 96 MiB, which is 48 times the largest document.
        EXPECT_LT(run.rss_growth_kib, 96 * 1024);
        EXPECT_LT(run.cpu_seconds, work_bound) << "baseline " << baseline.cpu_seconds << " s";
    }
}

}  // namespace
}  // namespace norvex::core
