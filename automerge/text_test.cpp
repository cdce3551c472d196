/*
 * Tests the text difference on two levels. Edit scripts over plain integers are replayed and their
 * cost compared with what a longest common subsequence allows. Then documents are taken from one
 * text to another, and the patches between the two sets of heads become hunks at old-text
 * positions, which are applied and checked against grapheme boundaries. When the oracle is
 * available, the same rows go to it as JSON and its patches must equal ours. Rows are matched by
 * index and built twice, so their order and content must not vary between calls.
 */
#include "automerge/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "automerge/document.hpp"
#include "automerge/oracle_support.hpp"

namespace norvex::automerge {
namespace {

using nlohmann::json;

// Fills a table where t[i][j] is the longest common length of the first i elements of a and the
// first j of b. Row and column zero stay 0, so an empty input gives 0. For 0 1 0 against 1 0 the
// result is 2, so a minimal script costs 3 + 2 - 4 = 1.
size_t lcs(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
        }
    }
    return t[a.size()][b.size()];
}

// Random short sequences over small alphabets, where ties are everywhere: every script turns a
// into b, is ordered, and is as short as the longest common subsequence allows.
TEST(TextDiff, MyersIsMinimalAndCorrect) {
    std::mt19937 rng(3);
    for (int round = 0; round < 3000; ++round) {
        // Length 0 is in range, so empty inputs on either side occur too.
        std::uniform_int_distribution<size_t> len(0, round < 1500 ? 8 : 25);
        std::uniform_int_distribution<uint32_t> sym(0, round % 3 == 0 ? 1 : 3);
        std::vector<uint32_t> a(len(rng)), b(len(rng));
        for (auto& x : a) x = sym(rng);
        for (auto& x : b) x = sym(rng);
        auto edits = detail::myers(a, b);
        size_t cost = 0;
        std::vector<uint32_t> out;
        size_t next = 0;  // first element of a not yet copied
        size_t last_at = 0;
        for (const auto& e : edits) {
            ASSERT_GE(e.at, last_at);
            last_at = e.at;
            // An edit may not start inside a stretch already deleted. Equality is allowed: an
            // insertion may directly follow a deletion. This also keeps the copied range below
            // from running backwards.
            ASSERT_LE(next, e.at);
            out.insert(out.end(), a.begin() + static_cast<ptrdiff_t>(next), a.begin() + static_cast<ptrdiff_t>(e.at));
            next = e.at;
            if (e.insert) {
                out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(e.from),
                           b.begin() + static_cast<ptrdiff_t>(e.from + e.len));
            } else {
                next += e.len;
            }
            // Insertions and deletions both cost one per element, so replacing one element costs
            // two.
            cost += e.len;
        }
        out.insert(out.end(), a.begin() + static_cast<ptrdiff_t>(next), a.end());
        ASSERT_EQ(out, b) << "round " << round;
        ASSERT_EQ(cost, a.size() + b.size() - 2 * lcs(a, b)) << "round " << round;
    }
}

// Decodes UTF-8 by taking the sequence length from the lead byte and six bits from each byte after
// it. The bytes C3 A9 give 3, then 3 << 6 | 0x29, which is 0xE9. The input must be well-formed,
// since nothing is validated here.
std::u32string scalars_of(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        char32_t v = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; k < n; ++k) v = v << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(v);
        i += n;
    }
    return out;
}

// One change to the older text, with pos and del counted in its scalar values. As hunks() builds
// them, either del is 0 or insert is empty.
struct Hunk {
    size_t pos, del;
    std::string insert;
};

// Positions in the older text, the way the full-text diff reports them.
std::vector<Hunk> hunks(const std::vector<TextPatch>& patches) {
    std::vector<Hunk> out;
    // Net number of scalar values added by the patches so far; negative once more was deleted than
    // inserted. Patch indices include that shift, so it is subtracted: after inserting 2 at 3, a
    // deletion at 6 is at 4 in the older text.
    ptrdiff_t offset = 0;
    for (const auto& p : patches) {
        size_t pos = static_cast<size_t>(static_cast<ptrdiff_t>(p.index) - offset);
        if (p.kind == TextPatch::Kind::Splice) {
            EXPECT_EQ(p.length, scalars_of(p.text).size());
            out.push_back({pos, 0, p.text});
            offset += static_cast<ptrdiff_t>(p.length);
        } else {
            out.push_back({pos, p.length, ""});
            offset -= static_cast<ptrdiff_t>(p.length);
        }
    }
    return out;
}

