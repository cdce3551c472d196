#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/export/writers.hpp"

namespace norvex::core {

namespace {

using export_detail::present;

// Characters that end or break a citation key in BibTeX readers become "_", so does every "/"
// and "." of the source id; the prefix colon stays.
std::string key_base(const std::string& source_id) {
    std::string key = source_id.empty() ? std::string("unknown") : source_id;
    for (char& c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '.' || u <= 0x20 || u == 0x7f || std::string_view(",{}()\"#%'=\\~@").find(c) !=
                                                                      std::string_view::npos) {
            c = '_';
        }
    }
    return key;
}

// The first of key, key_2, key_3, … not given out yet in this file.
std::string unique_key(const std::string& base, std::set<std::string>& taken) {
    std::string key = base;
    for (int n = 2; !taken.insert(key).second; ++n) key = fmt::format("{}_{}", base, n);
    return key;
}

// A brace without its partner would swallow the rest of the file on reading; such braces are
// written as the TeX commands for the characters, matched pairs stay as they are.
std::string balance_braces(const std::string& value) {
    std::vector<bool> unmatched(value.size(), false);
    std::vector<size_t> open;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '{') {
            open.push_back(i);
        } else if (value[i] == '}') {
            if (open.empty()) {
                unmatched[i] = true;
            } else {
                open.pop_back();
            }
        }
    }
    for (size_t i : open) unmatched[i] = true;
    if (std::find(unmatched.begin(), unmatched.end(), true) == unmatched.end()) return value;
    std::string out;
    out.reserve(value.size() + 32);
    for (size_t i = 0; i < value.size(); ++i) {
        if (!unmatched[i]) {
            out += value[i];
        } else {
            out += value[i] == '{' ? "\\textbraceleft{}" : "\\textbraceright{}";
        }
    }
    return out;
}

// TeX's special characters as their escapes, so that a value typesets as the text it is: a
// "%" would end the line it is on, "&" and "#" stop LaTeX, "_" and "^" ask for math, "~" is a
// blank. What the value already holds as TeX stays: commands (\emph{x}, \'e, \&) and math
// between paired "$" (where only "%", "&" and "#" are escaped); a "$" left without its partner is
// a dollar sign. Braces are balanced before this runs.
std::string escape_tex_specials(const std::string& value) {
    size_t dollars = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\') {
            ++i;
        } else if (value[i] == '$') {
            ++dollars;
        }
    }
    const size_t paired = dollars - dollars % 2;
    std::string out;
    out.reserve(value.size() + 16);
    size_t seen = 0;
    bool math = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            if (i + 1 == value.size()) {
                out += "\\textbackslash{}";
            } else {
                // A command's first character; the letters of a longer name follow as they are.
                out += c;
                out += value[++i];
            }
            continue;
        }
        if (c == '$') {
            if (++seen > paired) {
                out += "\\$";
            } else {
                math = !math;
                out += c;
            }
            continue;
        }
        if (c == '%' || c == '&' || c == '#') {
            out += '\\';
            out += c;
        } else if (math) {
            out += c;
        } else if (c == '_') {
            out += "\\_";
        } else if (c == '^') {
            out += "\\textasciicircum{}";
        } else if (c == '~') {
            out += "\\textasciitilde{}";
        } else {
            out += c;
        }
    }
    return out;
}

bool is_name_suffix(std::string_view word) {
    for (std::string_view s : {"Jr", "Jr.", "Sr", "Sr.", "II", "III", "IV"}) {
        if (word == s) return true;
    }
    return false;
}

// One author as BibTeX reads a person unambiguously: "von Last, Jr, First". A name stored as
// "Last, First" already is one; "First von Last" is split as BibTeX splits it (the von part
// from the first word in lower case to the last one before the family name). A word "and"
// inside a name is braced, or it would split the list there.
std::string bibtex_person(std::string_view name) {
    const auto is_and = [](std::string_view word) { return base::ascii_lower(word) == "and"; };
    const auto escaped = [&](std::string_view word) {
        std::string w = escape_tex_specials(balance_braces(std::string(word)));
        return is_and(word) ? "{" + w + "}" : w;
    };
    const std::vector<std::string_view> words = base::split_white_space(name);
    const auto join = [&](size_t from, size_t to) {
        std::string out;
        for (size_t k = from; k < to; ++k) {
            if (!out.empty()) out += ' ';
            out += escaped(words[k]);
        }
        return out;
    };
    if (name.find(',') != std::string_view::npos || words.size() < 2) return join(0, words.size());
    size_t end = words.size();
    std::string suffix;
    if (words.size() >= 3 && is_name_suffix(words.back())) suffix = escaped(words[--end]);
    const auto is_von = [&](size_t k) { return words[k][0] >= 'a' && words[k][0] <= 'z' && !is_and(words[k]); };
    size_t von_start = end - 1;
    for (size_t k = 0; k + 1 < end; ++k) {
        if (is_von(k)) {
            von_start = k;
            break;
        }
    }
    if (von_start == 0 && !suffix.empty()) {
        // No given name to put last: the suffix stays with the family name.
        suffix.clear();
        end = words.size();
    }
    std::string out = join(von_start, end);
    if (!suffix.empty()) out += ", " + suffix;
    if (von_start > 0) out += ", " + join(0, von_start);
    return out;
}

std::string bibtex_authors(const std::vector<std::string>& authors) {
    std::string out;
    for (const auto& a : authors) {
        std::string person = bibtex_person(a);
        if (person.empty()) continue;
        if (!out.empty()) out += " and ";
        out += person;
    }
    return out;
}

void append_value(std::string& out, std::string_view name, const std::string& value) {
    out += ",\n    ";
    out += name;
    out += " = ";
    if (value.find('"') != std::string::npos) {
        out += '{';
        out += value;
        out += '}';
    } else {
        out += '"';
        out += value;
        out += '"';
    }
}

// Text fields typeset; doi and url are verbatim fields of BibLaTeX and go as they are.
void append_field(std::string& out, std::string_view name, const std::string& raw) {
    append_value(out, name, escape_tex_specials(balance_braces(raw)));
}

void append_verbatim_field(std::string& out, std::string_view name, const std::string& raw) {
    append_value(out, name, balance_braces(raw));
}

std::string year_text(const std::optional<base::Date>& d) {
    if (!d) return {};
    const int y = static_cast<int>(std::chrono::year_month_day{*d}.year());
    return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
}

}  // namespace

std::string write_bibtex(const std::vector<PaperRow>& papers) {
    std::string out;
    std::set<std::string> taken;
    for (size_t i = 0; i < papers.size(); ++i) {
        const auto& p = papers[i];
        if (i > 0) out += '\n';
        out += "@article{";
        out += unique_key(key_base(p.source_id), taken);
        append_field(out, "title", p.title);
        if (std::string authors = bibtex_authors(p.authors); !authors.empty()) append_value(out, "author", authors);
        append_field(out, "year", year_text(p.published));
        append_field(out, "abstract", p.summary.value_or(""));
        if (present(p.doi)) append_verbatim_field(out, "doi", *p.doi);
        if (present(p.journal_ref)) append_field(out, "journal", *p.journal_ref);
        if (present(p.url)) append_verbatim_field(out, "url", *p.url);
        out += "\n}\n";
    }
    return out;
}

}  // namespace norvex::core
