/*
 * Writes a Manifest as indented JSON and reads one back within a memory limit. Writing goes
 * through the put overloads, which nest from the manifest down to single values and append to one
 * Writer. Reading takes two passes: ManifestParser turns the whole text into a tree of Nodes that
 * remember their offsets, then Reader turns the tree into records and checks types, duplicates and
 * required members. Both passes charge the same MemoryBudget, and a failure in either is thrown as
 * a ManifestError. The key arrays in Reader list the members in the order in which the put
 * overloads write them.
 */
#include "core/export/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <functional>
#include <span>
#include <utility>

#include "base/text.hpp"

namespace norvex::core {

// ---- writing ------------------------------------------------------------------------------

namespace {

// Appends a quoted JSON string. Bytes from 0x20 up, UTF-8 sequences included, go out as they are
// apart from the quote and the backslash.
void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the test for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Writes one object or array with one member per line; `members` appends each value.
class Writer {
public:
    // Public because the put overloads append their values to it directly, right after key() or
    // element() has begun the line.
    std::string out;

    void open(char bracket) {
        out += bracket;
        ++depth_;
        first_ = true;
    }
    // With `empty` set, the bracket follows the opening one directly; otherwise it gets a line of
    // its own at the indentation of the enclosing level, which is why the depth drops first.
    void close(char bracket, bool empty) {
        --depth_;
        if (!empty) {
            out += '\n';
            indent();
        }
        out += bracket;
        // One flag serves all levels without a stack: a container that has just closed was itself
        // a member of the level around it, so the next member there needs a comma.
        first_ = false;
    }
    // Starts a member line ("key": ) or an element line.
    void key(std::string_view k) {
        next();
        put_string(out, k);
        out += ": ";
    }
    void element() { next(); }

private:
    // The comma is written ahead of a member and not after it, so the last member needs no special
    // treatment.
    void next() {
        if (!first_) out += ',';
        out += '\n';
        indent();
        first_ = false;
    }
    void indent() { out.append(static_cast<size_t>(depth_) * 2, ' '); }
    int depth_ = 0;
    bool first_ = true;
};

void put(Writer& w, const std::string& s) { put_string(w.out, s); }
void put(Writer& w, bool b) { w.out += b ? "true" : "false"; }
void put(Writer& w, int64_t n) { w.out += std::to_string(n); }
void put(Writer& w, uint64_t n) { w.out += std::to_string(n); }
void put(Writer& w, base::Date d) { put_string(w.out, base::format_date(d)); }
template <typename T>
void put(Writer& w, const std::optional<T>& v) {
    // An empty optional still has its key written, with null as the value, and the opt_ methods of
    // Reader turn that null back into an empty optional.
    if (v) {
        put(w, *v);
    } else {
        w.out += "null";
    }
}
template <typename T>
void put(Writer& w, const std::vector<T>& items) {
    // Returns before open(), so an empty list stays on the line of its key and leaves the writer's
    // state alone.
    if (items.empty()) {
        w.out += "[]";
        return;
    }
    w.open('[');
    for (const auto& item : items) {
        w.element();
        // The overloads for the records are declared further down. They are found when the
        // template is instantiated, by argument-dependent lookup through Writer, which lives in
        // the same namespace.
        put(w, item);
    }
    w.close(']', false);
}

template <typename F>
void object(Writer& w, F&& members) {
    w.open('{');
    members();
    // Passing false is right only while `members` writes at least one key, as each record here
    // does.
    w.close('}', false);
}

void put(Writer& w, const ManifestSummary& s) {
    object(w, [&] {
        w.key("paper_count"); put(w, s.paper_count);
        w.key("note_count"); put(w, s.note_count);
        w.key("annotation_count"); put(w, s.annotation_count);
        w.key("has_pdfs"); put(w, s.has_pdfs);
    });
}

void put(Writer& w, const ProjectEntry& p) {
    object(w, [&] {
        w.key("name"); put(w, p.name);
        w.key("description"); put(w, p.description);
        w.key("color_hex"); put(w, p.color_hex);
        w.key("tags"); put(w, p.tags);
        w.key("share_id"); put(w, p.share_id);
    });
}

// The names must match the keys in Reader::paper, since members are read back by name. An unknown
// name is skipped there, so a change made on one side only would lose the value silently, unless
// the member is a required one.
void put(Writer& w, const PaperEntry& p) {
    object(w, [&] {
        w.key("source_id"); put(w, p.source_id);
        w.key("version"); put(w, p.version);
        w.key("title"); put(w, p.title);
        w.key("authors"); put(w, p.authors);
        w.key("author_orcids"); put(w, p.author_orcids);
        w.key("published"); put(w, p.published);
        w.key("updated"); put(w, p.updated);
        w.key("summary"); put(w, p.summary);
        w.key("category"); put(w, p.category);
        w.key("categories"); put(w, p.categories);
        w.key("doi"); put(w, p.doi);
        w.key("journal_ref"); put(w, p.journal_ref);
        w.key("comment"); put(w, p.comment);
        w.key("url"); put(w, p.url);
        w.key("tags"); put(w, p.tags);
        w.key("source"); put(w, p.source);
    });
}

void put(Writer& w, const NoteEntry& n) {
    object(w, [&] {
        w.key("paper_source_id"); put(w, n.paper_source_id);
        w.key("paper_version"); put(w, n.paper_version);
        w.key("title"); put(w, n.title);
        w.key("content"); put(w, n.content);
        w.key("uuid"); put(w, n.uuid);
    });
}

void put(Writer& w, const AnnotationEntry& a) {
    object(w, [&] {
        w.key("paper_source_id"); put(w, a.paper_source_id);
        w.key("anchor"); put(w, a.anchor);
        w.key("comment"); put(w, a.comment);
        w.key("uuid"); put(w, a.uuid);
    });
}

}  // namespace

std::string write_manifest_json(const Manifest& m) {
    Writer w;
    object(w, [&] {
        w.key("format_version"); put(w, m.format_version);
        w.key("exported_at"); put(w, m.exported_at);
        w.key("summary"); put(w, m.summary);
        w.key("project"); put(w, m.project);
        w.key("papers"); put(w, m.papers);
        w.key("notes"); put(w, m.notes);
        w.key("annotations"); put(w, m.annotations);
    });
    // The move is needed because `out` is a member of a local object and not the local itself; a
    // plain return would copy the whole text.
    return std::move(w.out);
}

// ---- reading ------------------------------------------------------------------------------

namespace {

// A parsed JSON value that keeps every member of an object (duplicates included, so the
// records can refuse them) and where it started in the text, for the error messages.
struct Member;

// Which of the value members is meaningful depends on `kind`; the others keep their defaults.
struct Node {
    enum Kind : uint8_t { Null, Bool, Number, String, Array, Object };
    Kind kind = Null;
    bool boolean = false;
    // The literal is kept instead of a double so that integers of 64 bits survive exactly;
    // Reader::integer converts it to the type the record wants.
    std::string text;  // a string's value or a number's literal
    std::vector<Node> items;
    // A vector of a pair holding Node would need Node complete here; a vector of a declared
    // struct does not.
    std::vector<Member> members;
    // Byte position of the value's first character, where errors about its type or content are
    // reported.
    size_t offset = 0;
    // Errors about something absent, such as a required member, are reported here.
    size_t end = 0;  // just after the value
};

struct Member {
    std::string key;
    Node value;
};

// Deep enough for any manifest we write; a hostile text cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Counts what the parsed values and the records take, so the reading stops before it holds
// more than its limit, whatever the text's size.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
    // Charges add up and are never given back, so the limit bounds the sum of what both passes
    // take. Reaching the limit exactly is still accepted.
    void charge(uint64_t bytes) {
        used_ += bytes;
        if (used_ > limit_) throw ManifestError(fmt::format("manifest needs more than {} bytes of memory", limit_));
    }

private:
    uint64_t limit_;
    uint64_t used_ = 0;
};

// A value in a growing vector may cost up to twice its size (the vector's spare room).
constexpr uint64_t kSlack = 2;

// Recursive descent over the text with one cursor, pos_. Each reading method starts at the first
// character of its construct and leaves the cursor just after it; white space between constructs
// is skipped by document() and value().
class ManifestParser {
public:
    ManifestParser(std::string_view text, MemoryBudget& budget) : s_(text), budget_(budget) {}