// Scalar positions of the grapheme boundaries of a text.
std::vector<size_t> boundaries(std::string_view s) {
    std::vector<size_t> out;
    auto bytes = detail::grapheme_bounds(s);
    size_t scalar = 0, prev = 0;
    for (size_t b : bytes) {
        // Counts the bytes that are not UTF-8 continuation bytes, which is one per scalar value.
        // For an e with a combining accent followed by x, the byte bounds 0, 3, 4 become 0, 2, 3.
        for (size_t i = prev; i < b; ++i) scalar += (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
        prev = b;
        out.push_back(scalar);
    }
    return out;
}

struct Row {
    const char* what;
    std::string from, to;
};

// Texts over a few letters, spaces, a combining mark and an emoji sequence, edited at random:
// ties everywhere, graphemes of several scalar values.
std::vector<Row> random_rows(size_t n) {
    const char* pieces[] = {"a", "b", "c", " ", "e\u0301", "\U0001F469\u200D\U0001F4BB", "\u4EAC", "ab"};
    std::mt19937 rng(5);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), len(0, 30), edits(1, 6);
    std::vector<Row> out;
    for (size_t i = 0; i < n; ++i) {
        std::vector<std::string> a;
        for (size_t k = len(rng); k > 0; --k) a.push_back(pieces[pick(rng)]);
        auto b = a;
        for (size_t k = edits(rng); k > 0; --k) {
            // The upper end is b.size() itself, so a piece can be appended. That position cannot
            // be erased and falls through to the insertion, which also covers an empty b.
            std::uniform_int_distribution<size_t> at(0, b.size());
            size_t p = at(rng);
            if (rng() % 2 == 0 && p < b.size()) {
                b.erase(b.begin() + static_cast<ptrdiff_t>(p));
            } else {
                b.insert(b.begin() + static_cast<ptrdiff_t>(p), pieces[pick(rng)]);
            }
        }
        std::string from, to;
        for (const auto& x : a) from += x;
        for (const auto& x : b) to += x;
        // The edits may cancel each other out, so from and to can be equal here as well.
        out.push_back({"random", from, to});
    }
    return out;
}

// Hand-picked pairs for ties, empty sides and clusters of several scalar values. A CR LF pair is a
// single grapheme, so in the line ends row dropping the CR has to replace the whole pair, not
// delete one scalar value.
std::vector<Row> rows() {
    return {
        {"word replaced", "the quick brown fox", "the quick red fox"},
        {"word swap", "one two three", "three two one"},
        {"repeated letters", "aaaa", "aa"},
        {"repeated letters grown", "abababab", "abababababab"},
        {"letters shuffled", "abcabba", "cbabac"},
        {"combining mark removed", "cafe\u0301 au lait", "cafe au lait"},
        {"combining mark added", "resume", "re\u0301sume\u0301"},
        {"combining mark changed", "a\u0301b", "a\u0300b"},
        {"ZWJ emoji changed", "family: \U0001F468\u200D\U0001F469\u200D\U0001F467 yes",
         "family: \U0001F468\u200D\U0001F469\u200D\U0001F466 yes"},
        {"ZWJ emoji inserted", "hi there", "hi \U0001F469\u200D\U0001F4BB there"},
        {"flag inserted", "go team", "go \U0001F1EB\U0001F1F7 team"},
        {"CJK", "\u6771\u4EAC\u306F\u5927\u304D\u3044", "\u4EAC\u90FD\u306F\u5927\u304D\u3044"},
        {"identical", "same text", "same text"},
        {"from nothing", "", "new text"},
        {"to nothing", "old text", ""},
        {"line ends", "a\r\nb\r\nc", "a\nb\nc"},
        {"astral letters", "x\U0001F600y", "x\U0001F603y"},
        {"paragraph edit", "We study the structure of problem 12 in detail.\nResults follow.",
         "We study the shape of problem 12 in great detail.\nResults follow below."},
    };
}

// The generator's seed is fixed, so each call returns the same rows in the same order; the
// comparison by index with the oracle's answers depends on it.
std::vector<Row> all_rows() {
    auto out = rows();
    for (auto& r : random_rows(300)) out.push_back(std::move(r));
    return out;
}

struct Outcome {
    std::vector<TextPatch> patches;
    std::string text;
    bool second_commit;
};

// Builds the row's history in three steps: create the text object, fill it with the older text,
// update it to the newer one.
Outcome ours(const Row& r) {
    Document d;
    auto tx = d.transaction();
    ObjId t = tx.put_object(ObjId::root(), "text", ObjType::Text);
    tx.commit(1);
    auto tx1 = d.transaction();
    tx1.update_text(t, r.from);
    tx1.commit(2);
    // Taken between the two updates, so the diff covers only the step from r.from to r.to and not
    // the first filling of the text.
    Heads before = d.heads();
    auto tx2 = d.transaction();
    tx2.update_text(t, r.to);
    bool second = tx2.commit(3).has_value();
    return {d.diff_text(t, before, d.heads()), d.text(t), second};
}

