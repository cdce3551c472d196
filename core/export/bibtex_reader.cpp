/*
 * Reads BibTeX text into entries, and those entries into paper records. Parser makes one pass over
 * the text with a shared position, collecting abbreviations and entries, and fills in
 * cross-references once the whole text has been read, so a parent may stand after its child. A
 * syntax or size failure travels as an exception and leaves parse_bibtex_entries as a message with
 * byte offsets. The remaining functions interpret raw field values, whose inner braces are kept
 * until then because name splitting needs them; parse_bibtex ties both halves together.
 */
#include "core/export/bibtex_reader.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/formats/identifiers.hpp"
#include "core/formats/tex_accents.hpp"

namespace norvex::core {

namespace {

// Plain comparisons keep the result independent of the locale, and a negative char, as in UTF-8
// text, simply fails to match.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What a field costs beyond its text, so that many empty fields count too.
constexpr size_t kFieldAllowance = 32;

// Changes ASCII letters alone, so UTF-8 bytes pass through and the length stays the same. Entry
// types, field names, abbreviations and the word "and" are compared in this form; citation keys
// are not and stay case-sensitive.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Field names and abbreviations.
bool is_ident_char(char c) {
    // Bytes from 0x80 up are accepted so that UTF-8 names stay whole. The cast is needed because
    // char may be signed, and such bytes would then compare as negative.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':' || c == '+' || c == '/' || static_cast<unsigned char>(c) >= 0x80;
}

// Citation keys allow more than identifiers (dots, for one), but never a delimiter.
bool is_key_char(char c) {
    return !is_space(c) && std::string_view(",{}()\"=#").find(c) == std::string_view::npos;
}

// Names the punctuation an error message can report as found. A null result tells fail_expected to
// report what it wanted instead.
const char* token_name(char c) {
    switch (c) {
        case '{': return "opening brace";
        case '}': return "closing brace";
        case ',': return "comma";
        case '"': return "double quote";
        case '=': return "equals";
        case '.': return "decimal point";
        default: return nullptr;
    }
}

// The parser looks here after its own table, so a text that defines "jan" with @string overrides
// the built-in month. Keys are lower case, as is the name looked up.
const std::map<std::string, std::string, std::less<>>& month_macros() {
    static const std::map<std::string, std::string, std::less<>> kMonths{
        {"jan", "January"}, {"feb", "February"}, {"mar", "March"},     {"apr", "April"},
        {"may", "May"},     {"jun", "June"},     {"jul", "July"},      {"aug", "August"},
        {"sep", "September"}, {"oct", "October"}, {"nov", "November"}, {"dec", "December"}};
    return kMonths;
}

// Thrown by Parser::fail and caught in parse_bibtex_entries; it carries the finished message,
// offsets included.
struct ParseFailure {
    std::string text;
};

// One parser serves one text: run moves the entries out at the end. It holds a view, so the text
// must outlive it, while the entries own copies of their strings and do not depend on the text
// afterwards.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text), budget_(bibtex_expansion_budget(text.size())) {}

    std::vector<BibEntry> run() {
        // Between entries only "@" means anything, except in a "%" comment, which runs to the
        // end of its line: an address or a commented-out entry there is no command.
        while (pos_ < s_.size()) {
            // Text between entries needs no syntax of its own: the search jumps over it. In "notes
            // @book{a}" the first command starts at offset 6.
            const size_t at = s_.find_first_of("@%", pos_);
            if (at == std::string_view::npos) break;
            pos_ = at;
            if (s_[at] == '%') {
                const size_t nl = s_.find('\n', at);
                pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
                continue;
            }
            command();
        }
        // Done after the loop because a child may name a parent that appears later, and because
        // keys_ must be complete before it is searched.
        resolve_references();
        return std::move(entries_);
    }

private:
    // Offsets count bytes from the start of the text, with the end exclusive, so a message for one
    // character at offset 12 ends in "12-13".
    [[noreturn]] void fail(std::string_view description, size_t start, size_t end) {
        throw ParseFailure{fmt::format("{}: {}-{}", description, start, end)};
    }
    [[noreturn]] void fail_expected(std::string_view what) {
        // The end of the text must be tested first, since the next line reads the character at
        // pos_. After that a known punctuation mark is reported as unexpected, and anything else
        // by what was wanted: a comma in place of "=" gives "unexpected comma", a letter gives
        // "expected equals".
        if (eof()) fail("unexpected end of file", s_.size(), s_.size());
        if (const char* name = token_name(s_[pos_])) fail(fmt::format("unexpected {}", name), pos_, pos_ + 1);
        fail(fmt::format("expected {}", what), pos_, pos_ + 1);
    }