    Node document() {
        skip_ws();
        Node n = value(0);
        skip_ws();
        // Without this check a valid value followed by anything else would be accepted, such as
        // two manifests in one text.
        if (pos_ != s_.size()) fail("trailing characters", pos_);
        return n;
    }

    [[noreturn]] void fail(std::string_view what, size_t at) const { throw ManifestError(located(s_, what, at)); }

    static std::string located(std::string_view text, std::string_view what, size_t at) {
        size_t line = 1;
        size_t column = 0;
        for (size_t i = 0; i < at && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fmt::format("{} at line {} column {}", what, line, column + 1);
    }

private:
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    bool at_end() const { return pos_ >= s_.size(); }

    Node value(int depth) {
        // The outermost value has depth 0, so 65 nested levels are read and the 66th is refused.
        if (depth > kMaxDepth) fail("recursion limit exceeded", pos_);
        if (at_end()) fail("EOF while parsing a value", pos_);
        // Charged before the node is built, at the size of a Member because that is the larger of
        // the two things that can hold a value. Text with many tiny values, such as a long list of
        // zeros, thus pays for its nodes and not just for its bytes.
        budget_.charge(kSlack * sizeof(Member));
        Node n;
        n.offset = pos_;
        const char c = s_[pos_];
        if (c == '{') {
            n.kind = Node::Object;
            ++pos_;
            skip_ws();
            // The empty object is settled here, so the loop may insist on a key each time round.
            // That also refuses a trailing comma: {"a":1,} fails with "key must be a string".
            if (!at_end() && s_[pos_] == '}') {
                ++pos_;
            } else {
                for (;;) {
                    skip_ws();
                    if (at_end() || s_[pos_] != '"') fail("key must be a string", pos_);
                    std::string k = string();
                    budget_.charge(k.size());
                    skip_ws();
                    if (at_end() || s_[pos_] != ':') fail("expected `:`", pos_);
                    ++pos_;
                    skip_ws();
                    // Members are appended in text order without looking for an equal key;
                    // Reader::record decides about duplicates.
                    n.members.push_back(Member{std::move(k), value(depth + 1)});
                    skip_ws();
                    if (at_end()) fail("EOF while parsing an object", pos_);
                    if (s_[pos_] == ',') {
                        ++pos_;
                        continue;
                    }
                    if (s_[pos_] == '}') {
                        ++pos_;
                        break;
                    }
                    fail("expected `,` or `}`", pos_);
                }
            }
        } else if (c == '[') {
            n.kind = Node::Array;
            ++pos_;
            skip_ws();
            // As for objects, only a bracket right after the opening one means an empty list. In
            // [1,] the second round calls value() on the bracket, which fails with "expected
            // value".
            if (!at_end() && s_[pos_] == ']') {
                ++pos_;
            } else {
                for (;;) {
                    skip_ws();
                    n.items.push_back(value(depth + 1));
                    skip_ws();
                    if (at_end()) fail("EOF while parsing a list", pos_);
                    if (s_[pos_] == ',') {
                        ++pos_;
                        continue;
                    }
                    if (s_[pos_] == ']') {
                        ++pos_;
                        break;
                    }
                    fail("expected `,` or `]`", pos_);
                }
            }
        } else if (c == '"') {
            n.kind = Node::String;
            n.text = string();
            budget_.charge(n.text.size());
        } else if (literal("null")) {
            n.kind = Node::Null;
        } else if (literal("true")) {
            n.kind = Node::Bool;
            n.boolean = true;
        } else if (literal("false")) {
            n.kind = Node::Bool;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            n.kind = Node::Number;
            n.text = number();
            budget_.charge(n.text.size());
        } else {
            fail("expected value", pos_);
        }
        // Set before any white space after the value is skipped, so the position lies directly
        // behind the value.
        n.end = pos_;
        return n;
    }

    // Moves the cursor only on a match. What follows the word is left to the caller: "nullx" reads
    // as null, and the x is then refused by the enclosing container or by document().
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Checks the JSON grammar and returns the literal unconverted. The caller has already seen a
    // minus or a digit at the cursor.
    std::string number() {
        const size_t start = pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            // At least one digit is required wherever digits are read, so "-", "1." and "1e" all
            // fail here.
            if (pos_ == from) fail("invalid number", pos_);
        };
        if (s_[pos_] == '-') ++pos_;
        // A leading zero stands alone. For "012" the number ends after the 0, and the caller then
        // refuses the 1.
        if (!at_end() && s_[pos_] == '0') {
            ++pos_;
        } else {
            digits();
        }
        if (!at_end() && s_[pos_] == '.') {
            ++pos_;
            digits();
        }
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            digits();
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    unsigned hex4() {
        // Checked up front so that the loop can read four characters without testing for the end
        // each time.
        if (pos_ + 4 > s_.size()) fail("EOF while parsing a string", s_.size());
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = base::hex_digit_value(s_[pos_]);
            if (d < 0) fail("invalid escape", pos_);
            // Each digit shifts the value by four bits: 00e9 goes 0, 0, 14, 14 * 16 + 9 = 233.
            v = v * 16 + static_cast<unsigned>(d);
            ++pos_;
        }
        return v;
    }

