#include "core/feeds/feed_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/tex_accents.hpp"
#include "core/formats/text_encoding.hpp"

namespace norvex::core {
namespace {

// ---- from bytes to text -------------------------------------------------------------------

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The "encoding" of an XML declaration, read before the encoding is known: a document that
// declares itself this way writes the declaration in ASCII whatever it declares.
std::optional<std::string> declared_encoding(std::string_view body) {
    if (!body.starts_with("<?xml") || body.size() < 6 || !is_space(body[5])) return std::nullopt;
    std::string_view decl = body.substr(0, std::min(body.find("?>"), size_t{1024}));
    size_t p = 5;
    for (;;) {
        while (p < decl.size() && is_space(decl[p])) ++p;
        const size_t name_start = p;
        while (p < decl.size() && decl[p] != '=' && !is_space(decl[p])) ++p;
        std::string_view name = decl.substr(name_start, p - name_start);
        while (p < decl.size() && is_space(decl[p])) ++p;
        if (name.empty() || p >= decl.size() || decl[p] != '=') return std::nullopt;
        ++p;
        while (p < decl.size() && is_space(decl[p])) ++p;
        if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return std::nullopt;
        const char quote = decl[p++];
        const size_t end = decl.find(quote, p);
        if (end == std::string_view::npos) return std::nullopt;
        if (name == "encoding") return std::string(decl.substr(p, end - p));
        p = end + 1;
    }
}

// A label as it may appear in an error message: it comes from outside, so only the characters
// encoding names are made of, and not too many of them.
std::string printable_label(std::string_view label) {
    std::string out;
    for (char c : label.substr(0, 64)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == ':';
        out += plain ? c : '?';
    }
    return out;
}

// The body as UTF-8 text. Its encoding is what a byte-order mark says, else what the XML
// declaration says, else the HTTP charset, else UTF-8. A label we cannot read, or bytes that are
// not text in the encoding, fail the whole feed: read any other way its titles would come out
// empty or garbled, and entries emptied alike would collapse into one.
std::string feed_text(std::string_view body, const std::optional<std::string>& http_charset) {
    std::string encoding = "UTF-8";
    size_t skipped = 0;
    if (auto bom = byte_order_mark(body)) {
        encoding = bom->encoding;
        skipped = bom->length;
        body.remove_prefix(bom->length);
    } else {
        const std::optional<std::string> declared = declared_encoding(body);
        const std::optional<std::string>& label = declared ? declared : http_charset;
        if (label) {
            std::optional<std::string> named = encoding_for_any_label(*label);
            if (!named || *named == "replacement") {
                throw ServiceError(ServiceError::Upstream,
                                   fmt::format("feed encoding \"{}\" cannot be read", printable_label(*label)));
            }
            encoding = *named;
            // A declaration that reads as ASCII is not in UTF-16 whatever it says; browsers
            // read such a document as UTF-8, and so do we.
            if (declared && encoding.starts_with("UTF-16")) encoding = "UTF-8";
        }
    }
    ExactDecoding decoded = decode_text_exact(body, encoding);
    if (!decoded.text) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("feed is not valid {} text (byte {})", encoding, decoded.bad_offset + skipped));
    }
    return std::move(*decoded.text);
}

// ---- a tolerant pull reader ----------------------------------------------------------------
//
// Feeds are read as a stream of events. The reader validates nothing (end tags need not match
// their start tags, undeclared prefixes are fine) and, unlike a document parser, it can go on
// after a broken piece of markup: the feed logic drops the entry it was in and reads on.

enum class EventKind { Start, End, Text, Error, Eof };

struct Attribute {
    std::string_view name;
    std::string value;  // entities resolved
};

struct Event {
    EventKind kind = EventKind::Eof;
    std::string_view name;  // local name of a start or end tag
    bool self_closing = false;
    std::vector<Attribute> attributes;
    std::string text;  // text and CDATA, entities resolved
};

std::string_view local_name(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_name_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '=';
}

// The reader sees text already transcoded to UTF-8, so every run is whole.
void append_run(std::string& out, std::string_view run) { out.append(run); }

