/*
 * Names, finds, counts and deletes the PDF files on disk, and records a saved one in the database.
 * Sizes live in one process-wide cache: total() scans a folder on first use, and later writes,
 * deletions and renames must be reported to it, since it does not look at the disk again while it
 * holds that folder. check_pdf_save_limit relies on that total, so a file written without
 * record_pdf_size does not count. Lookups and managed deletions resolve symlinks first and accept
 * only what lies below the PDF folder. Imports unpack into a locked PdfStaging folder, and
 * remove_abandoned_staging uses the lock to tell a dead import's folder from a live one.
 */
#include "core/storage/queries/pdf_storage.hpp"

#include <cerrno>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

namespace fs = std::filesystem;

// Works byte by byte and can be undone: a "_" in the result comes only from ":", and a "%" only
// from an escape. Id "local:a/b" with version 3 gives "local_a%2Fbv3.pdf", while "local:a_b" gives
// "local_a%5Fbv3.pdf".
std::string pdf_file_name(std::string_view source_id, int64_t version) {
    // ":" keeps the "_" it has always become, so the usual ids ("arxiv:…", "openalex:…") keep
    // the names their files already have. Every other character a file name cannot or should
    // not hold, and "_" and "%" themselves, become "%XX": "a/b" and "a_b" no longer share a
    // file, and the name still reads as the id.
    std::string name;
    name.reserve(source_id.size() + 24);
    for (const char c : source_id) {
        // Plain char may be signed, and the bytes of "é" would then be negative and pass the u <
        // 0x20 test below. As unsigned values they are 0x80 or more and are copied unchanged, so
        // UTF-8 text stays readable.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case ':': name += '_'; break;
            case '/': case '\\': case '*': case '?': case '"': case '<': case '>': case '|': case '_': case '%':
                name += fmt::format("%{:02X}", u);
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    name += fmt::format("%{:02X}", u);
                } else {
                    name += c;
                }
        }
    }
    name += fmt::format("v{}.pdf", version);
    return name;
}

namespace {

// Folder key compared component by component without touching the file system: a trailing
// separator, doubled separators and inner "." components make no difference.
std::string dir_key(const fs::path& dir) {
    fs::path key;
    bool first = true;
    for (const auto& part : dir) {
        const auto& s = part.native();
        // A trailing separator shows up as an empty last component. A leading "." is kept, so the
        // path "." does not become an empty key, but it also means "./pdfs" and "pdfs" are two
        // keys. "/a/./pdfs/" becomes "/a/pdfs"; ".." and symlinks are not resolved.
        if (s.empty() || (s == "." && !first)) continue;
        key /= part;
        first = false;
    }
    return key.native();
}

// Directory entry names as text; bytes that are not UTF-8 become U+FFFD.
std::string name_text(const fs::path& name) {
    const std::string& raw = name.native();
    if (base::is_valid_utf8(raw)) return raw;
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) base::append_utf8(out, base::next_code_point(raw, pos));
    return out;
}

bool is_pdf_name(std::string_view name) {
    // Case matters: "x.PDF" is not counted. The cache applies this same test when it scans,
    // records and renames, so all three agree on which files belong to the total.
    return name.size() >= 4 && name.substr(name.size() - 4) == ".pdf";
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Compares before adding, because the sum itself would wrap. With a = 60 and b = the maximum,
    // max - b is 0 and 60 is larger, so the result is the maximum instead of 59.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool names_regular_file(const fs::path& p) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception. It follows symlinks, so a link to a regular file passes, and callers must still
    // check where the path leads.
    return fs::is_regular_file(p, ec);
}

// `inner` lies strictly below `outer`; both already canonical.
bool below(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        // Whole components are compared, so "/x/pdfs-old/a.pdf" is not below "/x/pdfs" although
        // the text begins the same. A path equal to `outer` uses up both iterators and fails the
        // final test: the folder is not below itself.
        if (i == inner.end() || *o != *i) return false;
    }
    return i != inner.end();
}

}  // namespace