    // Counts what the reader makes against the budget of the whole text.
    void charge(size_t bytes, size_t start, size_t end) {
        // Since produced_ never exceeds budget_, the subtraction cannot wrap. Adding first and
        // comparing afterwards could overflow for a huge count.
        if (bytes > budget_ - produced_) {
            fail(fmt::format("text expands to more than {} bytes", budget_), start, end);
        }
        produced_ += bytes;
    }

    bool eof() const { return pos_ >= s_.size(); }
    // The null character at the end of the text matches no delimiter, so callers can compare
    // without testing for the end themselves and reach fail_expected, which reports it.
    char cur() const { return eof() ? '\0' : s_[pos_]; }

    // Inside commands "%" starts a comment that runs to the end of the line.
    void skip_ws() {
        while (!eof()) {
            if (is_space(s_[pos_])) {
                ++pos_;
            } else if (s_[pos_] == '%') {
                while (!eof() && s_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    // Skips white space and comments before the character but none after it; the caller does that
    // where it matters.
    void expect(char c, std::string_view name) {
        skip_ws();
        if (cur() != c) fail_expected(name);
        ++pos_;
    }

    // Takes the longest run of identifier characters at the current position and may return an
    // empty view, which callers treat as an error. The view points into the text.
    std::string_view identifier() {
        const size_t start = pos_;
        while (!eof() && is_ident_char(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // Skips a balanced group starting at an opening delimiter.
    void skip_group(char open, char close) {
        // The first pass sees the opening delimiter and raises the depth to 1, which is why the
        // test stands at the end of the loop. In "{a{b}c}" the depth runs 1, 2, 1, 0 and the
        // position ends just past the last brace. Only the given pair is counted.
        int depth = 0;
        do {
            if (eof()) fail("unexpected end of file", s_.size(), s_.size());
            if (s_[pos_] == open) ++depth;
            if (s_[pos_] == close) --depth;
            ++pos_;
        } while (depth > 0);
    }

    void command() {
        const size_t start = pos_++;
        skip_ws();
        const std::string type = lower(identifier());
        if (type.empty()) fail("malformed command", start, pos_);
        skip_ws();
        // A comment without a group ends right after the word, and run then looks for the next "@"
        // from there.
        if (type == "comment") {
            if (cur() == '{') skip_group('{', '}');
            if (cur() == '(') skip_group('(', ')');
            return;
        }
        // An entry opened with "(" must be closed by ")", so the chosen delimiter is passed on to
        // each reader of the body.
        char close = '}';
        if (cur() == '(') {
            close = ')';
        } else if (cur() != '{') {
            fail_expected("opening brace");
        }
        ++pos_;
        // The preamble's value is parsed to find its end and to check its syntax, and it counts
        // against the budget, but its text is not kept.
        if (type == "preamble") {
            const size_t at = pos_;
            charge(value(close).size(), at, pos_);
            expect(close, "closing brace");
        } else if (type == "string") {
            string_definition(close);
        } else {
            entry(type, start, close);
        }
    }

    void string_definition(char close) {
        skip_ws();
        const size_t start = pos_;
        const std::string name = lower(identifier());
        if (name.empty()) fail_expected("identifier");
        expect('=', "equals");
        std::string v = value(close);
        // Definitions count as well, since each can be built from earlier ones and grow without
        // the text growing much.
        charge(name.size() + v.size() + kFieldAllowance, start, pos_);
        skip_ws();
        // One trailing comma is allowed before the closing delimiter, as it is in entries.
        if (cur() == ',') ++pos_;
        expect(close, "closing brace");
        // Stored after the value has been read, so a definition that mentions its own name uses
        // the earlier meaning: with a = "x" in place, a = a # a yields "xx". A later definition
        // replaces an earlier one for the text that follows.
        strings_[name] = std::move(v);
    }

    void entry(std::string type, size_t start, char close) {
        BibEntry e;
        e.type = std::move(type);
        skip_ws();
        const size_t key_start = pos_;
        while (!eof() && is_key_char(s_[pos_]) && s_[pos_] != close) ++pos_;
        // The key keeps its case, unlike field names, so "Smith" and "smith" are two entries.
        e.key = std::string(s_.substr(key_start, pos_ - key_start));
        if (e.key.empty()) fail_expected("identifier");
        // Where each name sits, so a repeated name replaces its value without a search.
        std::unordered_map<std::string, size_t> index;
        // Each round begins after the key or after a value and accepts the closing delimiter or a
        // comma. A closing delimiter right after the comma also ends the entry, so "{k, a=1,}" is
        // valid, while ",," fails because a name must follow the first comma.
        while (true) {
            skip_ws();
            if (cur() == close) {
                ++pos_;
                break;
            }
            if (cur() != ',') fail_expected("comma");
            ++pos_;
            skip_ws();
            if (cur() == close) {
                ++pos_;
                break;
            }
            const size_t field_start = pos_;
            std::string name = lower(identifier());
            if (name.empty()) fail_expected("identifier");
            expect('=', "equals");
            std::string v = value(close);
            // Charged before the check for a repeated name, so values that are replaced count too.
            charge(name.size() + v.size() + kFieldAllowance, field_start, pos_);
            // A repeated field keeps its first position and takes the last value: a=1, b=2, a=3
            // gives a=3, b=2. This keeps names unique within an entry, and as the list does not
            // grow, the field limit need not be checked.
            if (auto it = index.find(name); it != index.end()) {
                e.fields[it->second].second = std::move(v);
                continue;
            }
            if (e.fields.size() == kMaxBibEntryFields) {
                fail(fmt::format("entry with more than {} fields", kMaxBibEntryFields), start, pos_);
            }
            index.emplace(name, e.fields.size());
            e.fields.emplace_back(std::move(name), std::move(v));
        }
        // The size before the push is the index the entry is about to get. Checking here, before
        // either list grows, keeps keys_, entries_ and spans_ in step.
        if (!keys_.emplace(e.key, entries_.size()).second) fail("duplicate key " + e.key, start, pos_);
        entries_.push_back(std::move(e));
        spans_.emplace_back(start, pos_);
    }

    // One field value: parts joined by "#". The result keeps inner braces (names need them to
    // find protected words); a line break becomes one space unless white space precedes it.
    std::string value(char close) {
        std::string out;
        const size_t start = pos_;
        // Captures by reference, so the reported end is wherever pos_ stands when the limit is
        // hit.
        const auto too_large = [&] {
            fail(fmt::format("field value larger than {} bytes", kMaxBibFieldBytes), start, pos_);
        };
        while (true) {
            skip_ws();
            const char c = cur();
            // Braced and quoted parts are read raw by delimited, so a "%" inside them, as in an
            // address, is ordinary text and not a comment.
            if (c == '{') {
                ++pos_;
                delimited(out, '}');
            } else if (c == '"') {
                ++pos_;
                delimited(out, '"');
            } else if (c >= '0' && c <= '9') {
                while (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') out += s_[pos_++];
            } else if (!eof() && is_ident_char(c) && c != close) {
                const size_t name_start = pos_;
                const std::string name = lower(identifier());
                const std::string* expansion = nullptr;
                // The text's own definitions win over the built-in months. An unknown name is an
                // error rather than an empty part, so a mistyped abbreviation does not silently
                // lose text.
                if (auto it = strings_.find(name); it != strings_.end()) {
                    expansion = &it->second;
                } else if (auto m = month_macros().find(name); m != month_macros().end()) {
                    expansion = &m->second;
                } else {
                    fail("unknown abbreviation " + std::string(s_.substr(name_start, pos_ - name_start)), name_start,
                         pos_);
                }
                // Checked before the copy, so an abbreviation that doubles itself is never copied
                // past the bound.
                if (expansion->size() > kMaxBibFieldBytes - out.size()) too_large();
                out += *expansion;
            } else {
                fail_expected("identifier");
            }
            if (out.size() > kMaxBibFieldBytes) too_large();
            skip_ws();
            // Without a "#" the value is complete. White space and comments after it have already
            // been skipped, and the caller judges the next character.
            if (cur() != '#') return out;
            ++pos_;
        }
    }

    // The text up to the closing delimiter at brace depth zero (the opening one is consumed).
    void delimited(std::string& out, char end) {
        int depth = 0;
        while (true) {
            if (eof()) fail("unexpected end of file", s_.size(), s_.size());
            const char c = s_[pos_++];
            // Tested before the depth changes, so the final "}" ends the value instead of lowering
            // the depth below zero. In a quoted value, a quote inside braces has depth 1 and is
            // kept: "G{\"o}del" does not end early.
            if (depth == 0 && c == end) return;
            if (c == '{') ++depth;
            if (c == '}') --depth;
            // For "a", CR, LF, two spaces, "b", the CR adds one space, the LF adds none because a
            // space is already there, and the indentation is skipped, which leaves "a b".
            if (c == '\n' || c == '\r') {
                // The next line's indentation goes too, so a wrapped value reads as one line.
                if (out.empty() || !is_space(out.back())) out += ' ';
                while (!eof() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
                continue;
            }
            out += c;
        }
    }

    // Cross-references: the parent's fields fill what the child lacks; a parent's title becomes
    // the child's booktitle rather than its title, and its DOI stays its own (twenty papers of
    // one proceedings volume are twenty papers). "xdata" keys contribute every missing field.
    // Parents are resolved before their children, without recursion: a chain of a hundred
    // thousand entries must not take a stack frame each. A parent met again while its own
    // parents are being resolved (a cycle) contributes nothing.
    struct Parent {
        // An index into entries_, which stays valid because no entry is added once resolving
        // begins.
        size_t entry;
        // True for a "crossref" link, which renames the title and leaves out the DOI; false for
        // "xdata", which copies names unchanged.
        bool crossref;
    };

    std::vector<Parent> parents_of(size_t i) const {
        std::vector<Parent> parents;
        const auto add = [&](std::string_view key, bool crossref) {
            // A key that matches no entry is passed over, so a reference to an absent parent is
            // not an error.
            if (auto it = keys_.find(std::string(base::trim(key))); it != keys_.end()) {
                parents.push_back({it->second, crossref});
            }
        };
        if (const std::string* xdata = entries_[i].field("xdata")) {
            const std::string_view keys = *xdata;
            size_t from = 0;
            // The bound includes the size itself so that the last piece is handled; from then
            // becomes size + 1 and ends the loop. Empty pieces find nothing, since entry rejects
            // empty keys.
            while (from <= keys.size()) {
                size_t comma = keys.find(',', from);
                if (comma == std::string_view::npos) comma = keys.size();
                add(keys.substr(from, comma - from), false);
                from = comma + 1;
            }
        }
        // Added after the "xdata" parents, and inherit fills only what is missing, so a field that
        // both supply comes from "xdata".
        if (const std::string* ref = entries_[i].field("crossref")) add(*ref, true);
        return parents;
    }

    // Copies fields from a parent that is already Done into a child still being resolved. The two
    // are therefore different entries, and appending to the child cannot disturb the loop over the
    // parent's fields.
    void inherit(size_t child, const Parent& parent) {
        BibEntry& e = entries_[child];
        std::unordered_set<std::string> present;
        for (const auto& field : e.fields) present.insert(field.first);
        const auto [start, end] = spans_[child];
        for (const auto& [name, v] : entries_[parent.entry].fields) {
            // These fields describe the parent's own links and names. Copying them would give the
            // child references it never made.
            if (name == "crossref" || name == "xdata" || name == "ids") continue;
            if (parent.crossref && name == "doi") continue;
            // If the parent has both a title and a booktitle, both aim at the child's booktitle,
            // and the one listed first in the parent wins.
            std::string target = parent.crossref && name == "title" ? std::string("booktitle") : name;
            if (present.count(target)) continue;
            if (e.fields.size() == kMaxBibEntryFields) {
                fail(fmt::format("entry with more than {} fields", kMaxBibEntryFields), start, end);
            }
            // Copies count against the budget because a short text can multiply them: a thousand
            // children of one parent copy its large abstract a thousand times.
            charge(target.size() + v.size() + kFieldAllowance, start, end);
            present.insert(target);
            e.fields.emplace_back(std::move(target), v);
        }
    }

    void resolve_references() {
        // Open entries have not been visited, Resolving ones are on the stack, and Done ones have
        // all the fields they will get. Only a Done entry may be inherited from.
        enum : uint8_t { Open, Resolving, Done };
        std::vector<uint8_t> state(entries_.size(), Open);
        struct Frame {
            size_t entry;
            std::vector<Parent> parents;
            size_t next = 0;
        };
        // An explicit stack for a depth-first walk. Each frame remembers which parent comes next,
        // so work resumes there once a parent above it has been finished.
        std::vector<Frame> stack;
        for (size_t root = 0; root < entries_.size(); ++root) {
            if (state[root] != Open) continue;
            state[root] = Resolving;
            stack.push_back({root, parents_of(root)});
            while (!stack.empty()) {
                Frame& top = stack.back();
                if (top.next < top.parents.size()) {
                    const size_t p = top.parents[top.next++].entry;
                    if (state[p] == Open) {
                        state[p] = Resolving;
                        // The push may move the frames in memory and leave the reference dangling,
                        // so next is advanced before it.
                        stack.push_back({p, parents_of(p)});  // `top` is not used past here
                    }
                    continue;
                }
                for (const Parent& parent : top.parents) {
                    // A parent that is not Done here lies on a cycle. If A and B refer to each
                    // other and A comes first, B finishes without A's fields, and A then inherits
                    // from B.
                    if (state[parent.entry] == Done) inherit(top.entry, parent);
                }
                state[top.entry] = Done;
                stack.pop_back();
            }
        }
    }

    std::string_view s_;
    // Byte offset of the next unread character; the reading methods all advance it.
    size_t pos_ = 0;
    const size_t budget_;
    // Running total of charged bytes, never above budget_.
    size_t produced_ = 0;
    // Abbreviations by lower-case name, holding text that is already expanded, so using one needs
    // no further lookup.
    std::map<std::string, std::string, std::less<>> strings_;
    // Citation key to index in entries_.
    std::map<std::string, size_t> keys_;
    std::vector<BibEntry> entries_;
    std::vector<std::pair<size_t, size_t>> spans_;  // each entry's bytes in the text
};

// The character a TeX escape or text-symbol command stands for, or none.
const char* tex_escaped_character(std::string_view command) {
    static constexpr std::pair<std::string_view, const char*> kEscapes[] = {
        {"%", "%"}, {"&", "&"}, {"#", "#"}, {"_", "_"},
        {"textbraceleft", "{"}, {"textbraceright", "}"}, {"textasciitilde", "~"},
        {"textasciicircum", "^"}, {"textbackslash", "\\"},
    };
    for (const auto& [name, plain] : kEscapes) {
        if (name == command) return plain;
    }
    return nullptr;
}

// Braces go, except those of a group right after a command (\emph{marked} is not the command
// \emphmarked) and those in math ($\mathbb{R}^n$); outside math the TeX names and escapes our
// writer uses for characters that are special to TeX (\textbraceleft, \%, \&, \#, \_,
// \textasciitilde, \textasciicircum, \textbackslash) come back as the characters; "\$" stays, as
// a bare "$" would read as math once written again. One pass, whatever the value holds.
std::string verbatim(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::vector<bool> written;  // per open brace outside math: whether it is kept
    bool math = false;
    size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        // A backslash at the very end has no command after it and falls through to be copied as an
        // ordinary character. Otherwise command has at least one character, so command[0] below is
        // valid.
        if (c == '\\' && i + 1 < raw.size()) {
            size_t j = i + 1;
            // A command is a run of letters or exactly one other character, so "\%5" is read as
            // "\%" followed by "5".
            if (is_ascii_letter(raw[j])) {
                while (j < raw.size() && is_ascii_letter(raw[j])) ++j;
            } else {
                ++j;
            }
            const std::string_view command = raw.substr(i + 1, j - i - 1);
            i = j;
            if (!math) {
                // Skips the brace handling below, so in "\textbraceleft{}" the empty group is
                // dropped as plain braces and a single "{" remains.
                if (const char* plain = tex_escaped_character(command)) {
                    out += plain;
                    continue;
                }
            }
            out += '\\';
            out += command;
            // Remembers that this group's closing brace must stay. In "{\emph{A} b}" the outer
            // brace is recorded as dropped and the inner as kept, giving "\emph{A} b".
            if (!math && is_ascii_letter(command[0]) && i < raw.size() && raw[i] == '{') {
                written.push_back(true);
                out += '{';
                ++i;
            }
            continue;
        }
        ++i;
        if (c == '$') {
            math = !math;
        } else if (!math && c == '{') {
            written.push_back(false);
            continue;
        } else if (!math && c == '}') {
            // The stack tells which opening brace this one closes. A closing brace with no partner
            // is dropped.
            const bool keep = !written.empty() && written.back();
            if (!written.empty()) written.pop_back();
            if (!keep) continue;
        }
        out += c;
    }
    return out;
}

// Splits at `sep` (a character) outside braces.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    int depth = 0;
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '{') ++depth;
        if (s[i] == '}') --depth;
        if (depth == 0 && s[i] == sep) {
            parts.push_back(s.substr(from, i - from));
            from = i + 1;
        }
    }
    parts.push_back(s.substr(from));
    return parts;
}

// Splits at white space and at "~", the TeX tie, outside braces, so "{Smith and Sons} Ltd" is two
// words. The views point into s, which parse_bibtex_names relies on to rebuild whole names.
std::vector<std::string_view> words_top(std::string_view s) {
    std::vector<std::string_view> words;
    int depth = 0;
    size_t from = std::string_view::npos;
    // Runs one step past the end with a pretended space, which flushes the last word even if its
    // braces are unbalanced.
    for (size_t i = 0; i <= s.size(); ++i) {
        const bool end = i == s.size();
        const char c = end ? ' ' : s[i];
        if (c == '{') ++depth;
        if (c == '}') --depth;
        const bool sep = end || (depth == 0 && (is_space(c) || c == '~'));
        if (sep) {
            if (from != std::string_view::npos) words.push_back(s.substr(from, i - from));
            from = std::string_view::npos;
        } else if (from == std::string_view::npos) {
            from = i;
        }
    }
    return words;
}

// A von word starts with a lower-case letter outside braces.
bool is_von(std::string_view w) { return !w.empty() && w[0] >= 'a' && w[0] <= 'z'; }

std::string join_words(const std::vector<std::string_view>& w, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (!out.empty()) out += ' ';
        out += verbatim(w[i]);
    }
    return out;
}

// "von Last" with at least one word kept for Last.
void split_von_last(std::string_view text, BibPerson& p) {
    const auto w = words_top(text);
    if (w.empty()) return;
    // For "de la Cruz" this ends at 2: prefix "de la", family "Cruz". For "van den" the last word
    // is not examined, so the family is "den" and not empty.
    size_t von_end = 0;  // one past the last von word, never the last word
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        if (is_von(w[i])) von_end = i + 1;
    }
    p.prefix = join_words(w, 0, von_end);
    p.family = join_words(w, von_end, w.size());
}

// Accepts three written forms: "family=..., given=..." pairs, "First von Last" without commas, and
// "von Last, First" or "von Last, Jr, First" with them. Commas inside braces do not split, so
// "{Barnes, Inc.}" is a single family name.
BibPerson parse_person(std::string_view text) {
    BibPerson p;
    const auto parts = split_top(text, ',');
    // One part starting with a known key, with no space before its "=", switches the whole name to
    // this form. Parts without "=" and unknown keys are then ignored.
    const bool key_value = [&] {
        for (auto part : parts) {
            auto t = base::trim(part);
            for (auto k : {"family=", "given=", "prefix=", "suffix="}) {
                if (t.substr(0, std::string_view(k).size()) == k) return true;
            }
        }
        return false;
    }();
    if (key_value) {
        for (auto part : parts) {
            const auto t = base::trim(part);
            const size_t eq = t.find('=');
            if (eq == std::string_view::npos) continue;
            const auto k = base::trim(t.substr(0, eq));
            std::string v = verbatim(base::trim(t.substr(eq + 1)));
            if (k == "family") p.family = std::move(v);
            if (k == "given") p.given = std::move(v);
            if (k == "prefix") p.prefix = std::move(v);
            if (k == "suffix") p.suffix = std::move(v);
        }
        return p;
    }
    if (parts.size() == 1) {
        const auto w = words_top(parts[0]);
        if (w.empty()) return p;
        // Starts at the last word, so without a von word the prefix is empty and the rest is the
        // given name. "Ludwig van Beethoven" gives von_start 1 and von_end 2.
        size_t von_start = w.size() - 1;
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            if (is_von(w[i])) {
                von_start = i;
                break;
            }
        }
        size_t von_end = von_start;
        for (size_t i = von_start; i + 1 < w.size(); ++i) {
            if (is_von(w[i])) von_end = i + 1;
        }
        p.given = join_words(w, 0, von_start);
        p.prefix = join_words(w, von_start, von_end);
        p.family = join_words(w, von_end, w.size());
        return p;
    }
    split_von_last(parts[0], p);
    if (parts.size() == 2) {
        p.given = verbatim(base::trim(parts[1]));
    } else {
        p.suffix = verbatim(base::trim(parts[1]));
        std::string given;
        // Commas beyond the second belong to the given name: "King, Jr, Martin, L." has the given
        // name "Martin, L.".
        for (size_t i = 2; i < parts.size(); ++i) {
            if (!given.empty()) given += ", ";
            given += base::trim(parts[i]);
        }
        p.given = verbatim(given);
    }
    return p;
}

std::optional<int64_t> roman_value(std::string_view t) {
    // Sixteen letters are enough for the longest numeral in range, MMMMDCCCLXXXVIII for 4888.
    if (t.empty() || t.size() > 16) return std::nullopt;
    const bool upper = t[0] >= 'A' && t[0] <= 'Z';
    std::string u;
    for (char c : t) {
        // All letters must share one case, so "mcmxciv" and "MCMXCIV" both give 1994 and "McM"
        // gives nothing.
        if (upper != (c >= 'A' && c <= 'Z')) return std::nullopt;
        u += upper ? c : static_cast<char>(c - 'a' + 'A');
    }
    static constexpr std::pair<int, const char*> kTable[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"},
                                                             {100, "C"},  {90, "XC"},  {50, "L"},  {40, "XL"},
                                                             {10, "X"},   {9, "IX"},   {5, "V"},   {4, "IV"},
                                                             {1, "I"}};
    int value = 0;
    size_t i = 0;
    // The table falls in value and is walked once without going back, so "MCMXCIV" is taken as M,
    // CM, XC, IV: 1000 + 900 + 90 + 4. A symbol out of order stays unread and is rejected below.
    for (auto [v, sym] : kTable) {
        const std::string_view s(sym);
        while (u.compare(i, s.size(), s) == 0) {
            value += v;
            i += s.size();
        }
    }
    if (i != u.size() || value < 1 || value > 4999) return std::nullopt;
    // Only the canonical spelling counts (no "IIII", no "VX").
    std::string canonical;
    for (int rest = value; auto [v, sym] : kTable) {
        while (rest >= v) {
            canonical += sym;
            rest -= v;
        }
    }
    if (canonical != u) return std::nullopt;
    return value;
}

// January 1 of a year outside the civil calendar's usual range, by the days-from-civil count.
base::Date new_year(int64_t y) {
    const int64_t yy = y - 1;  // January and February count with the year before
    // Integer division rounds toward zero, so 399 is subtracted first for negative years: yy = -1
    // gives era -1 and yoe 399, which keeps yoe between 0 and 399.
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const int64_t yoe = yy - era * 400;
    const int64_t doy = 306;  // March 1 to January 1
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the count to start at 1970-01-01. For 1970, era is 4, yoe 369 and doe 135080, and
    // 584388 + 135080 - 719468 is 0.
    return base::Date{std::chrono::days{era * 146097 + doe - 719468}};
}

}  // namespace

size_t bibtex_expansion_budget(size_t text_bytes) {
    const size_t limit = std::numeric_limits<size_t>::max();
    // Compares by division, because the multiplication below could wrap for a very long text; past
    // that point the budget is the largest size.
    return text_bytes > (limit - kBibExpansionFloor) / kBibExpansionFactor
               ? limit
               : kBibExpansionFloor + kBibExpansionFactor * text_bytes;
}

// A linear search by exact name; parsed names are lower case, so ask for them that way. The
// pointer refers to the entry's own storage and ends with it or with a change to its fields.
const std::string* BibEntry::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (n == name) return &v;
    }
    return nullptr;
}

