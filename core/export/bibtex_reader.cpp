#include "core/export/bibtex_reader.hpp"

#include <charconv>
#include <limits>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"

namespace norvex::core {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Field names and abbreviations.
bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':' || c == '+' || c == '/' || static_cast<unsigned char>(c) >= 0x80;
}

// Citation keys allow more than identifiers (dots, for one), but never a delimiter.
bool is_key_char(char c) {
    return !is_space(c) && std::string_view(",{}()\"=#").find(c) == std::string_view::npos;
}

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

const std::map<std::string, std::string, std::less<>>& month_macros() {
    static const std::map<std::string, std::string, std::less<>> kMonths{
        {"jan", "January"}, {"feb", "February"}, {"mar", "March"},     {"apr", "April"},
        {"may", "May"},     {"jun", "June"},     {"jul", "July"},      {"aug", "August"},
        {"sep", "September"}, {"oct", "October"}, {"nov", "November"}, {"dec", "December"}};
    return kMonths;
}

struct ParseFailure {
    std::string text;
};

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::vector<BibEntry> run() {
        while (true) {
            const size_t at = s_.find('@', pos_);
            if (at == std::string_view::npos) break;
            pos_ = at;
            command();
        }
        resolve_references();
        return std::move(entries_);
    }

private:
    [[noreturn]] void fail(std::string_view description, size_t start, size_t end) {
        throw ParseFailure{fmt::format("{}: {}-{}", description, start, end)};
    }
    [[noreturn]] void fail_expected(std::string_view what) {
        if (eof()) fail("unexpected end of file", s_.size(), s_.size());
        if (const char* name = token_name(s_[pos_])) fail(fmt::format("unexpected {}", name), pos_, pos_ + 1);
        fail(fmt::format("expected {}", what), pos_, pos_ + 1);
    }

    bool eof() const { return pos_ >= s_.size(); }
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

    void expect(char c, std::string_view name) {
        skip_ws();
        if (cur() != c) fail_expected(name);
        ++pos_;
    }

    std::string_view identifier() {
        const size_t start = pos_;
        while (!eof() && is_ident_char(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // Skips a balanced group starting at an opening delimiter.
    void skip_group(char open, char close) {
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
        if (type == "comment") {
            if (cur() == '{') skip_group('{', '}');
            if (cur() == '(') skip_group('(', ')');
            return;
        }
        char close = '}';
        if (cur() == '(') {
            close = ')';
        } else if (cur() != '{') {
            fail_expected("opening brace");
        }
        ++pos_;
        if (type == "preamble") {
            value(close);
            expect(close, "closing brace");
        } else if (type == "string") {
            string_definition(close);
        } else {
            entry(type, start, close);
        }
    }

    void string_definition(char close) {
        skip_ws();
        const std::string name = lower(identifier());
        if (name.empty()) fail_expected("identifier");
        expect('=', "equals");
        std::string v = value(close);
        skip_ws();
        if (cur() == ',') ++pos_;
        expect(close, "closing brace");
        strings_[name] = std::move(v);
    }

    void entry(std::string type, size_t start, char close) {
        BibEntry e;
        e.type = std::move(type);
        skip_ws();
        const size_t key_start = pos_;
        while (!eof() && is_key_char(s_[pos_]) && s_[pos_] != close) ++pos_;
        e.key = std::string(s_.substr(key_start, pos_ - key_start));
        if (e.key.empty()) fail_expected("identifier");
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
            std::string name = lower(identifier());
            if (name.empty()) fail_expected("identifier");
            expect('=', "equals");
            std::string v = value(close);
            set_field(e, std::move(name), std::move(v));
        }
        if (!keys_.emplace(e.key, entries_.size()).second) fail("duplicate key " + e.key, start, pos_);
        entries_.push_back(std::move(e));
    }

    static void set_field(BibEntry& e, std::string name, std::string v) {
        for (auto& [n, old] : e.fields) {
            if (n == name) {
                old = std::move(v);
                return;
            }
        }
        e.fields.emplace_back(std::move(name), std::move(v));
    }

    // One field value: parts joined by "#". The result keeps inner braces (names need them to
    // find protected words); a line break becomes one space unless white space precedes it.
    std::string value(char close) {
        std::string out;
        while (true) {
            skip_ws();
            const char c = cur();
            if (c == '{') {
                ++pos_;
                delimited(out, '}');
            } else if (c == '"') {
                ++pos_;
                delimited(out, '"');
            } else if (c >= '0' && c <= '9') {
                while (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') out += s_[pos_++];
            } else if (!eof() && is_ident_char(c) && c != close) {
                const size_t start = pos_;
                const std::string name = lower(identifier());
                if (auto it = strings_.find(name); it != strings_.end()) {
                    out += it->second;
                } else if (auto m = month_macros().find(name); m != month_macros().end()) {
                    out += m->second;
                } else {
                    fail("unknown abbreviation " + std::string(s_.substr(start, pos_ - start)), start, pos_);
                }
            } else {
                fail_expected("identifier");
            }
            skip_ws();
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
            if (depth == 0 && c == end) return;
            if (c == '{') ++depth;
            if (c == '}') --depth;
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
    // the child's booktitle rather than its title. "xdata" keys contribute every missing field.
    void resolve_references() {
        std::vector<int> state(entries_.size(), 0);  // 0 open, 1 resolving, 2 done
        for (size_t i = 0; i < entries_.size(); ++i) resolve(i, state);
    }

    void resolve(size_t i, std::vector<int>& state) {
        if (state[i] != 0) return;
        state[i] = 1;
        const auto parent_of = [&](std::string_view key) -> const BibEntry* {
            auto it = keys_.find(std::string(base::trim(key)));
            if (it == keys_.end() || state[it->second] == 1) return nullptr;
            resolve(it->second, state);
            return &entries_[it->second];
        };
        const auto inherit = [&](const BibEntry& parent, bool title_as_booktitle) {
            for (const auto& [name, v] : parent.fields) {
                if (name == "crossref" || name == "xdata" || name == "ids") continue;
                std::string target = name;
                if (title_as_booktitle && name == "title") target = "booktitle";
                if (!entries_[i].field(target)) entries_[i].fields.emplace_back(target, v);
            }
        };
        if (const std::string* xdata = entries_[i].field("xdata")) {
            const std::string keys = *xdata;
            size_t from = 0;
            while (from <= keys.size()) {
                size_t comma = keys.find(',', from);
                if (comma == std::string::npos) comma = keys.size();
                if (const BibEntry* p = parent_of(std::string_view(keys).substr(from, comma - from))) inherit(*p, false);
                from = comma + 1;
            }
        }
        if (const std::string* ref = entries_[i].field("crossref")) {
            const std::string key = *ref;
            if (const BibEntry* p = parent_of(key)) inherit(*p, true);
        }
        state[i] = 2;
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::map<std::string, std::string, std::less<>> strings_;
    std::map<std::string, size_t> keys_;
    std::vector<BibEntry> entries_;
};

// Braces go; the TeX names our writer uses for lone braces come back as the characters.
std::string verbatim(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if ((c == '{' || c == '}') && !(i > 0 && raw[i - 1] == '\\')) continue;
        out += c;
    }
    for (auto [name, ch] : {std::pair{"\\textbraceleft", "{"}, std::pair{"\\textbraceright", "}"}}) {
        for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) {
            out.replace(at, std::string_view(name).size(), ch);
        }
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

std::vector<std::string_view> words_top(std::string_view s) {
    std::vector<std::string_view> words;
    int depth = 0;
    size_t from = std::string_view::npos;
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
    size_t von_end = 0;  // one past the last von word, never the last word
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        if (is_von(w[i])) von_end = i + 1;
    }
    p.prefix = join_words(w, 0, von_end);
    p.family = join_words(w, von_end, w.size());
}

BibPerson parse_person(std::string_view text) {
    BibPerson p;
    const auto parts = split_top(text, ',');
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
        for (size_t i = 2; i < parts.size(); ++i) {
            if (!given.empty()) given += ", ";
            given += base::trim(parts[i]);
        }
        p.given = verbatim(given);
    }
    return p;
}

std::optional<int64_t> roman_value(std::string_view t) {
    if (t.empty() || t.size() > 16) return std::nullopt;
    const bool upper = t[0] >= 'A' && t[0] <= 'Z';
    std::string u;
    for (char c : t) {
        if (upper != (c >= 'A' && c <= 'Z')) return std::nullopt;
        u += upper ? c : static_cast<char>(c - 'a' + 'A');
    }
    static constexpr std::pair<int, const char*> kTable[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"},
                                                             {100, "C"},  {90, "XC"},  {50, "L"},  {40, "XL"},
                                                             {10, "X"},   {9, "IX"},   {5, "V"},   {4, "IV"},
                                                             {1, "I"}};
    int value = 0;
    size_t i = 0;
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
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const int64_t yoe = yy - era * 400;
    const int64_t doy = 306;  // March 1 to January 1
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return base::Date{std::chrono::days{era * 146097 + doe - 719468}};
}

}  // namespace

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
    for (size_t i = 0; i <= words.size(); ++i) {
        if (i < words.size() && lower(words[i]) != "and") continue;
        if (i > from) {
            const auto first = words[from];
            const auto last = words[i - 1];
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
        if (negative && v <= kMax + 1) return static_cast<int64_t>(0 - v);
        return std::nullopt;
    }
    return roman_value(t);
}

std::optional<std::string> bibtex_field_text(const BibEntry& entry, std::string_view name) {
    const std::string* raw = entry.field(name);
    if (!raw) return std::nullopt;
    std::string text(base::trim(verbatim(*raw)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::variant<std::vector<SourcePaper>, std::string> parse_bibtex(std::string_view text) {
    auto parsed = parse_bibtex_entries(text);
    if (auto* error = std::get_if<std::string>(&parsed)) return "BibTeX parse error: " + *error;
    std::vector<SourcePaper> papers;
    for (const auto& e : std::get<std::vector<BibEntry>>(parsed)) {
        SourcePaper p;
        if (const std::string* authors = e.field("author")) {
            for (const auto& person : parse_bibtex_names(*authors)) {
                std::string name;
                for (const auto* part : {&person.given, &person.prefix, &person.family, &person.suffix}) {
                    if (part->empty()) continue;
                    if (!name.empty()) name += ' ';
                    name += *part;
                }
                p.authors.push_back(std::move(name));
            }
        }
        p.doi = bibtex_field_text(e, "doi");
        p.title = bibtex_field_text(e, "title").value_or(e.key);
        p.summary = bibtex_field_text(e, "abstract").value_or("");
        p.journal_ref = bibtex_field_text(e, "journal");
        if (!p.journal_ref) p.journal_ref = bibtex_field_text(e, "booktitle");
        p.url = bibtex_field_text(e, "url");
        p.published = new_year(1900);
        if (const std::string* year = e.field("year")) {
            if (auto y = parse_bibtex_integer(verbatim(*year))) {
                const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*y) & 0xffffffffu));
                if (low >= -262143 && low <= 262142) p.published = new_year(low);
            }
        }
        p.source_id = p.doi ? "doi:" + *p.doi : "local:" + e.key;
        p.version = 1;
        p.source = "bibtex";
        papers.push_back(std::move(p));
    }
    return papers;
}

}  // namespace norvex::core