bool resolves_inside(const fs::path& dir, const fs::path& path) {
    std::error_code ec;
    // canonical() needs the path to exist, so a missing folder or file gives false here rather
    // than an error.
    const auto canon_dir = fs::canonical(dir, ec);
    if (ec) return false;
    const auto canon_path = fs::canonical(path, ec);
    if (ec) return false;
    return below(canon_dir, canon_path);
}

// The stored path is tried first, and one that is empty, missing, not a regular file or outside
// the folder falls through to the conventional name. The path is returned as it was given, not in
// its resolved form.
std::optional<fs::path> pdf_file_path(const fs::path& pdf_dir, std::string_view source_id, int64_t version,
                                      const std::optional<std::string>& stored_path) {
    if (stored_path && !stored_path->empty()) {
        const fs::path stored(*stored_path);
        if (names_regular_file(stored) && resolves_inside(pdf_dir, stored)) return stored;
    }
    auto conventional = pdf_dir / pdf_file_name(source_id, version);
    if (names_regular_file(conventional) && resolves_inside(pdf_dir, conventional)) return conventional;
    return std::nullopt;
}

// ---- size cache ---------------------------------------------------------------------------

PdfSizeCache& PdfSizeCache::instance() {
    static PdfSizeCache* cache = new PdfSizeCache();  // never destroyed: used until exit
    return *cache;
}

// Scans while holding the lock, so two first callers cannot both list the folder, and a record()
// made meanwhile waits for the finished entry.
uint64_t PdfSizeCache::total(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    auto key = dir_key(dir);
    auto it = dirs_.find(key);
    if (it == dirs_.end()) {
        std::map<std::string, uint64_t> entry;
        std::error_code ec;
        fs::directory_iterator listing(dir, ec);
        // A folder that cannot be listed still gets an empty entry below. Its total is 0 from then
        // on, and files reach it only through record() or renamed().
        if (!ec) {
            for (; listing != fs::directory_iterator(); listing.increment(ec)) {
                if (ec) break;
                auto name = name_text(listing->path().filename());
                if (!is_pdf_name(name)) continue;
                struct stat st {};
                // lstat measures the entry itself, so a symlink counts with the length of its
                // target text and not the size of the file behind it. An entry that vanished since
                // it was listed is skipped.
                if (::lstat(listing->path().c_str(), &st) != 0) continue;
                entry[std::move(name)] = static_cast<uint64_t>(st.st_size);
            }
        }
        it = dirs_.emplace(std::move(key), std::move(entry)).first;
    }
    // The sum is made anew from the entries on each call, so the other methods only have to keep
    // the per-file sizes right.
    uint64_t sum = 0;
    for (const auto& [name, size] : it->second) sum = saturating_add(sum, size);
    return sum;
}

void PdfSizeCache::record(const fs::path& file, uint64_t size) {
    const auto parent = file.parent_path();
    const auto name = file.filename();
    if (parent.empty() || name.empty()) return;
    auto text = name_text(name);
    if (!is_pdf_name(text)) return;
    std::lock_guard lock(mutex_);
    auto it = dirs_.find(dir_key(parent));
    // A folder not scanned yet is left alone. Creating an entry with just this one file would make
    // total() take the folder as scanned and miss all the others.
    if (it != dirs_.end()) it->second[std::move(text)] = size;
}

void PdfSizeCache::drop(const fs::path& dir, std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = dirs_.find(dir_key(dir));
    if (it == dirs_.end()) return;
    // Keys are the text form from name_text, so callers holding a raw file name must convert it
    // first, as delete_pdf_file does.
    auto f = it->second.find(std::string(name));
    if (f != it->second.end()) it->second.erase(f);
}