std::optional<char32_t> named_entity(std::string_view name) {
    static constexpr std::pair<std::string_view, char32_t> kEntities[] = {
        {"amp", U'&'},       {"lt", U'<'},        {"gt", U'>'},        {"quot", U'"'},      {"apos", U'\''},
        {"nbsp", U'\u00A0'}, {"mdash", U'\u2014'}, {"ndash", U'\u2013'}, {"lsquo", U'\u2018'}, {"rsquo", U'\u2019'},
        {"ldquo", U'\u201C'}, {"rdquo", U'\u201D'}, {"hellip", U'\u2026'},
    };
    for (const auto& [n, c] : kEntities) {
        if (n == name) return c;
    }
    return std::nullopt;
}

// Resolves the references in `raw` and appends the result. A reference that does not read (no
// ";" nearby, a bad number) stays as literal text; an unknown named one is dropped.
void append_with_entities(std::string& out, std::string_view raw) {
    size_t start = 0;
    while (start < raw.size()) {
        size_t amp = raw.find('&', start);
        if (amp == std::string_view::npos) {
            append_run(out, raw.substr(start));
            return;
        }
        append_run(out, raw.substr(start, amp - start));
        // A reference is short: looking further for its ";" would make a run of "&" quadratic.
        size_t semi = raw.substr(0, std::min(raw.size(), amp + 33)).find(';', amp + 1);
        if (semi == std::string_view::npos) {
            append_run(out, raw.substr(amp, 1));
            start = amp + 1;
            continue;
        }
        std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
        if (!ref.empty() && ref[0] == '#') {
            uint32_t value = 0;
            std::string_view digits = ref.substr(1);
            int base_n = 10;
            if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                digits.remove_prefix(1);
                base_n = 16;
            }
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base_n);
            if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || value > 0x10FFFF ||
                (value >= 0xD800 && value <= 0xDFFF) || value == 0) {
                append_run(out, raw.substr(amp, semi - amp + 1));
            } else {
                base::append_utf8(out, static_cast<char32_t>(value));
            }
        } else if (auto c = named_entity(ref)) {
            base::append_utf8(out, *c);
        }
        start = semi + 1;
    }
}

class PullReader {
public:
    explicit PullReader(std::string_view doc) : doc_(doc) {}

    size_t position() const { return pos_; }

    Event next() {
        // Markup that yields no event (comments, declarations, processing instructions) is
        // skipped in this loop: a feed of nothing but comments must not nest one call per
        // comment.
        for (;;) {
            Event ev;
            if (pos_ >= doc_.size()) {
                ev.kind = EventKind::Eof;
                return ev;
            }
            if (doc_[pos_] != '<') {
                size_t lt = doc_.find('<', pos_);
                if (lt == std::string_view::npos) lt = doc_.size();
                ev.kind = EventKind::Text;
                append_with_entities(ev.text, doc_.substr(pos_, lt - pos_));
                pos_ = lt;
                return ev;
            }
            std::string_view rest = doc_.substr(pos_);
            if (rest.starts_with("<!--")) {
                if (!skip_past("-->", 4)) return error_to_end();
                continue;
            }
            if (rest.starts_with("<![CDATA[")) {
                size_t end = doc_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos) return error_to_end();
                ev.kind = EventKind::Text;
                ev.text = std::string(doc_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
                return ev;
            }
            if (rest.starts_with("<?")) {
                if (!skip_past("?>", 2)) return error_to_end();
                continue;
            }
            if (rest.starts_with("<!")) {
                if (!skip_declaration()) return error_to_end();
                continue;
            }
            if (rest.starts_with("</")) {
                size_t p = pos_ + 2;
                size_t name_start = p;
                while (p < doc_.size() && !is_name_end(doc_[p])) ++p;
                std::string_view name = doc_.substr(name_start, p - name_start);
                while (p < doc_.size() && is_space(doc_[p])) ++p;
                if (name.empty() || p >= doc_.size() || doc_[p] != '>') return error_after(p);
                pos_ = p + 1;
                ev.kind = EventKind::End;
                ev.name = local_name(name);
                return ev;
            }
            return start_tag();
        }
    }

private:
    bool skip_past(std::string_view terminator, size_t skip) {
        size_t end = doc_.find(terminator, pos_ + skip);
        if (end == std::string_view::npos) return false;
        pos_ = end + terminator.size();
        return true;
    }

