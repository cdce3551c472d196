/*
 * Turns arXiv Atom feeds into SourcePaper records, and source ids into a query value.
 * parse_arxiv_atom loads the text into a pugixml DOM, and AtomReader replays that tree as start,
 * text and end events. on_start opens an entry and reads attributes, append_text gathers character
 * data in a shared buffer, and on_end stores the buffer in the field its tag names. When an entry
 * ends, finish derives id, version and dates and adds the record. A bad date drops its entry but
 * is remembered, and is thrown if no record was made.
 */
#include "core/sources/arxiv_atom.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/identifiers.hpp"

namespace norvex::core {
namespace {

struct ArxivEntry {
    std::string id, title, summary, published, updated;
    std::vector<std::string> authors, categories;
    std::optional<std::string> primary_category, doi, doi_link, journal_ref, comment, pdf_link;
};

// Drops a namespace prefix, so arxiv:doi and doi are matched alike; the namespace itself is not
// checked.
std::string_view local_name(std::string_view qualified) {
    std::size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string trimmed(std::string_view s) { return std::string(base::trim(s)); }

// Whether the start tag whose name begins at `name_at` closes itself ("<x .../>"). The DOM does
// not keep that, but an empty-element tag has no end tag, and only end tags set fields.
bool is_empty_element_tag(std::string_view xml, std::ptrdiff_t name_at) {
    // pugixml reports a negative offset when it does not know the position; such a tag is treated
    // as having an end tag.
    if (name_at < 0) return false;
    // Holds the open quote character while inside an attribute value, where a '>' may stand
    // without ending the tag.
    char quote = 0;
    for (std::size_t i = static_cast<std::size_t>(name_at); i < xml.size(); ++i) {
        char c = xml[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i > 0 && xml[i - 1] == '/';
        }
    }
    return false;
}

// Appends text with its character and entity references resolved: the five predefined
// entities and numeric references give their character, other references nothing. Pieces that
// are not UTF-8 are left out.
void append_text(std::string& buf, std::string_view raw) {
    auto piece = [&](std::string_view p) {
        if (base::is_valid_utf8(p)) buf.append(p);
    };
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) {
            piece(raw.substr(pos));
            return;
        }
        piece(raw.substr(pos, amp - pos));
        std::size_t semi = raw.find(';', amp + 1);
        std::size_t stop = raw.find_first_of("& \t\r\n<", amp + 1);
        // A reference must reach its ';' before a blank, '&' or '<'. In "a & b;" the space comes
        // first, so just the ampersand is dropped and the scan goes on behind it, giving "a  b;".
        if (semi == std::string_view::npos || (stop != std::string_view::npos && stop < semi)) {
            pos = amp + 1;  // a lone "&" is a malformed reference
            continue;
        }
        std::string_view name = raw.substr(amp + 1, semi - amp - 1);
        pos = semi + 1;
        if (name == "lt") buf += '<';
        else if (name == "gt") buf += '>';
        else if (name == "amp") buf += '&';
        else if (name == "apos") buf += '\'';
        else if (name == "quot") buf += '"';
        else if (name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t cp = 0;
            auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // from_chars reports overflow through ec and stops at the first foreign character, so
            // both are tested. Zero, surrogates and values beyond U+10FFFF are not XML characters,
            // and such references add nothing.
            bool valid = ec == std::errc() && end == digits.data() + digits.size() &&
                         !digits.empty() && cp != 0 && cp <= 0x10FFFF &&
                         !(cp >= 0xD800 && cp <= 0xDFFF);
            if (valid) base::append_utf8(buf, static_cast<char32_t>(cp));
        }
    }
}

// An absent attribute gives none, an empty one an empty string. References in the value stay as
// written, because parse_arxiv_atom loads without escape handling.
std::optional<std::string> attribute(const pugi::xml_node& node, const char* name) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) return std::nullopt;
    return base::decode_utf8_lossy(a.value());
}