// Moves the entry from the old name to the new one. A given new_size wins, otherwise the size held
// under the old name is carried over: "a.pdf" with 10 bytes renamed to "b.pdf" leaves "b.pdf" with
// 10.
void PdfSizeCache::renamed(const fs::path& dir, const fs::path& from, const fs::path& to,
                           std::optional<uint64_t> new_size) {
    std::lock_guard lock(mutex_);
    auto it = dirs_.find(dir_key(dir));
    std::optional<uint64_t> old_size;
    if (it != dirs_.end() && !from.filename().empty()) {
        auto f = it->second.find(name_text(from.filename()));
        if (f != it->second.end()) {
            old_size = f->second;
            it->second.erase(f);
        }
    }
    if (to.filename().empty()) return;
    auto to_name = name_text(to.filename());
    // The old entry is already gone at this point, so a rename to a name without ".pdf" simply
    // takes the file out of the total.
    if (!is_pdf_name(to_name) || it == dirs_.end()) return;
    if (auto size = new_size ? new_size : old_size) {
        it->second[std::move(to_name)] = *size;
    } else {
        // Size unknown: forget the folder so the next total counts it from the disk.
        dirs_.erase(it);
    }
}

bool PdfSizeCache::knows(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    return dirs_.count(dir_key(dir)) != 0;
}

uint64_t pdf_storage_total(const fs::path& pdf_dir) {
    return PdfSizeCache::instance().total(pdf_dir);
}

void record_pdf_size(const fs::path& file, uint64_t size) {
    PdfSizeCache::instance().record(file, size);
}

void drop_cached_pdf_size(const fs::path& dir, std::string_view name) {
    PdfSizeCache::instance().drop(dir, name);
}

void delete_pdf_file(const fs::path& file) {
    // Returns before the cache is touched: a file that could not be deleted still takes up space
    // and must go on counting.
    if (::unlink(file.c_str()) != 0) return;
    const auto parent = file.parent_path();
    const auto name = file.filename();
    if (!parent.empty() && !name.empty()) drop_cached_pdf_size(parent, name_text(name));
}

// The limit itself is allowed. With 60 bytes stored and a limit of 100, a PDF of 40 passes and one
// of 41 is refused with a projected total of 101.
void check_pdf_save_limit(const fs::path& pdf_dir, uint64_t size, uint64_t limit) {
    const uint64_t current = pdf_storage_total(pdf_dir);
    const uint64_t projected = saturating_add(current, size);
    if (projected <= limit) return;
    throw ServiceError(ServiceError::PdfTooLarge,
                       fmt::format("Saving this {} byte PDF would put total PDF storage at {} bytes, over the {} byte "
                                   "limit (pdf_save_limit_mb; currently {} bytes saved).",
                                   size, projected, limit, current));
}

void mark_pdf_saved(base::sql::Connection& conn, const PdfSaved& saved) {
    service_call([&] {
        base::sql::Transaction tx(conn);
        // The subquery needs the PAPER row and the update needs the PAPER_META row, so a count of
        // 0 means that either is missing. Throwing before commit() leaves neither column changed.
        if (conn.execute("UPDATE PAPER_META SET PDF_PATH = ? WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE "
                         "SOURCE_ID = ? AND VERSION = ?)",
                         saved.pdf_path, saved.source_id, saved.version) == 0) {
            throw ServiceError(ServiceError::Internal,
                               fmt::format("mark_pdf_saved: no PAPER or PAPER_META row for source_id={} version={}",
                                           base::debug_quote(saved.source_id), saved.version));
        }
        if (conn.execute("UPDATE PAPER SET HAS_PDF = 1 WHERE SOURCE_ID = ? AND VERSION = ?", saved.source_id,
                         saved.version) == 0) {
            throw ServiceError(ServiceError::Internal,
                               fmt::format("mark_pdf_saved: no PAPER row for source_id={} version={}",
                                           base::debug_quote(saved.source_id), saved.version));
        }
        tx.commit();
    });
}

// ---- staging ------------------------------------------------------------------------------

namespace {

// Written by PdfStaging and searched for by remove_abandoned_staging; a change here makes folders
// left under the old prefix invisible to the cleanup.
constexpr std::string_view kStagingPrefix = ".import-staging-";
// What imports before the staging folders left loose in the PDF folder.
constexpr std::string_view kLooseStagedPrefix = ".archive-import-";
constexpr std::string_view kLooseStagedSuffix = ".part";

}  // namespace

