#include "core/pdf/pdf_scan.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace norvex::core {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool word_byte(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }
// The blanks that end a DOI; a vertical tab does not.
bool doi_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t digit_run(std::string_view text, std::size_t from) {
    std::size_t n = 0;
    while (from + n < text.size() && ascii_digit(text[from + n])) ++n;
    return n;
}

// "Physics, 12": a capitalised word (not inside another word) directly followed by a comma
// and, after optional spaces or tabs, a digit.
bool is_comma_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] < 'A' || line[i] > 'Z') continue;
        if (i > 0 && word_byte(line[i - 1])) continue;
        std::size_t j = i + 1;
        while (j < line.size() && line[j] >= 'a' && line[j] <= 'z') ++j;
        if (j == i + 1 || j >= line.size() || line[j] != ',') continue;
        ++j;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
        if (j < line.size() && ascii_digit(line[j])) return true;
    }
    return false;
}

bool starts_with_at_least(std::string_view s, std::string_view prefix, std::size_t min_len) {
    return s.size() >= min_len && s.starts_with(prefix);
}

// Author templates leave their sample identifiers in place ("10.1007/DOI-NUMBER",
// "10.1214/YY-TN", "10.1145/nnnnnnn.nnnnnnn", "10.1007/xxxx"): a suffix without a digit that
// is written in capitals only, or repeats one letter, stands for a number to be filled in. A
// brace that no "{" opened is the source of a template, not a rendered DOI.
bool is_placeholder_doi(std::string_view doi) {
    std::string_view suffix = doi.substr(doi.find('/') + 1);
    if (std::none_of(suffix.begin(), suffix.end(), ascii_digit)) {
        const bool lower_case = std::any_of(suffix.begin(), suffix.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        char letter = 0;
        std::size_t letters = 0;
        bool one_letter = true;
        for (char c : suffix) {
            if (!ascii_letter(c)) continue;
            if (letter == 0) letter = base::ascii_lower(c);
            if (base::ascii_lower(c) != letter) one_letter = false;
            ++letters;
        }
        if (!lower_case || (one_letter && letters >= 3)) return true;
    }
    int depth = 0;
    for (char c : doi) {
        if (c == '{') ++depth;
        if (c == '}' && --depth < 0) return true;
    }
    return depth != 0;
}

bool url_byte(char c) { return word_byte(c) || c == '.' || c == '-' || c == ':' || c == '/'; }

// A DOI written as a path ("…/10.1234/x") is one only on a DOI resolver's address; on any
// other host ("xnotdoi.org/10.1234/x", a publisher's file path) it is part of that address.
bool on_doi_resolver(std::string_view text, std::size_t doi_start) {
    if (doi_start == 0 || text[doi_start - 1] != '/') return true;
    std::size_t start = doi_start;
    while (start > 0 && url_byte(text[start - 1])) --start;
    std::string address = base::ascii_lower(text.substr(start, doi_start - start));
    std::string_view rest = address;
    for (std::string_view scheme : {"https://", "http://"}) {
        if (rest.starts_with(scheme)) rest.remove_prefix(scheme.size());
    }
    for (std::string_view sub : {"dx.", "www."}) {
        if (rest.starts_with(sub)) rest.remove_prefix(sub.size());
    }
    return rest == "doi.org/";
}

// "References", "7. Bibliography", "VII. REFERENCES:": a heading that opens a reference list.
bool is_reference_heading(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (ascii_digit(line[i]) || line[i] == '.' || std::string_view("IVXL").find(line[i]) !=
                                                                                   std::string_view::npos)) {
        ++i;
    }
    if (i > 0 && i < line.size() && (line[i] == ' ' || line[i] == '\t')) line = base::trim(line.substr(i));
    if (line.ends_with(':')) line.remove_suffix(1);
    const std::string lower = base::to_lower(base::trim(line));
    for (std::string_view heading :
         {"references", "reference list", "bibliography", "literature cited", "works cited", "cited literature",
          "references and notes", "notes and references", "literatur", "literaturverzeichnis", "r\u00e9f\u00e9rences",
          "bibliographie", "referencias", "bibliograf\u00eda", "bibliografia", "riferimenti bibliografici"}) {
        if (lower == heading) return true;
    }
    return false;
}

// The first entry of a numbered reference list: "[1] A. Author, …".
bool opens_numbered_references(std::string_view line) {
    return line.starts_with("[1]") && (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
}

// "35. A. Author, …": the number of a numbered list item (an endnote, a numbered reference, a
// step of a manual), none otherwise: one to three digits, a dot, a blank and text. "1.5 mm"
// and "2020. In" are no items.
std::optional<int> list_item_number(std::string_view line) {
    const std::size_t digits = digit_run(line, 0);
    if (digits == 0 || digits > 3 || digits + 2 > line.size() || line[digits] != '.') return std::nullopt;
    if (line[digits + 1] != ' ' && line[digits + 1] != '\t') return std::nullopt;
    if (base::trim(line.substr(digits + 1)).empty()) return std::nullopt;
    int n = 0;
    for (std::size_t k = 0; k < digits; ++k) n = n * 10 + (line[k] - '0');
    return n;
}

// Lines an endnote may take before the next one starts.
constexpr std::size_t kEndnoteLines = 5;

// An endnote-style list opens at item n when item n + 1 follows within a few lines, as notes
// and numbered references do; numbered headings ("1. Introduction", "2. Methods") stand
// paragraphs apart.
bool opens_endnote_list(const std::vector<std::string_view>& lines, std::size_t at) {
    const std::optional<int> n = list_item_number(lines[at]);
    if (!n) return false;
    for (std::size_t k = at + 1; k < lines.size() && k <= at + kEndnoteLines; ++k) {
        if (list_item_number(lines[k]) == *n + 1) return true;
    }
    return false;
}

}  // namespace

