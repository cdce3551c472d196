/*
 * Reads the front-matter block at the top of a note into a map and tests that map for the vault
 * mark. parse_front_matter takes lines from LineReader until the closing marker.
 */
#include "core/formats/front_matter.hpp"

#include <optional>

#include "base/text.hpp"

namespace norvex::core {

namespace {

// Lines end at "\n" or "\r\n"; a lone "\r" stays part of its line, and a final line break
// opens no further line.
struct LineReader {
    // The lines handed out are views into this text, so it must outlive them.
    std::string_view text;
    size_t pos = 0;

    std::optional<std::string_view> next() {
        if (pos >= text.size()) return std::nullopt;
        size_t end = text.find('\n', pos);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, end - pos);
            pos = end + 1;
        }
        // A "\r" is dropped only before a "\n": "k\r\n" gives "k", but a text ending in "k\r"
        // keeps it.
        if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
        return line;
    }
};

}  // namespace

FrontMatter parse_front_matter(std::string_view text) {
    LineReader lines{text};
    const auto first = lines.next();
    if (!first || base::trim(*first) != "---") return {};
    FrontMatter out;
    while (const auto line = lines.next()) {
        if (base::trim(*line) == "---") return out;
        // The first colon splits the line, so "a: b:c" gives the key "a" and the value "b:c".
        const size_t colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        out.insert_or_assign(std::string(base::trim(line->substr(0, colon))),
                             std::string(base::trim(line->substr(colon + 1))));
    }
    // The text ended without a closing marker, so the pairs collected so far are discarded.
    return {};
}

bool is_vault_front_matter(const FrontMatter& front_matter) {
    const auto it = front_matter.find("norvex-editor-vault");
    return it != front_matter.end() && base::ascii_iequals(base::trim(it->second), "true");
}

}  // namespace norvex::core