PdfStaging::PdfStaging(const fs::path& pdf_dir) {
    base::create_dirs(pdf_dir, 0777);
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and it
    // holds the real folder name afterwards.
    std::string pattern = (pdf_dir / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) base::throw_io_error(errno, "create", pattern);
    dir_ = pattern;
    // The lock belongs to this open descriptor, and the system drops it when the process ends,
    // however it ends. That is what lets a later start recognise an abandoned folder.
    lock_ = base::Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Taken at once: no one else knows the name yet.
    if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved first because rmdir may overwrite errno. The folder is removed by hand since the
        // destructor does not run for an object whose constructor throws.
        const int err = errno;
        ::rmdir(dir_.c_str());
        base::throw_io_error(err, "lock", dir_);
    }
}

PdfStaging::~PdfStaging() {
    std::error_code ec;
    // lock_ is a member and is released only after this body, so the folder stays locked while it
    // is emptied. The error_code form is used because a destructor must not throw.
    fs::remove_all(dir_, ec);
    if (ec) base::logf("[norvex] could not remove the staging folder {}: {}", dir_.string(), ec.message());
}

std::pair<fs::path, base::Fd> PdfStaging::create_file() {
    // Files are named 0.part, 1.part and so on. The counter is not synchronised, so calls on one
    // object must not overlap, and O_EXCL makes an existing name an error instead of reusing the
    // file.
    const fs::path path = dir_ / fmt::format("{}.part", next_++);
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) base::throw_io_error(errno, "create", path);
    return {path, std::move(fd)};
}

void remove_abandoned_staging(const fs::path& pdf_dir) {
    std::error_code ec;
    fs::directory_iterator listing(pdf_dir, ec);
    if (ec) return;  // no PDF folder yet: nothing was staged
    size_t removed = 0;
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        if (ec) break;
        const std::string name = listing->path().filename().string();
        const fs::path path = listing->path();
        if (name.starts_with(kStagingPrefix)) {
            // flock treats each open() as a separate holder, so the lock also fails against an
            // import running in this same process. The descriptor lives to the end of the loop
            // step and keeps the folder locked during removal.
            base::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Held by a running import: its own; a folder that cannot be locked is left alone.
            if (!dir || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
            std::error_code rec;
            fs::remove_all(path, rec);
            if (rec) {
                base::logf("[norvex] could not remove the abandoned staging folder {}: {}", path.string(), rec.message());
            } else {
                ++removed;
            }
        } else if (name.starts_with(kLooseStagedPrefix) && name.ends_with(kLooseStagedSuffix)) {
            struct stat st {};
            // lstat does not follow links, so a symlink or folder that happens to carry such a
            // name is left in place.
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
        }
    }
    if (removed > 0) base::logf("[norvex] removed {} files left by imports that did not finish", removed);
}

// Deletes by resolved path, and needs a second way to resolve because canonical() fails for a file
// that is already gone.
bool remove_managed_pdf(const fs::path& pdf_dir, const fs::path& file) {
    std::error_code ec;
    const auto canon_dir = fs::canonical(pdf_dir, ec);
    if (ec) return false;
    auto canon_file = fs::canonical(file, ec);
    if (ec) {
        // Resolves the parent and puts the name back on. For a deleted "pdfs/in.pdf" this still
        // gives a path below the folder, so the call can answer true instead of mistaking it for
        // an outside file. A bare name has no parent to resolve and is refused.
        const auto parent = file.parent_path();
        const auto name = file.filename();
        if (parent.empty() || name.empty()) return false;
        const auto canon_parent = fs::canonical(parent, ec);
        if (ec) return false;
        canon_file = canon_parent / name;
    }
    if (!below(canon_dir, canon_file)) return false;
    // ENOENT counts as success, which makes a repeated deletion harmless. Any other error is
    // thrown inside service_call, so that it reaches the caller as a ServiceError.
    if (::unlink(canon_file.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        service_call([&] { base::throw_io_error(err, "remove", canon_file); });
    }
    // Removed now or gone already: either way the file no longer counts against the limit.
    if (canon_file.parent_path() == canon_dir) drop_cached_pdf_size(pdf_dir, name_text(canon_file.filename()));
    return true;
}

}  // namespace norvex::core