std::string first_code_points(std::string_view text, std::size_t max) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max && pos < text.size(); ++n) base::next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

std::string_view page_head(std::string_view text) {
    std::vector<std::string_view> lines;
    std::vector<std::size_t> starts;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(base::trim(text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
        starts.push_back(start);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_reference_heading(lines[i]) || opens_numbered_references(lines[i]) || opens_endnote_list(lines, i)) {
            return text.substr(0, starts[i]);
        }
    }
    return text;
}

std::optional<std::string> scan_doi(std::string_view text) {
    for (std::size_t i = 0; i + 3 < text.size(); ++i) {
        if (text.compare(i, 3, "10.") != 0) continue;
        if (i > 0 && word_byte(text[i - 1])) continue;
        if (!on_doi_resolver(text, i)) continue;
        std::size_t digits = digit_run(text, i + 3);
        if (digits < 4) continue;
        std::size_t slash = i + 3 + digits;
        if (slash >= text.size() || text[slash] != '/') continue;
        std::size_t end = slash + 1;
        while (end < text.size() && !doi_blank(text[end])) ++end;
        if (end == slash + 1) continue;
        std::string_view doi = text.substr(i, end - i);
        while (!doi.empty() && (doi.back() == '.' || doi.back() == ',' || doi.back() == ')')) doi.remove_suffix(1);
        if (is_placeholder_doi(doi)) continue;
        return std::string(doi);
    }
    return std::nullopt;
}

std::optional<std::string> scan_arxiv_id(std::string_view text) {
    std::string lower = base::ascii_lower(text);
    constexpr std::string_view kPrefix = "arxiv:";
    for (std::size_t at = lower.find(kPrefix); at != std::string::npos; at = lower.find(kPrefix, at + 1)) {
        std::size_t p = at + kPrefix.size();
        if (digit_run(text, p) < 4) continue;
        // Exactly four digits before the dot: "12345.6789" is no identifier.
        if (p + 4 >= text.size() || text[p + 4] != '.') continue;
        std::size_t tail = digit_run(text, p + 5);
        if (tail < 4) continue;
        std::size_t end = p + 5 + std::min<std::size_t>(tail, 5);
        if (end < text.size() && (text[end] == 'v' || text[end] == 'V')) {
            std::size_t version = digit_run(text, end + 1);
            if (version > 0) end += 1 + version;
        }
        return std::string(text.substr(p, end - p));
    }
    return std::nullopt;
}

std::optional<std::string> title_from_page_text(std::string_view text) {
    std::vector<std::string_view> collected;
    std::size_t start = 0;
    while (start <= text.size() && collected.size() < 3) {
        std::size_t nl = text.find('\n', start);
        std::string_view piece = base::trim(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (piece.empty()) {
            if (!collected.empty()) break;
        } else {
            if (is_comma_line(piece)) break;
            collected.push_back(piece);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (collected.empty()) return std::nullopt;
    std::string joined;
    for (std::string_view piece : collected) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return first_code_points(joined, kPdfTextCut);
}

std::optional<int32_t> year_from_pdf_date(std::string_view date, int32_t latest_year) {
    for (std::size_t i = 0; i + 4 <= date.size(); ++i) {
        if (digit_run(date, i) < 4) continue;
        int32_t year = 0;
        for (std::size_t k = 0; k < 4; ++k) year = year * 10 + (date[i + k] - '0');
        if (year >= 1900 && year <= latest_year) return year;
        return std::nullopt;
    }
    return std::nullopt;
}

int32_t latest_accepted_year() {
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return static_cast<int32_t>(static_cast<int>(std::chrono::year_month_day(today).year()) + 1);
}

bool is_placeholder_title(std::string_view title) {
    std::string lower = base::ascii_lower(title);
    return starts_with_at_least(lower, "microsoft word", 14) || starts_with_at_least(lower, "untitled", 8) ||
           starts_with_at_least(lower, "powerpoint", 10);
}

bool is_placeholder_author(std::string_view author) {
    std::string lower = base::ascii_lower(author);
    std::string_view trimmed = base::trim(lower);
    for (std::string_view account : {"user", "admin", "benutzer", "utilisateur"}) {
        if (trimmed == account) return true;
    }
    std::size_t i = 0;
    while (i < lower.size()) {
        if (!word_byte(lower[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < lower.size() && word_byte(lower[j])) ++j;
        if (std::string_view(lower).substr(i, j - i) == "windows") return true;
        i = j;
    }
    return false;
}

std::optional<std::string> kept_info_value(std::string_view value) {
    std::string cut = first_code_points(value, kPdfTextCut);
    if (base::trim(cut).empty()) return std::nullopt;
    return cut;
}

}  // namespace norvex::core
