/*
 * Extracts the TeX text from a paper's source archive. extract_tex_text lets read_tar walk the
 * file as a tar and falls back to read_single_gzip when no tar header can be read. Both read
 * through Reader, which stops an archive that expands too far, and hand what they kept to
 * join_members, which removes comments and then the listed commands. Tar members stay sorted by
 * path depth, so files near the top come first and win the limited text budget. A damaged or
 * oversized archive is reported as an Unreadable result with a reason.
 */
#include "core/sources/tex_source.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace norvex::core {
namespace {

// A name matches only with an opening brace right behind it, so "bibliography" does not catch
// \bibliographystyle{x} and the order of the list does not matter.
constexpr std::string_view kStrippedCommands[] = {"bibliographystyle", "documentclass", "bibliography",
                                                  "usepackage",        "include",       "input",
                                                  "label",             "cite",          "ref"};

struct Member {
    size_t depth = 0;
    size_t order = 0;
    std::string content;
};

// archive_read_free also closes the archive, so the early returns below need no cleanup of their
// own.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Accepts relative paths ending in lower-case ".tex" without a ".." component. Whole components
// are compared: "a/../b.tex" is refused, while "a..b.tex" is kept.
bool keep_member_name(std::string_view path) {
    if (!path.ends_with(".tex") || path.starts_with("/")) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

// Holds a reference to the limits, so they must outlive the reader.
class Reader {
public:
    Reader(const TexLimits& limits) : limits_(limits) {}

    // Reads up to `max` bytes of the current member into `out` (nullptr: discard), then skips
    // the rest of it, always checking how far the archive has expanded.
    bool read_member(archive* a, std::string* out, uint64_t max, std::string& reason) {
        uint64_t taken = 0;
        for (;;) {
            const void* block = nullptr;
            size_t n = 0;
            la_int64_t offset = 0;
            int rc = archive_read_data_block(a, &block, &n, &offset);
            if (rc == ARCHIVE_EOF) return true;
            if (rc == ARCHIVE_RETRY) continue;
            // After a warning the data is still usable, so only codes below ARCHIVE_WARN end the
            // read.
            if (rc < ARCHIVE_WARN) {
                reason = archive_error_string(a) ? archive_error_string(a) : "read error";
                return false;
            }
            // Filter 0 counts the decompressed bytes of the whole archive so far, not those of
            // this member. Exactly max_expanded bytes still pass.
            if (static_cast<uint64_t>(archive_filter_bytes(a, 0)) > limits_.max_expanded) {
                reason = fmt::format("archive expands past {} bytes", limits_.max_expanded);
                return false;
            }
            // With max 10 and two blocks of 8 bytes, this takes 8 and then 2. Later blocks are
            // read but not stored, which keeps the expansion check running to the end of the
            // member.
            if (out && taken < max && n > 0) {
                auto take = std::min<uint64_t>(max - taken, n);
                out->append(static_cast<const char*>(block), static_cast<size_t>(take));
                taken += take;
            }
        }
    }

private:
    const TexLimits& limits_;
};

// Sums the bytes of the members before index `end`, those that come ahead of a member inserted
// there.
uint64_t held(const std::vector<Member>& members, size_t end) {
    uint64_t n = 0;
    for (size_t i = 0; i < end; ++i) n += members[i].content.size();
    return n;
}

// Only the first `budget` bytes in depth order ever reach the text; anything past them is
// dropped as soon as it is known to lie past them, so at most the budget is held.
void trim_to_budget(std::vector<Member>& members, uint64_t budget) {
    // With a budget of 10 and members of 6, 3, 5 and 2 bytes, the third is cut to 1 byte and the
    // fourth is removed.
    uint64_t total = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        if (total >= budget) {
            members.resize(i);
            return;
        }
        uint64_t room = budget - total;
        if (members[i].content.size() > room) members[i].content.resize(static_cast<size_t>(room));
        total += members[i].content.size();
    }
}

// Newlines are kept even where a whole line is a comment, so words on neighbouring lines do not
// run together and the number of lines stays the same.
void append_without_comments(std::string& out, std::string_view text) {
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        size_t cut = line.size();
        // A percent sign right after a backslash is literal and the search goes on: "50\% off %
        // note" is cut to "50\% off ".
        for (size_t p = line.find('%'); p != std::string_view::npos; p = line.find('%', p + 1)) {
            if (p == 0 || line[p - 1] != '\\') {
                cut = p;
                break;
            }
        }
        out.append(line.substr(0, cut));
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
}

std::string join_members(const std::vector<Member>& members) {
    size_t total = 0;
    // The 2 covers the blank line put between members.
    for (const auto& m : members) total += m.content.size() + 2;
    std::string joined;
    joined.reserve(total);
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) joined += "\n\n";
        const std::string& c = members[i].content;
        // Invalid bytes may come from the source itself, or from the budget cutting a multi-byte
        // character in half.
        if (base::is_valid_utf8(c)) {
            append_without_comments(joined, c);
        } else {
            append_without_comments(joined, base::decode_utf8_lossy(c));
        }
    }
    // Commands go last, so a closing brace inside a comment can no longer end one of them early.
    return strip_tex_commands(joined);
}

