#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvex::testing {

struct PdfSpec {
    std::optional<std::string> title;
    std::optional<std::string> author;
    // ISO 8601, e.g. "2020-03-15T12:00:00"; the document's creation date (none when absent).
    std::optional<std::string> created;
    std::optional<std::string> modified;
    // Lines of the first page, top to bottom; an empty line leaves a gap.
    std::vector<std::string> first_page;
    // Pages after the first, each filled with this many lines of running text.
    int extra_pages = 0;
    int lines_per_extra_page = 50;
    // A square image of random pixels this many pixels wide on the first page: it does not
    // compress, so the file grows by about 3 bytes per pixel (1450 gives some 6 MB).
    int noise_image_side = 0;
};

// A real PDF drawn with cairo.
std::string make_pdf(const PdfSpec& spec);

// One line of known text; a non-empty `link` makes the line a link to that address.
struct TextLine {
    std::string text;
    std::string link;
};

// Pages of known text, lines drawn top to bottom at 14 pt, for the reader checks.
std::string make_text_pdf(const std::vector<std::vector<TextLine>>& pages, const std::string& title);

// The reader's small fixture: three pages, "lantern" three times (twice on page 1, once on
// page 3), "hyphen\u00ADated" broken at its soft hyphen across two lines of page 2, and a link.
std::string make_reading_pdf();

// `pages` pages of 34 running lines; the line "a distant beacon" is on page pages * 3 / 4.
std::string make_long_pdf(int pages);

// A PDF whose document is protected by a password the caller does not have: a standard
// security handler whose check value matches no password, so no reader can open it.
std::string make_password_protected_pdf();

}  // namespace norvex::testing