// Holds the state of one walk over one document. run moves the papers out, so a reader serves a
// single call. xml_ must be the text the DOM was loaded from, because node offsets index into it.
class AtomReader {
public:
    explicit AtomReader(std::string_view xml) : xml_(xml) {}

    std::vector<SourcePaper> run(const pugi::xml_document& doc) {
        // Iterative walk: a deeply nested document must not exhaust the stack.
        struct Frame {
            pugi::xml_node node;
            bool entered;
        };
        std::vector<Frame> stack;
        for (pugi::xml_node n = doc.last_child(); n; n = n.previous_sibling()) {
            stack.push_back({n, false});
        }
        while (!stack.empty()) {
            Frame f = stack.back();
            stack.pop_back();
            pugi::xml_node n = f.node;
            if (n.type() == pugi::node_pcdata) {
                if (entry_) append_text(buf_, n.value());
                continue;
            }
            if (n.type() != pugi::node_element) continue;
            std::string_view name = local_name(n.name());
            if (f.entered) {
                on_end(name);
                continue;
            }
            on_start(n, name);
            if (is_empty_element_tag(xml_, n.offset_debug())) continue;
            // The element goes back below its children and is met again once they are done, which
            // stands for its end tag. Children are pushed last to first, so they are popped in
            // document order.
            stack.push_back({n, true});
            for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling()) {
                stack.push_back({c, false});
            }
        }
        if (papers_.empty() && last_error_) throw *last_error_;
        return std::move(papers_);
    }

private:
    void on_start(const pugi::xml_node& n, std::string_view name) {
        if (name == "entry") {
            entry_ = ArxivEntry{};
        } else if (entry_) {
            if (name == "link") {
                pugi::xml_attribute title = n.attribute("title");
                if (title && std::string_view(title.value()) == "pdf") {
                    entry_->pdf_link = attribute(n, "href");
                } else if (title && std::string_view(title.value()) == "doi") {
                    entry_->doi_link = attribute(n, "href");
                }
            } else if (name == "category") {
                if (auto term = attribute(n, "term")) entry_->categories.push_back(*term);
            } else if (name == "primary_category") {
                entry_->primary_category = attribute(n, "term");
            } else if (name == "author") {
                in_author_ = true;
            }
        }
        // Clearing at every start tag keeps the text of earlier elements, and the whitespace
        // between elements, out of the next field.
        buf_.clear();
    }

    void on_end(std::string_view name) {
        if (!entry_) return;
        ArxivEntry& e = *entry_;
        if (name == "id") e.id = trimmed(buf_);
        else if (name == "title") e.title = buf_;
        else if (name == "summary") e.summary = buf_;
        else if (name == "published") e.published = trimmed(buf_);
        else if (name == "updated") e.updated = trimmed(buf_);
        else if (name == "comment") e.comment = trimmed(buf_);
        else if (name == "journal_ref") e.journal_ref = trimmed(buf_);
        else if (name == "doi") e.doi = trimmed(buf_);
        else if (name == "name") {
            if (in_author_) e.authors.push_back(trimmed(buf_));
        } else if (name == "author") {
            in_author_ = false;
        } else if (name == "entry") {
            finish(std::move(e));
            entry_.reset();
        }
    }

    // Builds the record from a completed entry. tail and base_id are views into e.id, so e.id must
    // not be moved from or changed before source_id is built.
    void finish(ArxivEntry e) {
        std::string_view id = e.id;
        std::string_view tail = id;
        // /abs/ is tried before the plain slash because old ids contain a slash themselves:
        // /abs/hep-th/9901001v1 gives hep-th/9901001v1, where the last slash would give 9901001v1.
        if (auto p = id.rfind("/abs/"); p != std::string_view::npos) {
            tail = id.substr(p + 5);
        } else if (auto q = id.rfind("/pdf/"); q != std::string_view::npos) {
            tail = id.substr(q + 5);
        } else if (auto r = id.rfind('/'); r != std::string_view::npos) {
            tail = id.substr(r + 1);
        }
        SourcePaper p;
        p.version = 1;
        std::string_view base_id = tail;
        // A version needs text before its v and nothing but digits after it. 2101.00001v2 splits
        // into 2101.00001 and 2; in solv-int/9901001 the last v is followed by -int/9901001, so
        // the id stays whole with version 1.
        if (auto v = tail.rfind('v'); v != std::string_view::npos && v > 0) {
            std::string_view digits = tail.substr(v + 1);
            int64_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // from_chars accepts a minus sign for a signed type, hence the digit test. A number
            // too large for int64_t fails through ec and stays part of the id.
            bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") ==
                                                     std::string_view::npos;
            if (all_digits && ec == std::errc() && end == digits.data() + digits.size()) {
                p.version = n;
                base_id = tail.substr(0, v);
            }
        }
        p.source_id = "arxiv:" + std::string(base_id);
        std::string title;
        for (std::string_view w : base::split_white_space(e.title)) {
            if (!title.empty()) title += ' ';
            title.append(w);
        }
        p.title = std::move(title);
        try {
            // published is required, so an empty one throws too; an empty updated just stays
            // unset.
            p.published = parse_arxiv_date(e.published);
            if (!base::trim(e.updated).empty()) p.updated = parse_arxiv_date(e.updated);
        } catch (const ServiceError& err) {
            last_error_ = err;
            return;
        }
        p.summary = trimmed(e.summary);
        p.authors = std::move(e.authors);
        p.category = std::move(e.primary_category);
        p.categories = std::move(e.categories);
        p.doi = e.doi ? std::move(e.doi) : std::move(e.doi_link);
        p.journal_ref = std::move(e.journal_ref);
        p.comment = std::move(e.comment);
        p.url = std::move(e.pdf_link);
        p.source = "arxiv";
        papers_.push_back(std::move(p));
    }

    std::string_view xml_;
    std::optional<ArxivEntry> entry_;
    std::string buf_;
    bool in_author_ = false;
    std::vector<SourcePaper> papers_;
    std::optional<ServiceError> last_error_;
};

}  // namespace

