/*
 * Streams an arXiv source archive to disk so that the final name appears only once the body has
 * been written and flushed. The download function checks the response status, then feeds chunks to
 * a part file object that owns both the descriptor and the temporary name. Its `finish` must be
 * the last step: leaving the function earlier, by any exception, runs the destructor, which
 * deletes the part file.
 */
#include "core/sources/arxiv_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/http/http.hpp"
#include "base/uuid.hpp"
#include "core/error/service_error.hpp"
#include "core/sources/arxiv_client.hpp"

namespace fs = std::filesystem;

namespace norvex::core {

namespace {

// The part file of one download; removed unless renamed into place.
class PartFile {
public:
    explicit PartFile(fs::path path) : path_(std::move(path)) {
        // O_NOFOLLOW makes the open fail if the name is a symbolic link. When this throws, the
        // destructor does not run, as the object was never fully constructed.
        fd_ = base::Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd_) throw ServiceError(ServiceError::Internal, fmt::format("create {}: {}", path_.string(), std::strerror(errno)));
    }
    ~PartFile() {
        fd_ = base::Fd();
        if (!kept_) ::unlink(path_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(std::string_view bytes) {
        try {
            base::write_all(fd_.get(), bytes, path_);
        } catch (const std::system_error& e) {
            throw ServiceError(ServiceError::Internal, fmt::format("write {}: {}", path_.string(), e.code().message()));
        }
    }
    void finish(const fs::path& dest) {
        // The order matters: data reaches the disk before the name does. `release` gives up
        // ownership, so the destructor cannot close the same descriptor twice; if fsync fails,
        // `release` is not reached and the destructor still closes it.
        if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) {
            throw ServiceError(ServiceError::Internal, fmt::format("flush {}: {}", path_.string(), std::strerror(errno)));
        }
        // Rename replaces an existing file of that name in one step, so a reader sees either the
        // old archive or the whole new one.
        if (::rename(path_.c_str(), dest.c_str()) != 0) {
            throw ServiceError(ServiceError::Internal, fmt::format("rename -> {}: {}", dest.string(), std::strerror(errno)));
        }
        kept_ = true;
    }

private:
    fs::path path_;
    base::Fd fd_;
    bool kept_ = false;
};

}  // namespace

fs::path download_arxiv_source(const std::string& url, const fs::path& dir, const std::string& file_name,
                               const std::optional<fs::path>& data_dir, uint64_t max_bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw ServiceError(ServiceError::Internal, fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    const fs::path final_path = dir / file_name;
    // The random part keeps simultaneous downloads of the same file apart. Staying in `dir` keeps
    // the rename within one directory.
    const fs::path part_path = dir / fmt::format(".{}.{}.part", file_name, base::new_uuid_v4());

    // A large archive on a slow line may take long; only a stalled transfer is given up.
    GetLimits limits;
    limits.time_bound = base::http::TimeBound::Stall;
    base::http::Response response = arxiv_get(url, data_dir, limits);
    // Checked before the part file exists, so a refused request leaves at most the created folder.
    if (response.status() < 200 || response.status() > 299) {
        throw ServiceError(ServiceError::Upstream, fmt::format("GET {} -> HTTP {}", url, response.status()));
    }
    PartFile part(part_path);
    uint64_t total = 0;
    std::string chunk;
    for (;;) {
        chunk.clear();
        size_t n = 0;
        try {
            n = response.read_some(chunk, 1 << 16);
        } catch (const base::http::HttpError& e) {
            throw ServiceError(ServiceError::Upstream, fmt::format("stream {}: {}", url, e.what()));
        }
        if (n == 0) break;
        total += n;
        // Tested before the write, so the chunk that crosses the limit never reaches the file. A
        // body of exactly `max_bytes` passes: 1000 bytes fit a limit of 1000 but fail at 999.
        if (total > max_bytes) {
            throw ServiceError(ServiceError::Upstream, fmt::format("{} exceeds the {} byte download limit", url, max_bytes));
        }
        part.write(chunk);
    }
    part.finish(final_path);
    return final_path;
}

}  // namespace norvex::core
