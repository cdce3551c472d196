/*
 * Turns checked share ids into paths, and stores, loads and serves automerge documents as files. A
 * store either replaces the whole file by way of a temporary one, or appends just the new changes
 * as chunks behind the saved document. The sizes of the chunks already held decide between the
 * two. Loading undoes an append that was cut short by falling back to the longest run of chunks
 * that loads. The loaders turn system, automerge and reader errors into ShareError kinds, which
 * keeps a missing file apart from a damaged one.
 */
#include "share/model/doc_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "automerge/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "core/service/files.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"

namespace norvex::share::model {

namespace fs = std::filesystem;
namespace am = automerge;

std::optional<ShareId> ShareId::checked(std::string_view id) {
    if (!core::validate_file_name(id)) return std::nullopt;
    return ShareId(std::string(id));
}

ShareId ShareId::require(std::string_view id) {
    auto checked_id = checked(id);
    if (!checked_id) throw ShareError::not_found(std::string(id));
    return std::move(*checked_id);
}

fs::path doc_file_path(const fs::path& dir, const ShareId& id) { return dir / (id.str() + ".automerge"); }

// The temporary file sits in the same folder because a rename is atomic only within one file
// system.
fs::path doc_temp_path(const fs::path& dir, const ShareId& id) { return dir / (id.str() + ".automerge.tmp"); }

fs::path e2ee_received_dir(const fs::path& share_dir) { return share_dir / kE2eeDirName / kReceivedDirName; }

void write_project_doc(const fs::path& dir, const ShareId& id, std::span<const uint8_t> bytes) {
    try {
        base::create_dirs(dir, 0777);
        base::write_file_atomic_via(doc_file_path(dir, id), doc_temp_path(dir, id),
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::system_error& e) {
        throw ShareError::io(e.code());
    }
}

namespace {

// The ends of the whole chunks the bytes hold, in order; stops at the first chunk whose header
// is torn or whose length runs past the end.
std::vector<size_t> chunk_ends(std::span<const uint8_t> bytes) {
    std::vector<size_t> ends;
    size_t at = 0;
    while (at < bytes.size()) {
        try {
            // Each header is read from the end of the chunk before it, so the ends add up: chunks
            // of 100 and 40 bytes give 100 and 140. The catch leaves the ends found so far in
            // place.
            at += am::detail::read_chunk_header(bytes.subspan(at)).total;
        } catch (const am::Error&) {
            break;
        }
        ends.push_back(at);
    }
    return ends;
}

}  // namespace

DocFileLayout doc_file_layout(std::span<const uint8_t> bytes) {
    const auto ends = chunk_ends(bytes);
    // Empty input counts as whole but has zero document bytes, and that zero is what makes
    // append_while_small refuse it.
    if (ends.empty()) return DocFileLayout{0, bytes.size(), bytes.empty()};
    // With chunks of 100, 20 and 30 bytes in a file of 155, the last end is 150: 100 document
    // bytes, 55 appended, not whole.
    return DocFileLayout{ends.front(), bytes.size() - ends.front(), ends.back() == bytes.size()};
}

bool append_while_small(const fs::path& dir, const ShareId& id, std::span<const uint8_t> held,
                        const std::vector<am::Change>& changes) {
    if (changes.empty()) return true;
    size_t added = 0;
    for (const auto& c : changes) added += c.bytes().size();
    const auto layout = doc_file_layout(held);
    // With a saved document of 1000 bytes and 700 already appended, 300 more are still accepted
    // and 301 are not. A torn file is refused because a chunk written behind the torn one could
    // not be reached by chunk_ends.
    if (!layout.whole || layout.document_bytes == 0 || layout.appended_bytes + added > layout.document_bytes) return false;
    return append_project_changes(dir, id, held.size(), changes);
}

// Tries the cheapest way first: append the new changes, else merge `doc` into what the file holds
// and save that whole, else save `doc` alone. The last way serves a file that is missing,
// unreadable or empty, or whose bytes do not load.
void store_project_doc_over(const fs::path& dir, const ShareId& id, const am::Document& doc, const am::Heads& file_heads) {
    std::string bytes;
    try {
        bytes = base::read_file(doc_file_path(dir, id));
    } catch (const std::system_error&) {
        bytes.clear();
    }
    const std::span<const uint8_t> held(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The new changes can be told apart only if `doc` knows all the file's heads. If one is
    // unknown, the file holds history that `doc` lacks, and the merge below keeps it.
    const bool descends = std::all_of(file_heads.begin(), file_heads.end(),
                                      [&](const auto& h) { return doc.change_by_hash(h).has_value(); });
    if (!bytes.empty() && descends && append_while_small(dir, id, held, doc.changes_since(file_heads))) return;
    // Saved whole as the file's document with `doc` merged in, so the changes keep the order
    // the file gave them, as when it was loaded and merged.
    if (!bytes.empty()) {
        try {
            auto merged = load_doc_bytes(held, id);
            share_call([&] { merged.merge(doc); });
            write_project_doc(dir, id, merged.save());
            return;
        } catch (const ShareError& e) {
            // Only a document that cannot be loaded or merged falls through to the plain save. An
            // Io error from the write above is passed on.
            if (e.kind() != ShareError::Crdt) throw;
        }
    }
    write_project_doc(dir, id, doc.save());
}

namespace {

bool is_project_key(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"share_id", "name", "description", "color",
                                                 "tags",     "papers", "notes",     "annotations"};
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// Adds the object behind `v` and, depth first, the objects below it. Scalars end the recursion,
// and so does an object already in `out`. get_all is used so that the losing values of a conflict
// are gathered as well as the winner.
void collect_objects(const am::Document& doc, const am::Value& v, std::vector<am::ObjId>& out) {
    const auto* ref = std::get_if<am::ObjRef>(&v);
    if (ref == nullptr || std::find(out.begin(), out.end(), ref->id) != out.end()) return;
    out.push_back(ref->id);
    if (ref->type == am::ObjType::Map || ref->type == am::ObjType::Table) {
        for (const auto& k : doc.keys(ref->id)) {
            for (const auto& child : doc.get_all(ref->id, k)) collect_objects(doc, child, out);
        }
    } else if (ref->type == am::ObjType::List) {
        const size_t n = doc.length(ref->id);
        for (size_t i = 0; i < n; ++i) {
            for (const auto& child : doc.get_all(ref->id, i)) collect_objects(doc, child, out);
        }
    }
}

}  // namespace

bool changes_touch_project(const am::Document& doc, const std::vector<am::Change>& changes) {
    // The objects outside the project: few (one presence entry and one roster entry a member).
    std::vector<am::ObjId> outside;
    for (const auto& key : doc.keys(am::ObjId::root())) {
        if (is_project_key(key)) continue;
        for (const auto& v : doc.get_all(am::ObjId::root(), key)) collect_objects(doc, v, outside);
    }
    for (const auto& change : changes) {
        const auto& actors = change.actors();
        for (const auto& op : change.ops()) {
            // Counter 0 stands for the root object, where the key alone decides. An op there
            // without a key cannot be placed and counts as touching the project.
            if (op.obj.counter == 0) {
                if (!op.key || is_project_key(*op.key)) return true;
                continue;
            }
            // An op names its object's actor by an index into its own change's actor table, so the
            // index is turned into the actor itself before objects are compared. An index outside
            // the table counts as touching.
            if (op.obj.actor >= actors.size()) return true;
            if (std::find(outside.begin(), outside.end(), am::ObjId(op.obj.counter, actors[op.obj.actor])) == outside.end()) {
                return true;
            }
        }
    }
    return false;
}

am::Document load_doc_bytes(std::span<const uint8_t> bytes, const ShareId& id, bool* torn) {
    if (torn != nullptr) *torn = false;
    try {
        return am::Document::load_saved(bytes);
    } catch (const am::Error& e) {
        // Only appends leave more than one chunk; the longest run of whole chunks that loads is
        // what the file held before a torn append.
        auto ends = chunk_ends(bytes);
        // The full length has just failed to load, so the search starts one chunk shorter. With
        // ends 100, 140 and 180 in a file of 180 bytes it tries 140, then 100; in a file of 190
        // bytes it starts with 180.
        if (!ends.empty() && ends.back() == bytes.size()) ends.pop_back();
        while (!ends.empty()) {
            try {
                auto doc = am::Document::load(bytes.first(ends.back()));
                if (torn != nullptr) *torn = true;
                base::logf("share {}: document file ends in a torn change; {} bytes of it dropped", id.str(),
                           bytes.size() - ends.back());
                return doc;
            } catch (const am::Error&) {
                ends.pop_back();
            }
        }
        // Reports the error of the first attempt on all the bytes, not those of the shortened
        // ones.
        throw ShareError::crdt(e.what());
    }
}

bool append_project_changes(const fs::path& dir, const ShareId& id, size_t held_size,
                            const std::vector<am::Change>& changes) {
    const auto path = doc_file_path(dir, id);
    // Without O_CREAT a missing file gives false, which sends the caller to a whole save.
    // O_NOFOLLOW refuses a symbolic link in the file's place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Closes the descriptor on the early return and on a throw as well as at the end.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The length is checked on the open descriptor, so it belongs to the very file that is written
    // to.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != held_size) return false;
    try {
        for (const auto& change : changes) {
            const auto& bytes = change.bytes();
            size_t done = 0;
            // write may take fewer bytes than asked, so the loop goes on from `done`. An
            // interrupted call is repeated with nothing counted.
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw std::system_error(errno, std::generic_category(), "append " + path.string());
                }
                done += static_cast<size_t>(n);
            }
        }
        // One fsync covers the whole batch, and true is returned only after it.
        base::fsync_file(fd, path);
    } catch (const std::system_error& e) {
        throw ShareError::io(e.code());
    }
    return true;
}

am::Document read_project_doc(const fs::path& dir, const ShareId& id) {
    std::string bytes;
    try {
        bytes = base::read_file(doc_file_path(dir, id));
    } catch (const std::system_error& e) {
        if (base::is_not_found(e)) throw ShareError::not_found(id.str());
        throw ShareError::io(e.code());
    }
    am::Document doc = load_doc_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), id);
    if (doc.heads().empty()) throw ShareError::not_found(id.str());
    return doc;
}

SharedProject load_project_doc(const fs::path& dir, const ShareId& id) {
    const auto doc = read_project_doc(dir, id);
    try {
        return hydrate_project(doc);
    } catch (const DocReadError& e) {
        throw read_error_to_share_error(e);
    }
}

SharedProject load_received_project(const fs::path& share_dir, std::string_view share_id) {
    return load_project_doc(share_dir / kReceivedDirName, ShareId::require(share_id));
}

SharedProject load_received_e2ee_project(const fs::path& share_dir, std::string_view share_id) {
    return load_project_doc(e2ee_received_dir(share_dir), ShareId::require(share_id));
}

void serve_project_doc(ServedDocs& projects, std::string_view share_id, am::Document doc) {
    // The id is checked first, so a refused one throws before the table is touched.
    const auto id = ShareId::require(share_id);
    // Transactions roll back when they close, so the document holds no pending edits here.
    register_shared_doc(projects, id.str(), doc.clone());
}

}  // namespace norvex::share::model
