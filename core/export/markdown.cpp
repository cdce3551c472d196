#include <set>

#include <fmt/format.h>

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

// Line breaks as CommonMark and YAML count them: LF, CR, and in YAML also NEL, LS and PS.
bool starts_line_break(std::string_view s, size_t i, size_t& length) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r') {
        length = 1;
        return true;
    }
    const std::string_view rest = s.substr(i);
    for (const std::string_view brk : {std::string_view("\xc2\x85"), std::string_view("\xe2\x80\xa8"),
                                       std::string_view("\xe2\x80\xa9")}) {
        if (rest.starts_with(brk)) {
            length = brk.size();
            return true;
        }
    }
    return false;
}

// A value of the note's body on the one line it belongs to: a line break inside a title or a
// tag would otherwise start a heading or a list of its own. Each run of breaks is one space.
std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_break = false;
    for (size_t i = 0; i < s.size();) {
        size_t n = 0;
        if (starts_line_break(s, i, n)) {
            if (!in_break) out += ' ';
            in_break = true;
            i += n;
            continue;
        }
        in_break = false;
        out += s[i++];
    }
    return out;
}

// A value in the note's body, on one line, read back as the same text: brackets would end or
// start a link, and "<" would start raw HTML (a title's <script> or <img onerror> ran in a
// vault that renders it), and a backtick would open a code span that swallows a link's end.
// Each is written with CommonMark's backslash escape, and so is the backslash itself.
std::string body_text(std::string_view s) {
    std::string out;
    for (const char c : one_line(s)) {
        if (c == '\\' || c == '[' || c == ']' || c == '<' || c == '>' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

// A link's destination: as it is when CommonMark reads it back whole, else between angle
// brackets (where blanks and parentheses are part of it) with the brackets and backslashes in
// it escaped.
std::string link_destination(std::string_view link) {
    const std::string flat = one_line(link);
    bool plain = true;
    for (const char c : flat) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\') plain = false;
    }
    if (plain) return flat;
    std::string out = "<";
    for (const char c : flat) {
        if (c == '<' || c == '>' || c == '\\') out += '\\';
        out += c;
    }
    return out + ">";
}

// Whether a tag can stand as a plain YAML scalar and be read back as the same one text.
bool plain_yaml_scalar(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
    if (s.back() == ':' || s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
        s.find(":\t") != std::string_view::npos || s.find("\t#") != std::string_view::npos) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        if ((c < 0x20 && c != '\t') || c == 0x7f || starts_line_break(s, i, n)) return false;
    }
    return true;
}

// A tag for the front matter: as it is when a YAML reader takes it for that text, else in
// double quotes with YAML's escapes, so whatever it holds stays one item of the list.
std::string yaml_item(std::string_view s) {
    if (plain_yaml_scalar(s)) return std::string(s);
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c >= 0x80 && starts_line_break(s, i, n)) {
            out += n == 2 ? "\\N" : (s[i + 2] == '\xa8' ? "\\L" : "\\P");
            i += n - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string write_markdown(const std::vector<PaperRow>& papers) {
    std::set<std::string> tag_set;
    for (const auto& p : papers) tag_set.insert(p.tags.begin(), p.tags.end());

    std::vector<std::string> lines{"---", "papers: " + std::to_string(papers.size())};
    if (!tag_set.empty()) {
        lines.emplace_back("tags:");
        for (const auto& t : tag_set) lines.push_back("  - " + yaml_item(t));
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
        lines.push_back("## [" + body_text(p.title) + "](" + (link.empty() ? "" : link_destination(link)) + ")");
        lines.emplace_back();
        if (!arxiv) lines.push_back("**Paper-ID:** " + body_text(p.source_id));
        if (auto authors = join(p.authors, ", "); !authors.empty()) lines.push_back("**Authors:** " + body_text(authors));
        if (p.category && !p.category->empty()) lines.push_back("**Category:** " + body_text(*p.category));
        if (!p.tags.empty()) lines.push_back("**Tags:** " + body_text(join(p.tags, ", ")));
        lines.emplace_back();
    }
    return join(lines, "\n");
}

}  // namespace norvex::core