    // A document type may carry an internal subset in brackets, whose declarations hold ">".
    bool skip_declaration() {
        int depth = 0;
        char quote = 0;
        for (size_t p = pos_ + 2; p < doc_.size(); ++p) {
            char c = doc_[p];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                if (depth > 0) --depth;
            } else if (c == '>' && depth == 0) {
                pos_ = p + 1;
                return true;
            }
        }
        return false;
    }

    Event error_to_end() {
        pos_ = doc_.size();
        Event ev;
        ev.kind = EventKind::Error;
        return ev;
    }

    // Broken markup found at `at`: the reader resumes after the next ">" (or at the next "<"
    // when that comes first, so a following good tag is not lost). It looks from where the
    // fault was found, never back from the start of the tag: a "<" inside an attribute value
    // read already is no tag, and going back to it would read long tags again and again.
    Event error_after(size_t at) {
        size_t p = std::max(at, pos_ + 1);
        while (p < doc_.size() && doc_[p] != '>' && doc_[p] != '<') ++p;
        pos_ = p < doc_.size() && doc_[p] == '>' ? p + 1 : p;
        Event ev;
        ev.kind = EventKind::Error;
        return ev;
    }

    Event start_tag() {
        Event ev;
        size_t p = pos_ + 1;
        size_t name_start = p;
        while (p < doc_.size() && !is_name_end(doc_[p]) && doc_[p] != '<') ++p;
        std::string_view name = doc_.substr(name_start, p - name_start);
        if (name.empty()) return error_after(p);
        for (;;) {
            while (p < doc_.size() && is_space(doc_[p])) ++p;
            if (p >= doc_.size()) return error_to_end();
            char c = doc_[p];
            if (c == '>') {
                pos_ = p + 1;
                break;
            }
            if (c == '/' && p + 1 < doc_.size() && doc_[p + 1] == '>') {
                ev.self_closing = true;
                pos_ = p + 2;
                break;
            }
            size_t an = p;
            while (p < doc_.size() && !is_name_end(doc_[p]) && doc_[p] != '<') ++p;
            std::string_view attr_name = doc_.substr(an, p - an);
            while (p < doc_.size() && is_space(doc_[p])) ++p;
            if (attr_name.empty() || p >= doc_.size() || doc_[p] != '=') return error_after(p);
            ++p;
            while (p < doc_.size() && is_space(doc_[p])) ++p;
            if (p >= doc_.size() || (doc_[p] != '"' && doc_[p] != '\'')) return error_after(p);
            char quote = doc_[p++];
            size_t vend = doc_.find(quote, p);
            if (vend == std::string_view::npos) return error_to_end();
            Attribute a;
            a.name = attr_name;
            append_with_entities(a.value, doc_.substr(p, vend - p));
            ev.attributes.push_back(std::move(a));
            p = vend + 1;
        }
        ev.kind = EventKind::Start;
        ev.name = local_name(name);
        return ev;
    }

    std::string_view doc_;
    size_t pos_ = 0;
};

const std::string* attribute(const Event& ev, std::string_view name) {
    for (const auto& a : ev.attributes) {
        if (a.name == name) return &a.value;
    }
    return nullptr;
}

// ---- entry finishing -----------------------------------------------------------------------

std::string collapse_white_space(std::string_view text) {
    std::string out;
    for (auto piece : base::split_white_space(text)) {
        if (!out.empty()) out += ' ';
        out.append(piece);
    }
    return out;
}