// Returns nullopt when the file cannot be opened or its first header cannot be read, which leaves
// the gzip attempt open. After one good header the file counts as a tar, and a later failure is
// final as Unreadable.
std::optional<TexExtraction> read_tar(const std::filesystem::path& path, const TexLimits& limits) {
    ArchivePtr a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) {
        return std::nullopt;
    }
    Reader reader(limits);
    std::vector<Member> members;
    size_t order = 0;
    uint64_t entries = 0;
    bool any_header = false;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc == ARCHIVE_RETRY) continue;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            if (!any_header) return std::nullopt;  // not a tar after all: let the caller try gzip
            return TexExtraction{TexExtraction::Unreadable, {},
                                 archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad archive entry"};
        }
        any_header = true;
        // Every member counts, directories and files without TeX included. Exactly max_members are
        // allowed.
        if (++entries > limits.max_members) {
            return TexExtraction{TexExtraction::Unreadable, {},
                                 fmt::format("archive holds more than {} members", limits.max_members)};
        }
        // The headers expand too, members without data included.
        if (static_cast<uint64_t>(archive_filter_bytes(a.get(), 0)) > limits.max_expanded) {
            return TexExtraction{TexExtraction::Unreadable, {},
                                 fmt::format("archive expands past {} bytes", limits.max_expanded)};
        }
        const char* raw = archive_entry_pathname(entry);
        // A member without a path name gets an empty name, which keep_member_name refuses.
        std::string name = base::decode_utf8_lossy(raw ? raw : "");
        // Links carry no text of their own, so only plain files are read, even if a link is named
        // like a TeX file.
        bool regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                       archive_entry_symlink(entry) == nullptr;
        std::string reason;
        // Unwanted members are still read through, so that their expansion is checked while it
        // happens.
        if (!regular || !keep_member_name(name)) {
            if (!reader.read_member(a.get(), nullptr, 0, reason)) return TexExtraction{TexExtraction::Unreadable, {}, reason};
            continue;
        }
        Member m;
        // Depth is the number of slashes: "main.tex" has 0 and "sec/a.tex" has 1.
        m.depth = static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
        m.order = order++;
        // upper_bound lands behind members of equal depth, so these keep their archive order.
        auto pos = std::upper_bound(members.begin(), members.end(), m.depth,
                                    [](size_t d, const Member& x) { return d < x.depth; });
        size_t index = static_cast<size_t>(pos - members.begin());
        // Only members ahead of the new one reduce its allowance, since those behind it can be
        // pushed out. With a budget of 10 and 4 bytes at depth 0 plus 6 at depth 1, a new member
        // of 5 bytes at depth 0 may take up to 6; trimming then leaves 1 byte of the deeper one.
        uint64_t before = held(members, index);
        uint64_t allowance = before >= limits.text_budget ? 0 : limits.text_budget - before;
        if (allowance == 0) {
            if (!reader.read_member(a.get(), nullptr, 0, reason)) return TexExtraction{TexExtraction::Unreadable, {}, reason};
            continue;
        }
        // The size in the header is only a claim, so the allowance caps what is reserved for it.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            m.content.reserve(static_cast<size_t>(std::min<uint64_t>(allowance, static_cast<uint64_t>(archive_entry_size(entry)))));
        }
        if (!reader.read_member(a.get(), &m.content, allowance, reason)) {
            return TexExtraction{TexExtraction::Unreadable, {}, reason};
        }
        members.insert(members.begin() + static_cast<std::ptrdiff_t>(index), std::move(m));
        trim_to_budget(members, limits.text_budget);
    }
    if (!any_header && order == 0) {
        // An empty tar reads as end of archive at once; that is an archive without TeX.
        return TexExtraction{TexExtraction::NoTex, {}, {}};
    }
    // order also counts TeX members that found no room in the budget, so NoTex means that no
    // member qualified by name and type.
    if (order == 0) return TexExtraction{TexExtraction::NoTex, {}, {}};
    return TexExtraction{TexExtraction::Text, join_members(members), {}};
}

