#pragma once

// RSS 2.0, RSS 1.0 and Atom documents read by the local names of their elements only, since
// feeds typed in by users are often sloppy. arXiv feeds get their abstract preamble removed,
// their identity read from the link and the TeX accents of author names turned into text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/queries/feed_rows.hpp"

namespace norvex::core {

struct ParsedFeed {
    std::string title;
    std::vector<FeedEntry> entries;  // document order
};

// Never fails: what cannot be read is skipped, and a document that is no feed gives an empty
// title and no entries.
ParsedFeed parse_feed(std::string_view body);

// Author names as arXiv writes them ("Schr\"odinger") in Unicode, composed (NFC).
std::string convert_tex_accents(std::string_view name);

// The arXiv id and version of an abs or pdf link on the arXiv site (or a subdomain of it).
struct ArxivLinkIdentity {
    std::optional<std::string> arxiv_id;
    std::optional<int64_t> version;
};
ArxivLinkIdentity arxiv_identity_of_link(std::string_view link);

}  // namespace norvex::core