std::string strip_arxiv_preamble(std::string_view summary) {
    std::string_view s = base::trim(summary);
    if (s.starts_with("arXiv:")) {
        std::string_view rest = s.substr(6);
        size_t abs = rest.find("Abstract:");
        if (abs != std::string_view::npos && rest.substr(0, abs).find("Announce Type:") != std::string_view::npos) {
            return std::string(base::trim(rest.substr(abs + 9)));
        }
    }
    return std::string(s);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

bool is_arxiv_identifier(std::string_view id) {
    // New form: 4 digits, ".", 4 or 5 digits.
    auto dot = id.find('.');
    if (dot == 4 && all_digits(id.substr(0, 4)) && (id.size() == 9 || id.size() == 10) && all_digits(id.substr(5))) {
        return true;
    }
    // Old form: archive name of a-z and "-", "/", exactly 7 digits.
    auto slash = id.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    std::string_view archive = id.substr(0, slash);
    if (!std::all_of(archive.begin(), archive.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
        return false;
    }
    std::string_view number = id.substr(slash + 1);
    return number.size() == 7 && all_digits(number);
}

void finish_entry(FeedEntry& e, const std::optional<std::string>& pending_link,
                  const std::optional<std::string>& pending_guid) {
    if (pending_link && !pending_link->empty()) {
        e.link = *pending_link;
    } else if (pending_guid && !pending_guid->empty()) {
        e.link = *pending_guid;
    } else {
        e.link.clear();
    }
    e.title = collapse_white_space(e.title);
    e.summary = strip_arxiv_preamble(e.summary);
    for (auto& a : e.authors) {
        if (a.find('\\') != std::string::npos) a = convert_tex_accents(a);
    }
    std::string lower = base::ascii_lower(std::string_view(e.link).substr(0, 8));
    if (!(lower.starts_with("http://") || lower.starts_with("https://"))) e.link.clear();
    auto identity = arxiv_identity_of_link(e.link);
    e.arxiv_id = identity.arxiv_id;
    e.version = identity.version;
}

}  // namespace

ArxivLinkIdentity arxiv_identity_of_link(std::string_view link) {
    ArxivLinkIdentity out;
    auto scheme_end = link.find("://");
    if (scheme_end == std::string_view::npos) return out;
    std::string scheme = base::ascii_lower(link.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return out;
    std::string_view rest = link.substr(scheme_end + 3);
    size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view path = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    path = path.substr(0, path.find_first_of("?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        authority = authority.substr(0, colon);
    }
    std::string host = base::ascii_lower(authority);
    if (!host.empty() && host.back() == '.') host.pop_back();
    static constexpr std::string_view kSite = "arxiv.org";
    bool on_site = host == kSite || (host.size() > kSite.size() && host.ends_with(kSite) &&
                                     host[host.size() - kSite.size() - 1] == '.');
    if (!on_site) return out;
    if (!(path.starts_with("/abs/") || path.starts_with("/pdf/"))) return out;
    std::string_view id = path.substr(5);
    if (id.ends_with(".pdf")) id.remove_suffix(4);
    while (id.ends_with('/')) id.remove_suffix(1);
    std::optional<int64_t> version;
    auto v = id.rfind('v');
    if (v != std::string_view::npos && v + 1 < id.size() && all_digits(id.substr(v + 1))) {
        int64_t n = 0;
        auto digits = id.substr(v + 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
            version = n;
            id = id.substr(0, v);
        }
    }
    if (!is_arxiv_identifier(id)) return out;
    out.arxiv_id = std::string(id);
    out.version = version;
    return out;
}

namespace {

// The end tags whose element text goes into the entry under construction.
bool is_entry_text_element(std::string_view n) {
    return n == "title" || n == "link" || n == "guid" || n == "pubDate" || n == "published" || n == "updated" ||
           n == "description" || n == "summary" || n == "content" || n == "name" || n == "author" ||
           n == "creator";
}

ParsedFeed read_feed(std::string_view text) {
    ParsedFeed feed;
    PullReader reader(text);
    std::string buffer;
    // Whether an end tag has read the buffer since text last came or an element last emptied
    // it: each piece of text is read by the one end tag that uses it, and a run of end tags
    // after it reads nothing again (trimming and copying a long text once per tag would make
    // such a run quadratic, and a run of name tags would copy it into one author after another).
    // Well-formed feeds read the same either way: their elements empty the buffer as they start.
    bool consumed = false;
    const auto start_text = [&] {
        buffer.clear();
        consumed = false;
    };
    std::optional<FeedEntry> entry;
    std::optional<std::string> pending_link;
    std::optional<std::string> pending_guid;
    bool in_author = false;
    bool author_named = false;
    bool guid_is_permalink = true;
    std::optional<size_t> last_error_at;

    for (;;) {
        size_t at = reader.position();
        Event ev = reader.next();
        switch (ev.kind) {
            case EventKind::Eof: return feed;  // an entry still open is dropped
            case EventKind::Error:
                if (last_error_at == at) return feed;
                last_error_at = at;
                entry.reset();
                buffer.clear();
                consumed = false;
                in_author = false;
                if (reader.position() == at) return feed;
                continue;
            case EventKind::Text:
                buffer += ev.text;
                consumed = false;
                continue;
            case EventKind::Start: {
                std::string_view n = ev.name;
                if (n == "item" || n == "entry") {
                    entry.emplace();
                    pending_link.reset();
                    pending_guid.reset();
                    guid_is_permalink = true;
                    in_author = false;
                } else if (n == "title") {
                    start_text();
                } else if (entry) {
                    if (n == "author") {
                        in_author = true;
                        author_named = false;
                        start_text();
                    } else if (n == "link") {
                        const std::string* href = attribute(ev, "href");
                        const std::string* rel = attribute(ev, "rel");
                        if (href && (!rel || *rel == "alternate")) pending_link = *href;
                        start_text();
                    } else if (n == "guid") {
                        const std::string* perma = attribute(ev, "isPermaLink");
                        guid_is_permalink = !(perma && *perma == "false");
                        start_text();
                    } else if (n == "pubDate" || n == "published" || n == "updated" || n == "description" ||
                               n == "summary" || n == "content" || n == "creator" || n == "name") {
                        start_text();
                    }
                }
                continue;
            }
            case EventKind::End: {
                std::string_view n = ev.name;
                if (!entry) {
                    if (n == "title" && feed.title.empty() && !consumed) {
                        feed.title = std::string(base::trim(buffer));
                        buffer.clear();
                        consumed = true;
                    }
                    continue;
                }
                FeedEntry& e = *entry;
                if (n == "item" || n == "entry") {
                    finish_entry(e, pending_link, pending_guid);
                    feed.entries.push_back(std::move(e));
                    entry.reset();
                    continue;
                }
                // Unknown end tags leave the text for the element around them.
                if (!is_entry_text_element(n)) continue;
                if (consumed) {
                    if (n == "author") in_author = false;
                    continue;
                }
                std::string t(base::trim(buffer));
                buffer.clear();
                consumed = true;
                if (n == "title") {
                    e.title = std::move(t);
                } else if (n == "link") {
                    if (!t.empty()) pending_link = std::move(t);
                } else if (n == "guid") {
                    if (guid_is_permalink && !t.empty()) pending_guid = std::move(t);
                } else if (n == "pubDate" || n == "published") {
                    e.published = std::move(t);
                } else if (n == "updated") {
                    if (e.published.empty()) e.published = std::move(t);
                } else if (n == "description" || n == "summary") {
                    e.summary = std::move(t);
                } else if (n == "content") {
                    if (e.summary.empty()) e.summary = std::move(t);
                } else if (n == "name") {
                    if (in_author) {
                        e.authors.push_back(std::move(t));
                        author_named = true;
                    }
                } else if (n == "author") {
                    if (!t.empty() && !author_named) e.authors.push_back(std::move(t));
                    in_author = false;
                } else if (n == "creator") {
                    size_t start = 0;
                    std::string_view tv = t;
                    while (start <= tv.size()) {
                        size_t comma = tv.find(',', start);
                        if (comma == std::string_view::npos) comma = tv.size();
                        auto piece = base::trim(tv.substr(start, comma - start));
                        if (!piece.empty()) e.authors.emplace_back(piece);
                        start = comma + 1;
                    }
                }
                continue;
            }
        }
    }
}

}  // namespace

ParsedFeed parse_feed(std::string_view body, const std::optional<std::string>& http_charset) {
    const std::string text = feed_text(body, http_charset);
    return read_feed(text);
}

}  // namespace norvex::core