// arXiv serves a one-file submission as that file, gzip-compressed, without a tar around it.
TexExtraction read_single_gzip(const std::filesystem::path& path, const TexLimits& limits) {
    ArchivePtr a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_raw(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) {
        return {TexExtraction::Unreadable, {}, archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open"};
    }
    archive_entry* entry = nullptr;
    // The raw format accepts any bytes, so the filter check is what refuses a file that is not
    // gzip-compressed.
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
        return {TexExtraction::Unreadable, {}, "neither a tar archive nor gzip-compressed"};
    }
    Reader reader(limits);
    Member m;
    std::string reason;
    if (!reader.read_member(a.get(), &m.content, limits.text_budget, reason)) {
        return {TexExtraction::Unreadable, {}, reason};
    }
    // A compressed binary (a PDF, an image) is a readable source without TeX.
    std::string_view head = std::string_view(m.content).substr(0, 4096);
    if (m.content.starts_with("%PDF") || head.find('\0') != std::string_view::npos) {
        return {TexExtraction::NoTex, {}, {}};
    }
    // A list of one sends the text through the same cleaning as tar members.
    std::vector<Member> members;
    members.push_back(std::move(m));
    return {TexExtraction::Text, join_members(members), {}};
}

}  // namespace

std::string strip_tex_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_without_comments(out, text);
    return out;
}

// Removes each listed command together with its argument, up to the first closing brace, and
// copies everything else: "see \cite{a} and \cites{b}" becomes "see  and \cites{b}".
std::string strip_tex_commands(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t slash = text.find('\\', i);
        if (slash == std::string_view::npos) slash = text.size();
        out.append(text.substr(i, slash - i));
        i = slash;
        if (i >= text.size()) break;
        if (text[i] == '\\') {
            bool skipped = false;
            for (std::string_view name : kStrippedCommands) {
                if (text.substr(i + 1, name.size()) != name) continue;
                size_t brace = i + 1 + name.size();
                if (brace >= text.size() || text[brace] != '{') continue;
                size_t close = text.find('}', brace + 1);
                // Without a closing brace the command stays in the text, so a cut-off argument
                // does not swallow what follows.
                if (close == std::string_view::npos) continue;
                i = close + 1;
                skipped = true;
                break;
            }
            if (skipped) continue;
        }
        // Copies the backslash of a command that is kept and steps past it, so the next search
        // cannot find it again.
        out += text[i++];
    }
    return out;
}

// The tar attempt must come first: a gzip-compressed tar is also valid gzip, and the fallback
// would take it for a single file. The fallback opens the path anew and starts from the beginning.
TexExtraction extract_tex_text(const std::filesystem::path& archive_path, const TexLimits& limits) {
    if (auto tar = read_tar(archive_path, limits)) return std::move(*tar);
    return read_single_gzip(archive_path, limits);
}

}  // namespace norvex::core