    // Starts at the opening quote, which the caller has seen, and returns the value with its
    // escapes resolved. It serves keys as well as values, and the callers charge the result to the
    // budget.
    std::string string() {
        ++pos_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string", pos_);
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("control character found while parsing a string", pos_);
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) fail("EOF while parsing a string", pos_);
            // Steps past the escape letter at once, so the error for an unknown letter has to go
            // back by one.
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    const size_t at = pos_;
                    unsigned cp = hex4();
                    // A second half without a first one before it is no character.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape", at);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape", pos_);
                        pos_ += 2;
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", at);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    base::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: fail("invalid escape", pos_ - 1);
            }
        }
    }

    // A view, so the text must outlive the parser. The nodes hold copies and do not depend on it.
    std::string_view s_;
    MemoryBudget& budget_;
    size_t pos_ = 0;
};

const char* kind_name(const Node& n) {
    switch (n.kind) {
        case Node::Null: return "null";
        case Node::Bool: return "boolean";
        case Node::Number: return "number";
        case Node::String: return "string";
        case Node::Array: return "sequence";
        case Node::Object: return "map";
    }
    return "value";
}

// Turns nodes into records; every failure names the position of the node it is about.
class Reader {
public:
    Reader(std::string_view text, MemoryBudget& budget) : text_(text), budget_(budget) {}