std::variant<std::vector<BibEntry>, std::string> parse_bibtex_entries(std::string_view text) {
    try {
        return Parser(text).run();
    } catch (ParseFailure& f) {
        return std::move(f.text);
    }
}

std::vector<BibPerson> parse_bibtex_names(std::string_view list) {
    std::vector<BibPerson> persons;
    const auto words = words_top(list);
    size_t from = 0;
    // The extra round at words.size() closes the last name, which has no "and" after it. Since
    // "and" is compared as a whole word, "Anderson" and "{Smith and Sons}" stay intact.
    for (size_t i = 0; i <= words.size(); ++i) {
        if (i < words.size() && lower(words[i]) != "and") continue;
        // Nothing lies between two adjacent separators or before a leading "and", so those add no
        // person.
        if (i > from) {
            const auto first = words[from];
            const auto last = words[i - 1];
            // The words are views into list, so the first and last mark out the original stretch,
            // with commas and spacing as written for parse_person.
            const auto span = std::string_view(first.data(), static_cast<size_t>(last.data() + last.size() - first.data()));
            BibPerson p = parse_person(span);
            if (!(p.given.empty() && p.prefix.empty() && p.family.empty() && p.suffix.empty())) {
                persons.push_back(std::move(p));
            }
        }
        from = i + 1;
    }
    return persons;
}

