#pragma once

// The text of an arXiv TeX source archive for the full-text index: the archive's .tex members,
// shallowest first, at most 16 MiB of them, without TeX comments and without the bookkeeping
// commands that carry no prose. The archive is outside input: nothing of it is written to disk,
// only regular members with relative, ".."-free names are read, every member is read only as
// far as the remaining budget, and the archive may expand to a bounded size and hold a bounded
// number of members only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvex::core {

struct TexLimits {
    uint64_t text_budget = 16u << 20;      // bytes of member content joined
    uint64_t max_expanded = 1ull << 30;    // bytes the whole archive may decompress to
    // Entries of any kind. Empty members expand to nothing but their headers, so the byte cap
    // alone lets a small archive hold millions of them.
    uint64_t max_members = 10'000;
};

struct TexExtraction {
    enum Status {
        Text,        // the archive was read; `text` holds its TeX text
        NoTex,       // the archive was read and holds no .tex member: an honest empty text
        Unreadable,  // not an archive we can read (an error page, a PDF, damage): no verdict
    };
    Status status = Unreadable;
    std::string text;
    std::string reason;  // for Unreadable
};

// Reads a gzip-compressed tar, a plain tar, or a single gzip-compressed TeX file (what arXiv
// serves for one-file submissions).
TexExtraction extract_tex_text(const std::filesystem::path& archive, const TexLimits& limits = {});

// The joining and clean-up steps alone, for the members in the order given.
std::string strip_tex_comments(std::string_view text);
std::string strip_tex_commands(std::string_view text);

}  // namespace norvex::core