    [[noreturn]] void fail(std::string_view what, size_t at) const {
        throw ManifestError(ManifestParser::located(text_, what, at));
    }
    [[noreturn]] void wrong_type(const Node& n, std::string_view expected) const {
        fail(fmt::format("invalid type: {}, expected {}", kind_name(n), expected), n.offset);
    }

    // The copy is charged again although the node's text was charged in parsing, because the tree
    // still exists while the records are filled.
    std::string text(const Node& n) const {
        if (n.kind != Node::String) wrong_type(n, "a string");
        budget_.charge(n.text.size());
        return n.text;
    }
    std::optional<std::string> opt_text(const Node& n) const {
        if (n.kind == Node::Null) return std::nullopt;
        return text(n);
    }
    template <typename T>
    T integer(const Node& n) const {
        // The signedness of T picks the name used in messages; T is int64_t or uint64_t in the
        // calls below.
        const std::string_view expected = std::is_signed_v<T> ? "i64" : "u64";
        if (n.kind != Node::Number) wrong_type(n, expected);
        // Decided by the spelling and not by the value: 1e3 and 2.0 are refused although both are
        // whole numbers.
        if (n.text.find_first_of(".eE") != std::string::npos) {
            fail(fmt::format("invalid type: floating point `{}`, expected {}", n.text, expected), n.offset);
        }
        T v{};
        const auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
        // Catches what does not fit the type, such as 18446744073709551616, and also a minus sign
        // for an unsigned T, which from_chars does not accept.
        if (ec != std::errc() || end != n.text.data() + n.text.size()) {
            fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, expected), n.offset);
        }
        return v;
    }
    std::optional<int64_t> opt_i64(const Node& n) const {
        if (n.kind == Node::Null) return std::nullopt;
        return integer<int64_t>(n);
    }
    bool boolean(const Node& n) const {
        if (n.kind != Node::Bool) wrong_type(n, "a boolean");
        return n.boolean;
    }
    std::optional<base::Date> opt_date(const Node& n) const {
        if (n.kind == Node::Null) return std::nullopt;
        const std::string t = text(n);
        std::string reason;
        const auto d = base::parse_date(t, &reason);
        if (!d) fail(fmt::format("invalid date `{}`: {}", t, reason), n.offset);
        return d;
    }
    template <typename F>
    auto list(const Node& n, F&& item) const {
        if (n.kind != Node::Array) wrong_type(n, "a sequence");
        std::vector<decltype(item(n))> out;
        // Charged before reserve(), so a list too large for the limit is refused before its memory
        // is taken. No slack is added because the size is known; what the elements hold themselves
        // is charged as `item` reads them.
        budget_.charge(n.items.size() * sizeof(decltype(item(n))));
        out.reserve(n.items.size());
        for (const Node& i : n.items) out.push_back(item(i));
        return out;
    }
    std::vector<std::string> texts(const Node& n) const {
        return list(n, [&](const Node& i) { return text(i); });
    }

    // A record given as an object or as an array of its values in member order. `field` reads
    // member i; the required members must be present.
    void record(const Node& n, std::string_view name, std::span<const std::string_view> keys,
                std::span<const size_t> required, const std::function<void(size_t, const Node&)>& field) const {
        const std::string expected = fmt::format("struct {} with {} elements", name, keys.size());
        std::vector<bool> seen(keys.size(), false);
        if (n.kind == Node::Object) {
            for (const auto& [key, value] : n.members) {
                size_t i = 0;
                while (i < keys.size() && keys[i] != key) ++i;
                if (i == keys.size()) continue;  // a member of a later format
                // Refused instead of letting the first or the last value win. Names that are not
                // in `keys` have been skipped by now, so repeating one of those is no error.
                if (seen[i]) fail(fmt::format("duplicate field `{}`", key), value.offset);
                seen[i] = true;
                field(i, value);
            }
            for (const size_t r : required) {
                if (!seen[r]) fail(fmt::format("missing field `{}`", keys[r]), n.end);
            }
        } else if (n.kind == Node::Array) {
            if (n.items.size() > keys.size()) {
                // An array has no names by which extra values could be recognised and skipped, so
                // here a longer one is an error, unlike an object with unknown members.
                fail(fmt::format("invalid length {}, expected {}", n.items.size(), expected), n.offset);
            }
            // Position i stands for keys[i]. The array may be shorter than the record, and the
            // members left out keep their defaults as long as the required ones are covered: a
            // PaperEntry needs indexes 0 and 2, so at least three values.
            for (size_t i = 0; i < n.items.size(); ++i) field(i, n.items[i]);
            for (const size_t r : required) {
                if (r >= n.items.size()) {
                    fail(fmt::format("invalid length {}, expected {}", n.items.size(), expected), n.end);
                }
            }
        } else {
            wrong_type(n, fmt::format("struct {}", name));
        }
    }

    ManifestSummary summary(const Node& n) const {
        // The position in this array is the index the switch below gets, and also the position in
        // the array form. A new key therefore belongs at the end, with a case of its own, or the
        // meaning of existing arrays shifts.
        static constexpr std::array<std::string_view, 4> keys{"paper_count", "note_count", "annotation_count",
                                                              "has_pdfs"};
        ManifestSummary s;
        // No member is required, so an empty object gives a summary with its default values.
        record(n, "Summary", keys, {}, [&](size_t i, const Node& v) {
            switch (i) {
                case 0: s.paper_count = integer<uint64_t>(v); break;
                case 1: s.note_count = integer<uint64_t>(v); break;
                case 2: s.annotation_count = integer<uint64_t>(v); break;
                default: s.has_pdfs = boolean(v);
            }
        });
        return s;
    }

    ProjectEntry project(const Node& n) const {
        static constexpr std::array<std::string_view, 5> keys{"name", "description", "color_hex", "tags", "share_id"};
        // Indexes into `keys`: only the name must be present.
        static constexpr std::array<size_t, 1> required{0};
        ProjectEntry p;
        record(n, "ProjectEntry", keys, required, [&](size_t i, const Node& v) {
            switch (i) {
                case 0: p.name = text(v); break;
                case 1: p.description = text(v); break;
                case 2: p.color_hex = opt_text(v); break;
                case 3: p.tags = texts(v); break;
                default: p.share_id = opt_text(v);
            }
        });
        return p;
    }

    PaperEntry paper(const Node& n) const {
        static constexpr std::array<std::string_view, 16> keys{
            "source_id", "version", "title", "authors", "author_orcids", "published", "updated", "summary",
            "category", "categories", "doi", "journal_ref", "comment", "url", "tags", "source"};
        static constexpr std::array<size_t, 2> required{0, 2};
        PaperEntry p;
        record(n, "PaperEntry", keys, required, [&](size_t i, const Node& v) {
            switch (i) {
                case 0: p.source_id = text(v); break;
                case 1: p.version = integer<int64_t>(v); break;
                case 2: p.title = text(v); break;
                case 3: p.authors = texts(v); break;
                // An entry may be null, so a list can keep a place for an author without an
                // identifier.
                case 4: p.author_orcids = list(v, [&](const Node& o) { return opt_text(o); }); break;
                case 5: p.published = opt_date(v); break;
                case 6: p.updated = opt_date(v); break;
                case 7: p.summary = text(v); break;
                case 8: p.category = opt_text(v); break;
                case 9: p.categories = texts(v); break;
                case 10: p.doi = opt_text(v); break;
                case 11: p.journal_ref = opt_text(v); break;
                case 12: p.comment = opt_text(v); break;
                case 13: p.url = opt_text(v); break;
                case 14: p.tags = texts(v); break;
                default: p.source = opt_text(v);
            }
        });
        return p;
    }

    NoteEntry note(const Node& n) const {
        static constexpr std::array<std::string_view, 5> keys{"paper_source_id", "paper_version", "title", "content",
                                                              "uuid"};
        NoteEntry e;
        record(n, "NoteEntry", keys, {}, [&](size_t i, const Node& v) {
            switch (i) {
                case 0: e.paper_source_id = opt_text(v); break;
                case 1: e.paper_version = opt_i64(v); break;
                case 2: e.title = text(v); break;
                case 3: e.content = text(v); break;
                default: e.uuid = opt_text(v);
            }
        });
        return e;
    }

    AnnotationEntry annotation(const Node& n) const {
        static constexpr std::array<std::string_view, 4> keys{"paper_source_id", "anchor", "comment", "uuid"};
        // An annotation must name its paper and its anchor; a note, by contrast, may lack any
        // member, its paper included.
        static constexpr std::array<size_t, 2> required{0, 1};
        AnnotationEntry a;
        record(n, "AnnotationEntry", keys, required, [&](size_t i, const Node& v) {
            switch (i) {
                case 0: a.paper_source_id = text(v); break;
                case 1: a.anchor = text(v); break;
                case 2: a.comment = text(v); break;
                default: a.uuid = opt_text(v);
            }
        });
        return a;
    }

    Manifest manifest(const Node& n) const {
        static constexpr std::array<std::string_view, 7> keys{"format_version", "exported_at", "summary", "project",
                                                              "papers",         "notes",       "annotations"};
        // Only the project is required. Lists that are absent keep their defaults, but a null in
        // their place is a type error, since list() accepts nothing but an array.
        static constexpr std::array<size_t, 1> required{3};
        Manifest m;
        record(n, "Manifest", keys, required, [&](size_t i, const Node& v) {
            switch (i) {
                case 0: m.format_version = integer<int64_t>(v); break;
                case 1: m.exported_at = opt_text(v); break;
                case 2: m.summary = summary(v); break;
                case 3: m.project = project(v); break;
                case 4: m.papers = list(v, [&](const Node& e) { return paper(e); }); break;
                case 5: m.notes = list(v, [&](const Node& e) { return note(e); }); break;
                default: m.annotations = list(v, [&](const Node& e) { return annotation(e); });
            }
        });
        return m;
    }

private:
    std::string_view text_;
    MemoryBudget& budget_;
};

}  // namespace

// Throws ManifestError for malformed text, for a tree that does not fit the records and for an
// exceeded limit; the last message carries no position. Since the whole text is parsed first, a
// syntax error near the end is reported ahead of a wrong type near the start.
Manifest read_manifest_json(std::string_view text, uint64_t memory_limit) {
    MemoryBudget budget(memory_limit);
    budget.charge(text.size());  // the text is held while it is read
    const Node root = ManifestParser(text, budget).document();
    // The tree in `root` lives until the records are complete, so the limit has to cover the text,
    // the tree and the records together.
    return Reader(text, budget).manifest(root);
}

}  // namespace norvex::core