base::Date parse_arxiv_date(std::string_view text) {
    std::string_view head = text;
    if (text.size() > 10) {
        // Byte 10 must start a character; otherwise the whole text is tried and refused.
        auto b = static_cast<unsigned char>(text[10]);
        // UTF-8 continuation bytes have the form 10xxxxxx. In 2021-01-01T00:00:00Z byte 10 is the
        // T, so head becomes 2021-01-01.
        if ((b & 0xC0) != 0x80) head = text.substr(0, 10);
    }
    std::string reason;
    std::optional<base::Date> d = base::parse_date(head, &reason);
    if (!d) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("arXiv bad date {}: {}", text, reason));
    }
    return *d;
}

std::vector<SourcePaper> parse_arxiv_atom(std::string_view xml) {
    pugi::xml_document doc;
    // parse_escapes is left out so that references reach append_text untouched. parse_eol turns
    // line ends into \n, and parse_ws_pcdata keeps text nodes made of blanks alone.
    unsigned flags = pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_cdata;
    pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
    // Text without a root element, such as an empty string, is not an error and leads to an empty
    // list.
    if (!r && r.status != pugi::status_no_document_element) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("arXiv XML parse: {} at offset {}", r.description(),
                                       r.offset));
    }
    return AtomReader(xml).run(doc);
}

std::optional<std::string> arxiv_id_list(const std::vector<std::string>& source_ids) {
    std::string out;
    // The cap counts source ids before empty ones are dropped: with 3 empty among the first 100,
    // 97 are listed and the 101st is not pulled in.
    std::size_t n = std::min<std::size_t>(source_ids.size(), 100);
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = strip_id_scheme(source_ids[i]);
        if (id.empty()) continue;
        if (!out.empty()) out += ',';
        out += id;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace norvex::core
