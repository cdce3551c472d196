/*
 * Turns what was extracted from a PDF into a paper record, and decides whether a paper found
 * elsewhere is the same one. Titles are compared as sets of words, so order, case, punctuation and
 * repeats do not matter. The record is built from the extracted fields, with fixed fallbacks for a
 * missing title or date.
 */
#include "core/sources/pdf_record.hpp"

#include <array>
#include <chrono>
#include <set>

#include "base/json.hpp"
#include "base/text.hpp"

namespace norvex::core {

std::set<std::string> title_words(std::string_view text) {
    std::set<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.insert(base::to_lower(word));
        word.clear();
    };
    size_t pos = 0;
    while (pos < text.size()) {
        // The start is kept because next_code_point moves pos on; the bytes between the two are
        // one whole character, so a multi-byte letter is copied intact.
        const size_t start = pos;
        const char32_t c = base::next_code_point(text, pos);
        if (c == U'_' || base::is_alphanumeric(c)) {
            word.append(text.substr(start, pos - start));
        } else {
            flush();
        }
    }
    // Stores a word that runs to the end of the text, where no separator follows.
    flush();
    return words;
}

double title_similarity(std::string_view a, std::string_view b) {
    const auto wa = title_words(a);
    const auto wb = title_words(b);
    // Also keeps two titles without words, such as "!!!", from dividing zero by zero.
    if (wa.empty() || wb.empty()) return 0.0;
    size_t both = 0;
    // A set holds a word at most once, so count adds 0 or 1 and the sum is the size of the
    // intersection. Shared words are then subtracted once from the total: 4 + 4 - 2 = 6 distinct.
    for (const auto& w : wa) both += wb.count(w);
    const size_t either = wa.size() + wb.size() - both;
    return static_cast<double>(both) / static_cast<double>(either);
}

namespace {

std::vector<std::string> trimmed_pieces(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(sep, start);
        // After the last separator the piece runs to the end of the text. Pieces that are empty
        // once trimmed are dropped, so ";;" yields no names.
        const auto piece = base::trim(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

bool has_white_space(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (base::is_white_space(base::next_code_point(text, pos))) return true;
    }
    return false;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> parse_author_list(std::string_view text) {
    if (text.find(';') != std::string_view::npos) return trimmed_pieces(text, ';');
    const auto pieces = trimmed_pieces(text, ',');
    std::vector<std::string> names;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // "Smith, John" becomes one name, while "John Smith" contains a space and stands alone. A
        // single word at the very end has no partner and is kept as it is.
        if (!has_white_space(pieces[i]) && i + 1 < pieces.size()) {
            names.push_back(pieces[i] + ", " + pieces[i + 1]);
            ++i;
        } else {
            names.push_back(pieces[i]);
        }
    }
    return names;
}

namespace {

// The extracted year wins, then the year and month in a new-style arXiv id, then today's date in
// UTC.
base::Date published_date(const Extracted& e) {
    using namespace std::chrono;
    if (e.year) {
        const year y{*e.year};
        // std::chrono::year covers -32767..32767; anything outside is no usable year.
        if (*e.year >= -32767 && *e.year <= 32767 && y.ok()) return sys_days{y / January / 1};
    }
    if (e.arxiv_id && e.arxiv_id->size() >= 4) {
        const auto& id = *e.arxiv_id;
        // Old-style ids such as "hep-th/9901001" begin with letters and fall through to today.
        if (ascii_digit(id[0]) && ascii_digit(id[1]) && ascii_digit(id[2]) && ascii_digit(id[3])) {
            const int yy = (id[0] - '0') * 10 + (id[1] - '0');
            const unsigned mm = static_cast<unsigned>((id[2] - '0') * 10 + (id[3] - '0'));
            // "0712.1234" gives year 7 and month 12, so 2007-12-01; "2413" has month 13 and is
            // passed over.
            if (mm >= 1 && mm <= 12) return sys_days{year{2000 + yy} / month{mm} / 1};
        }
    }
    return floor<days>(base::utc_now());
}

}  // namespace

SourcePaper paper_from_pdf_metadata(std::string source_id, const Extracted& extracted) {
    SourcePaper p;
    p.source_id = std::move(source_id);
    p.version = 1;
    p.title = extracted.title.value_or("");
    if (extracted.authors) p.authors = parse_author_list(*extracted.authors);
    p.doi = extracted.doi;
    p.source = "pdf";
    p.published = published_date(extracted);
    p.summary = "";
    return p;
}

std::optional<std::pair<std::string, int64_t>> accept_if_title_matches(std::string_view extracted_title,
                                                                       SourcePaper found) {
    // The bound is inclusive: two shared words out of four distinct give 0.5 and are accepted.
    if (title_similarity(extracted_title, found.title) >= 0.5) {
        return std::make_pair(std::move(found.source_id), found.version);
    }
    return std::nullopt;
}

}  // namespace norvex::core
