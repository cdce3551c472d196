#include <set>

#include "core/export/writers.hpp"
#include "core/formats/identifiers.hpp"

namespace norvex::core {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

std::string write_markdown(const std::vector<PaperRow>& papers) {
    std::set<std::string> tag_set;
    for (const auto& p : papers) tag_set.insert(p.tags.begin(), p.tags.end());

    std::vector<std::string> lines{"---", "papers: " + std::to_string(papers.size())};
    if (!tag_set.empty()) {
        lines.emplace_back("tags:");
        for (const auto& t : tag_set) lines.push_back("  - " + t);
    }
    lines.insert(lines.end(), {"---", "", "# Selected Papers", ""});

    for (const auto& p : papers) {
        const bool arxiv = is_arxiv_id(p.source_id);
        std::string link;
        if (p.url && !p.url->empty()) {
            link = *p.url;
        } else if (arxiv) {
            link = "https://arxiv.org/abs/" + p.source_id;
        }
        lines.push_back("## [" + p.title + "](" + link + ")");
        lines.emplace_back();
        if (!arxiv) lines.push_back("**Paper-ID:** " + p.source_id);
        if (auto authors = join(p.authors, ", "); !authors.empty()) lines.push_back("**Authors:** " + authors);
        if (p.category && !p.category->empty()) lines.push_back("**Category:** " + *p.category);
        if (!p.tags.empty()) lines.push_back("**Tags:** " + join(p.tags, ", "));
        lines.emplace_back();
    }
    return join(lines, "\n");
}

}  // namespace norvex::core
