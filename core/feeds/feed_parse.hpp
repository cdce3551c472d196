#pragma once

// RSS 2.0, RSS 1.0 and Atom documents read by the local names of their elements only, since
// feeds typed in by users are often sloppy. arXiv feeds get their abstract preamble removed,
// their identity read from the link and the TeX accents of author names turned into text
// (convert_tex_accents, core/formats).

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

// The body's bytes are read in the encoding its byte-order mark or XML declaration names, else
// in `http_charset` (the Content-Type charset it was served with), else as UTF-8; a label is
// looked up in the web's list, then among ICU's converter names (encoding_for_any_label). Throws
// ServiceError Upstream when that encoding cannot be read ("feed encoding \"{}\" cannot be
// read") or the bytes are not text in it ("feed is not valid {} text (byte {})"). Past that it
// never fails: broken markup is skipped, and a document that is no feed gives an empty title and
// no entries.
ParsedFeed parse_feed(std::string_view body, const std::optional<std::string>& http_charset = std::nullopt);

// The arXiv id and version of an abs or pdf link on the arXiv site (or a subdomain of it).
struct ArxivLinkIdentity {
    std::optional<std::string> arxiv_id;
    std::optional<int64_t> version;
};
ArxivLinkIdentity arxiv_identity_of_link(std::string_view link);

}  // namespace norvex::core