std::vector<TextPatch> patches_of(const json& j) {
    std::vector<TextPatch> out;
    for (const auto& p : j) {
        if (p["action"] == "splice") {
            auto text = p["text"].get<std::string>();
            // The length is counted from the inserted text, as TextPatch defines it, so that whole
            // patches can be compared with ==.
            out.push_back({TextPatch::Kind::Splice, p["index"].get<size_t>(), text, scalars_of(text).size()});
        } else if (p["action"] == "del") {
            out.push_back({TextPatch::Kind::Delete, p["index"].get<size_t>(), {}, p["length"].get<size_t>()});
        } else {
            ADD_FAILURE() << "patch of another kind: " << p.dump();
        }
    }
    return out;
}

// Inserted and deleted scalar values both count: replacing five by three gives 8.
size_t edit_size(const std::vector<TextPatch>& ps) {
    size_t n = 0;
    for (const auto& p : ps) n += p.length;
    return n;
}

// Compact form for failure messages: inserting red at 10 and then deleting five at 13 prints as
// +10"red" -13x5.
std::string show(const std::vector<TextPatch>& ps) {
    std::string s;
    for (const auto& p : ps) {
        s += p.kind == TextPatch::Kind::Splice ? "+" + std::to_string(p.index) + "\"" + p.text + "\" "
                                               : "-" + std::to_string(p.index) + "x" + std::to_string(p.length) + " ";
    }
    return s;
}

// The hunks rebuild the newer text, never cut a grapheme, and the edit is as small as the
// reference's. Where several minimal edits exist we break ties as the reference does, so every
// row, not only those with one minimal edit, must match its patches exactly.
TEST(TextDiff, RowsAgainstTheOracle) {
    // Stays null without the oracle; the checks that need only our own output still run.
    json want;
    if (testing::oracle_available()) {
        json pairs = json::array();
        for (const auto& r : all_rows()) pairs.push_back({{"from", r.from}, {"to", r.to}});
        auto file = testing::scratch_dir() / "text_pairs.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the oracle is started on it.
        std::ofstream(file) << pairs.dump();
        want = testing::oracle("textdiff '" + file.string() + "'");
    }
    auto all = all_rows();
    for (size_t i = 0; i < all.size(); ++i) {
        const Row& r = all[i];
        SCOPED_TRACE(std::string(r.what) + " " + std::to_string(i));
        Outcome got = ours(r);
        EXPECT_EQ(got.text, r.to);
        EXPECT_EQ(got.second_commit, r.from != r.to);  // identical texts make no change

        // Apply the hunks, all at positions of the older text, from the last to the first.
        std::u32string from = scalars_of(r.from), rebuilt = from;
        auto hs = hunks(got.patches);
        auto from_bounds = boundaries(r.from);
        // A replacement moves only what lies behind it, so going backwards keeps the positions of
        // the remaining hunks valid.
        for (auto h = hs.rbegin(); h != hs.rend(); ++h) {
            // replace() would quietly shorten a deletion that runs past the end, so the bound is
            // checked first.
            ASSERT_LE(h->pos + h->del, rebuilt.size());
            rebuilt.replace(h->pos, h->del, scalars_of(h->insert));
            EXPECT_TRUE(std::binary_search(from_bounds.begin(), from_bounds.end(), h->pos)) << h->pos;
            EXPECT_TRUE(std::binary_search(from_bounds.begin(), from_bounds.end(), h->pos + h->del));
        }
        EXPECT_EQ(rebuilt, scalars_of(r.to));
        for (const auto& h : hs) EXPECT_TRUE(h.del == 0 || h.insert.empty());
        // Where the pieces land in the newer text, graphemes are whole too.
        auto to_bounds = boundaries(r.to);
        // Carries old positions over to the newer text. Inserting 3 at 10 covers 10 to 13 and sets
        // shift to 3; deleting 5 at old position 10 then lands at 13 and leaves shift at -2.
        ptrdiff_t shift = 0;
        for (const auto& h : hs) {
            auto at = static_cast<size_t>(static_cast<ptrdiff_t>(h.pos) + shift);
            EXPECT_TRUE(std::binary_search(to_bounds.begin(), to_bounds.end(), at));
            size_t n = scalars_of(h.insert).size();
            EXPECT_TRUE(std::binary_search(to_bounds.begin(), to_bounds.end(), at + n));
            shift += static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(h.del);
        }

        if (want.is_null()) continue;
        EXPECT_EQ(want[i]["text"], r.to);
        auto theirs = patches_of(want[i]["patches"]);
        // Compared apart from the patches themselves, so a failure shows whether the edit has
        // another size or only breaks a tie differently.
        EXPECT_EQ(edit_size(got.patches), edit_size(theirs)) << show(got.patches) << "| " << show(theirs);
        EXPECT_EQ(got.patches, theirs) << show(got.patches) << "| " << show(theirs);
    }
}

}  // namespace
}  // namespace norvex::automerge
