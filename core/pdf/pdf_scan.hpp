#pragma once

// The text heuristics that turn a PDF's document information and first-page text into the
// fields of `Extracted`. Pure functions over text, shared by the in-process extraction and the
// worker (which runs the same code in its own process).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::core {

// Document-information values and text titles are kept to this many characters.
inline constexpr std::size_t kPdfTextCut = 300;

// The first `max` code points of UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t max);

// The first page up to its reference list: the lines before a references heading
// ("References", "7. Bibliography", …), before a line opening with "[1]", or before a
// numbered list in the style of endnotes ("35. …" with "36. …" a few lines on). Identifiers
// after that point name the works the paper cites (or a manual's examples), never the paper
// itself.
std::string_view page_head(std::string_view text);

// The first DOI of the text ("10." + at least 4 digits + "/" + a non-blank run), with
// trailing ".", "," and ")" removed; none when there is none. The "10." must not follow a
// word character, so "x10.1234/abc" carries no DOI; written as a path it must follow a DOI
// resolver's address ("https://doi.org/"). Template placeholders (a suffix without a digit,
// an unbalanced brace) are passed over.
std::optional<std::string> scan_doi(std::string_view text);

// The first identifier written after "arxiv:" in any letter case: 4 digits, ".", 4 or 5
// digits, and a "v<digits>" suffix when one follows. Old-style identifiers are not taken.
std::optional<std::string> scan_arxiv_id(std::string_view text);

// Up to three leading lines of the first page joined by spaces, stopping at a blank line or
// at a line that reads like a citation ("Physics, 12"); none when no line qualifies.
std::optional<std::string> title_from_page_text(std::string_view text);

// The first four-digit run of a PDF date ("D:20200315…" gives 2020), kept when it lies
// between 1900 and `latest_year`.
std::optional<int32_t> year_from_pdf_date(std::string_view date, int32_t latest_year);

// The current UTC calendar year plus one: the latest year a PDF may claim.
int32_t latest_accepted_year();

// Titles that authoring tools write by themselves ("Microsoft Word - …", "Untitled…",
// "PowerPoint…") carry no information.
bool is_placeholder_title(std::string_view title);

// Author values that name an account rather than a person ("User", "Admin", anything with the
// word "Windows").
bool is_placeholder_author(std::string_view author);

// A document-information value as the extraction keeps it: the first 300 characters, none
// when they are only white space.
std::optional<std::string> kept_info_value(std::string_view value);

}  // namespace norvex::core
