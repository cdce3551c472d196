/*
 * Builds archives through libarchive for tests and benchmarks. ArchiveWriter owns one write
 * handle: after construction, callers alternate header and data, and the destructor closes the
 * archive. The output is complete only once the writer is gone, because closing writes the end of
 * the archive and flushes the compressor. The free functions wrap this order of calls for the
 * usual shapes of archive, to a file or into a string.
 */
#pragma once

// Writing small TeX source archives for tests and benchmarks: tar (gzip-compressed or not) with
// chosen member kinds, a single gzip-compressed file, and a tar with one huge member streamed
// in so the writer never holds it.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace norvex::core::testing_support {

// The defaults make a plain file, so {"a.tex", "text"} is enough. A hard link is a regular file
// with a link: {"b.tex", "", AE_IFREG, "a.tex"}.
struct TarMember {
    TarMember(std::string n, std::string b, unsigned t = AE_IFREG, std::string l = {})
        : name(std::move(n)), body(std::move(b)), type(t), link(std::move(l)) {}
    std::string name;
    std::string body;
    unsigned type = AE_IFREG;
    std::string link;  // symbolic link target, or hard link target for AE_IFREG
};

// Setup failures and write failures throw std::runtime_error with libarchive's message.
class ArchiveWriter {
public:
    ArchiveWriter(const std::filesystem::path& path, bool tar, bool gzip) : a_(archive_write_new()) {
        if (tar) {
            archive_write_set_format_pax_restricted(a_);
        } else {
            // The raw format writes the body alone, without headers, so such an archive can hold
            // just one member.
            archive_write_set_format_raw(a_);
        }
        // Format and filter must be chosen before the archive is opened.
        if (gzip) archive_write_add_filter_gzip(a_);
        if (archive_write_open_filename(a_, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a_));
    }
    // Into memory instead of a file.
    ArchiveWriter(std::string* sink, bool gzip) : a_(archive_write_new()) {
        archive_write_set_format_pax_restricted(a_);
        if (gzip) archive_write_add_filter_gzip(a_);
        // Turns off the padding of the last output block, so the string ends where the archive
        // does.
        archive_write_set_bytes_in_last_block(a_, 1);
        // Returning n reports the whole buffer as written. The sink is used until the destructor
        // has run, so it must outlive the writer.
        auto write = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        };
        if (archive_write_open(a_, sink, nullptr, write, nullptr) != ARCHIVE_OK) {
            throw std::runtime_error(archive_error_string(a_));
        }
    }
    ~ArchiveWriter() {
        archive_write_close(a_);
        archive_write_free(a_);
    }
    // Copies would close and free the same handle twice.
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    void header(const std::string& name, int64_t size, unsigned type = AE_IFREG, const std::string& link = {}) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, 0644);
        if (type == AE_IFLNK) archive_entry_set_symlink(e, link.c_str());
        if (type == AE_IFREG && !link.empty()) archive_entry_set_hardlink(e, link.c_str());
        // Only a regular file that is not a link carries data. Links, directories and the like get
        // size 0 whatever the caller passes, so no data may follow their header.
        archive_entry_set_size(e, type == AE_IFREG && link.empty() ? size : 0);
        if (archive_write_header(a_, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a_));
        archive_entry_free(e);
    }
    void data(const std::string& bytes) {
        // Bytes go to the member whose header was written last, and their total should match the
        // size given there.
        if (!bytes.empty() && archive_write_data(a_, bytes.data(), bytes.size()) < 0) {
            throw std::runtime_error(archive_error_string(a_));
        }
    }

private:
    archive* a_;
};

inline void write_tar(const std::filesystem::path& path, const std::vector<TarMember>& members, bool gzip) {
    ArchiveWriter w(path, true, gzip);
    for (const auto& m : members) {
        w.header(m.name, static_cast<int64_t>(m.body.size()), m.type, m.link);
        // Matches the size rule in header: a body given for a link or directory is ignored.
        if (m.type == AE_IFREG && m.link.empty()) w.data(m.body);
    }
}

inline std::string tar_gz_bytes(const std::vector<TarMember>& members) {
    std::string out;
    {
        // The inner scope destroys the writer before the string is returned; without it the end of
        // the archive could be missing from the result.
        ArchiveWriter w(&out, true);
        for (const auto& m : members) {
            w.header(m.name, static_cast<int64_t>(m.body.size()), m.type, m.link);
            if (m.type == AE_IFREG && m.link.empty()) w.data(m.body);
        }
    }
    return out;
}

inline void write_single_gzip(const std::filesystem::path& path, const std::string& body) {
    ArchiveWriter w(path, false, true);
    // The raw format has no place for a name, so "data" never reaches the file.
    w.header("data", static_cast<int64_t>(body.size()));
    w.data(body);
}

// One member of `size` bytes of repeated prose lines.
inline void write_tar_streamed(const std::filesystem::path& path, const std::string& name, uint64_t size, bool gzip) {
    ArchiveWriter w(path, true, gzip);
    w.header(name, static_cast<int64_t>(size));
    std::string block;
    while (block.size() < (1u << 20)) block += "We study the spectral gap of random regular graphs.\n";
    // The lines overshoot 1 MiB by part of a line; cutting the block makes each full write exactly
    // 1 MiB.
    block.resize(1u << 20);
    for (uint64_t done = 0; done < size;) {
        // The last write is shortened to fit: a size of 2.5 MiB gives writes of 1, 1 and 0.5 MiB,
        // and size 0 gives none.
        uint64_t n = std::min<uint64_t>(block.size(), size - done);
        w.data(block.substr(0, static_cast<size_t>(n)));
        done += n;
    }
}

}  // namespace norvex::core::testing_support
