/*
 * Cuts text into lists of words or labels and filters such lists, giving back a new vector of
 * owned strings and leaving the input as it was.
 */
#include "core/formats/text_lists.hpp"

#include "base/text.hpp"

namespace norvex::core {

// With ',' the text " a, ,b" gives "a" and "b": the middle piece is blank once trimmed. The end
// test comes after the push, so the piece behind the last separator is kept too.
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t sep = text.find(separator, start);
        auto piece = base::trim(text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return out;
}

std::vector<std::string> search_terms(std::string_view query) {
    std::vector<std::string> out;
    std::string current;
    size_t pos = 0;
    while (pos < query.size()) {
        // next_code_point moves pos past the character, so its first byte is remembered here for
        // the copy below.
        size_t at = pos;
        char32_t c = base::next_code_point(query, pos);
        if (base::is_white_space(c) || c == U'!' || c == U'*' || c == U'?' || c == U'|') {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next term
            // is gathered.
            current.clear();
        } else {
            // Copies the source bytes rather than encoding c again, so a term is spelled exactly
            // as in the query.
            current.append(query.substr(at, pos - at));
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::vector<std::string> remove_label_ignore_case(const std::vector<std::string>& labels, std::string_view label) {
    std::vector<std::string> out;
    for (const auto& l : labels) {
        // Folding covers ASCII letters alone: "Work" matches "work", but "É" does not match "é".
        if (!base::ascii_iequals(l, label)) out.push_back(l);
    }
    return out;
}

std::vector<std::string> remove_listed_labels(const std::vector<std::string>& labels,
                                              const std::set<std::string, std::less<>>& remove) {
    std::vector<std::string> out;
    for (const auto& l : labels) {
        if (remove.find(l) == remove.end()) out.push_back(l);
    }
    return out;
}

}  // namespace norvex::core