// Accepts an optional sign and decimal digits, or else a roman numeral. Trailing characters make
// it fail: "1994a" has no value.
std::optional<int64_t> parse_bibtex_integer(std::string_view text) {
    const auto t = base::trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view digits = t;
    const bool negative = digits[0] == '-';
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (!negative && v <= kMax) return static_cast<int64_t>(v);
        // The negative range reaches one further than the positive. Negating in unsigned
        // arithmetic avoids signed overflow, so 9223372036854775808 with a minus sign becomes the
        // smallest int64_t.
        if (negative && v <= kMax + 1) return static_cast<int64_t>(0 - v);
        return std::nullopt;
    }
    return roman_value(t);
}

// A field that is absent and one that is empty after cleaning give the same result, none, so
// callers can chain fallbacks.
std::optional<std::string> bibtex_field_text(const BibEntry& entry, std::string_view name) {
    const std::string* raw = entry.field(name);
    if (!raw) return std::nullopt;
    // The copy into a string is made while the temporary from verbatim still exists; keeping just
    // a trimmed view would leave it dangling.
    std::string text(base::trim(verbatim(*raw)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<int64_t> bibtex_date_year(std::string_view text) {
    std::string_view t = base::trim(text);
    const size_t slash = t.find('/');
    std::string_view date = t.substr(0, slash);
    // A range gives its start year, so "2019/2021" is 2019. With an empty or open start, "/2021"
    // and "../2021" give 2021.
    if ((date.empty() || date == "..") && slash != std::string_view::npos) date = t.substr(slash + 1);
    // Uncertain and approximate dates keep their year.
    while (!date.empty() && (date.back() == '?' || date.back() == '~' || date.back() == '%')) date.remove_suffix(1);
    if (const size_t time = date.find('T'); time != std::string_view::npos) date = date.substr(0, time);
    const bool negative = date.starts_with('-');
    if (negative || date.starts_with('+')) date.remove_prefix(1);
    // The year needs four digits, so "-0044" gives -44 and "44" gives nothing. A fifth digit would
    // land in rest and fail there for want of a dash.
    if (date.size() < 4 || !std::all_of(date.begin(), date.begin() + 4, is_digit)) return std::nullopt;
    const auto two_digits_within = [](std::string_view part, int lo, int hi) {
        if (part.size() != 2 || !is_digit(part[0]) || !is_digit(part[1])) return false;
        const int v = (part[0] - '0') * 10 + (part[1] - '0');
        return v >= lo && v <= hi;
    };
    std::string_view rest = date.substr(4);
    if (!rest.empty()) {
        // A month (or a season, 21 to 24), then perhaps a day.
        const std::string_view month = rest.substr(1, 2);
        if (rest[0] != '-' || !(two_digits_within(month, 1, 12) || two_digits_within(month, 21, 24))) {
            return std::nullopt;
        }
        rest.remove_prefix(std::min<size_t>(rest.size(), 3));
        // The day is checked against 1 to 31 whatever the month, as only the year is returned.
        if (!rest.empty() && (rest[0] != '-' || !two_digits_within(rest.substr(1), 1, 31))) return std::nullopt;
    }
    const int64_t year = (date[0] - '0') * 1000 + (date[1] - '0') * 100 + (date[2] - '0') * 10 + (date[3] - '0');
    return negative ? -year : year;
}

namespace {

constexpr std::string_view kLocalPrefix = "local:";

// Title and author text with its TeX accents as letters (J. Andr\'e is J. André); the accents
// go first, while the braces that delimit them ({\L}ukasz, {\"O}zt{\"u}rk) are still there.
std::string with_accents(const std::string& raw) {
    return raw.find('\\') == std::string::npos ? raw : convert_tex_accents(raw);
}

}  // namespace

// Turns each entry into a paper, or returns the prefixed error if the text does not parse; one
// failing entry means no papers at all.
BibtexParse parse_bibtex(std::string_view text) {
    auto parsed = parse_bibtex_entries(text);
    if (auto* error = std::get_if<std::string>(&parsed)) return "BibTeX parse error: " + *error;
    std::vector<SourcePaper> papers;
    for (const auto& e : std::get<std::vector<BibEntry>>(parsed)) {
        SourcePaper p;
        if (const std::string* authors = e.field("author")) {
            // The accents are converted before the names are split, while the braces still hold
            // each group together. A name then reads given, prefix, family, suffix: "van
            // Beethoven, Ludwig" becomes "Ludwig van Beethoven".
            for (const auto& person : parse_bibtex_names(with_accents(*authors))) {
                std::string name;
                for (const auto* part : {&person.given, &person.prefix, &person.family, &person.suffix}) {
                    if (part->empty()) continue;
                    if (!name.empty()) name += ' ';
                    name += *part;
                }
                p.authors.push_back(std::move(name));
            }
        }
        // Stored bare, as the other sources store it, so the same paper meets itself.
        if (auto doi = bibtex_field_text(e, "doi")) {
            std::string bare(base::trim(strip_doi_url(*doi)));
            if (!bare.empty()) p.doi = std::move(bare);
        }
        // The citation key stands in for a missing title or one that is empty after cleaning.
        p.title = e.key;
        if (const std::string* title = e.field("title")) {
            std::string t(base::trim(verbatim(with_accents(*title))));
            if (!t.empty()) p.title = std::move(t);
        }
        p.summary = bibtex_field_text(e, "abstract").value_or("");
        p.journal_ref = bibtex_field_text(e, "journal");
        // The booktitle may have come from a cross-referenced parent, whose title was stored under
        // that name.
        if (!p.journal_ref) p.journal_ref = bibtex_field_text(e, "booktitle");
        p.url = bibtex_field_text(e, "url");
        // The date used when no usable year is found, so published is always set.
        p.published = new_year(1900);
        std::optional<int64_t> year;
        // The date field is consulted only when there is no year field at all; a year that cannot
        // be read does not fall back to it.
        if (const std::string* y = e.field("year")) {
            year = parse_bibtex_integer(verbatim(*y));
        } else if (const std::string* date = e.field("date")) {
            year = bibtex_date_year(verbatim(*date));
        }
        if (year) {
            const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*year) & 0xffffffffu));
            // Years beyond these bounds leave the 1900 date in place, as with 300000.
            if (low >= -262143 && low <= 262142) p.published = new_year(low);
        }
        // Our own export keys a local paper by its id, which must come back as it was.
        if (p.doi) {
            p.source_id = "doi:" + *p.doi;
        } else if (e.key.starts_with(kLocalPrefix) && e.key.size() > kLocalPrefix.size()) {
            p.source_id = e.key;
        } else {
            p.source_id = std::string(kLocalPrefix) + e.key;
        }
        p.version = 1;
        p.source = "bibtex";
        papers.push_back(std::move(p));
    }
    return papers;
}

}  // namespace norvex::core
