#include "server/journal/journal.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "automerge/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/set_aside.hpp"
#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/project_records.hpp"
#include "server/journal/changes.hpp"
#include "server/journal/journal_state.hpp"
#include "server/journal/library_layout.hpp"
#include "share/model/bridge.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_error.hpp"
#include "share/model/write.hpp"

namespace norvex::server {

using base::sql::Connection;
using share::model::ShareError;
using share::model::SharedProject;

std::filesystem::path journal_dir() { return core::data_dir() / core::data_layout::kJournalFolder; }

namespace {
// Bumped by every journal write that is not the pass's own (a restore's baseline, a purge's
// removal), under the journal write lock. The pass reads the library under the library lock
// but reconciles the document outside it; a snapshot taken before such a write is stale and is
// left for the next pass, which that write's wake-up brings.
std::atomic<std::uint64_t> g_foreign_writes{0};
}  // namespace

void note_foreign_journal_write() { g_foreign_writes.fetch_add(1, std::memory_order_relaxed); }

void JournalWriteLock::lock() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    --waiting_;
    held_ = true;
}

void JournalWriteLock::unlock() {
    {
        std::lock_guard l(m_);
        held_ = false;
    }
    cv_.notify_all();
}

void JournalWriteLock::wait_for_waiters(size_t n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return waiting_ >= n; });
}

JournalWriteLock& journal_write_mutex() {
    static JournalWriteLock m;
    return m;
}

std::string project_doc_name(int64_t project_fk) { return "p" + std::to_string(project_fk); }

std::optional<int64_t> journal_project_id(std::string_view name) {
    constexpr std::string_view kExt = ".automerge";
    if (name.size() <= 1 + kExt.size() || name.front() != 'p' || !name.ends_with(kExt)) return std::nullopt;
    std::string_view digits = name.substr(1, name.size() - 1 - kExt.size());
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed with the sign so that the most negative id still fits.
    std::string text = negative ? "-" : "";
    text.append(digits);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

SharedProject library_document_model(Connection& conn) {
    return share::model::share_call([&] {
        SharedProject out;
        out.share_id = "library";
        out.name = "Library";
        out.papers = share::model::shared_papers_from_rows(
            conn, core::list_latest_papers(conn, std::nullopt, 0, std::nullopt, core::PaperSort::Published, true));
        auto notes = core::list_all_notes(conn);
        std::erase_if(notes, [](const core::NoteRow& n) { return n.project_id.has_value(); });
        auto annotations = core::list_all_annotations(conn);
        std::erase_if(annotations, [](const core::AnnotationRow& a) { return a.project_id.has_value(); });
        share::model::add_shared_notes_and_annotations(conn, notes, annotations, out);
        return out;
    });
}

void journal_project_step(int64_t project_fk, const std::filesystem::path& dir,
                          std::optional<std::span<const uint8_t>> actor, Connection& conn) {
    const SharedProject model = share::model::snapshot_project(conn, project_fk, project_doc_name(project_fk));
    std::lock_guard lock(journal_write_mutex());
    if (actor) {
        share::model::commit_project_doc_as(dir, model, *actor);
    } else {
        share::model::commit_project_doc(dir, model);
    }
}

void journal_library_step(const std::filesystem::path& dir, Connection& conn) {
    const SharedProject model = library_document_model(conn);
    std::lock_guard lock(journal_write_mutex());
    share::model::commit_project_doc(dir, model);
}

namespace {

namespace am = automerge;

// Removes the documents of project ids that no project row has; answers the names removed.
std::vector<std::string> remove_stale_documents(const std::filesystem::path& dir, const std::unordered_set<int64_t>& keep) {
    std::vector<std::string> removed;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return removed;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return removed;
        const auto id = journal_project_id(it->path().filename().native());
        if (!id || keep.contains(*id)) continue;
        std::lock_guard lock(journal_write_mutex());
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
        removed.push_back(project_doc_name(*id));
    }
    return removed;
}

// A change chunk appended to a document file no longer than this share of its saved-document
// chunk; past it the document is saved whole again. Loading what follows the saved chunk costs
// more per change than the saved chunk does, and readers of the history load the file whole.
constexpr int64_t kAppendedShare = 4;

// Replaces the document file by its present bytes with `chunk` after them, through the same
// temporary file and atomic move as a whole save, so readers see the old file or the new one,
// never a part: the old bytes are copied by the kernel (no encoding, no compression), and the
// write costs what the chunk and one pass over the file in the page cache cost. False, with
// nothing written, when the file is no longer the one `expected` describes.
bool append_to_document(const std::filesystem::path& dir, const share::model::ShareId& id, const FileStamp& expected,
                        std::span<const uint8_t> chunk) {
    const auto path = share::model::doc_file_path(dir, id);
    const auto tmp = share::model::doc_temp_path(dir, id);
    try {
        base::Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!src) return false;
        struct stat st {};
        if (::fstat(src.get(), &st) != 0) return false;
        const FileStamp now{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            static_cast<int64_t>(st.st_size),
                            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        if (!S_ISREG(st.st_mode) || now != expected) return false;
        base::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out) throw std::system_error(errno, std::generic_category(), "create " + tmp.string());
        try {
            if (::fchmod(out.get(), 0644) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + tmp.string());
            off_t left = st.st_size;
            off_t in_at = 0;
            while (left > 0) {
                const ssize_t n = ::copy_file_range(src.get(), &in_at, out.get(), nullptr, static_cast<size_t>(left), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                left -= n;
            }
            if (left > 0) {
                // A file system without copy_file_range: the same bytes through a buffer.
                std::vector<char> buf(size_t{1} << 20);
                while (left > 0) {
                    const ssize_t n = ::pread(src.get(), buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)), in_at);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "read " + path.string());
                    base::write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), tmp);
                    in_at += n;
                    left -= n;
                }
            }
            base::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()), tmp);
            base::fsync_file(out.get(), tmp);
            if (::close(out.release()) != 0) throw std::system_error(errno, std::generic_category(), "close " + tmp.string());
            if (::rename(tmp.c_str(), path.c_str()) != 0) {
                throw std::system_error(errno, std::generic_category(), "rename to " + path.string());
            }
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
        base::fsync_dir(dir);
    } catch (const std::system_error& e) {
        throw ShareError::io(e.code());
    }
    return true;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a pass needs of the project list: each project's key and status, the status parsed
// after the lock is let go. The whole list (papers, tags) would cost a hold several times that.
struct ProjectEntry {
    int64_t project_fk = 0;
    std::string status_word;
    core::ProjectStatus status = core::ProjectStatus::Active;
};

std::vector<ProjectEntry> read_project_entries(Connection& conn) {
    return core::service_call([&] {
        std::vector<ProjectEntry> out;
        base::sql::each_row(conn.cached("SELECT PROJECT_FK, STATUS FROM PROJECT").bind_all(), [&](const base::sql::Row& r) {
            out.push_back({r.get_i64(0), r.get_text(1)});
        });
        return out;
    });
}

// Papers, notes and annotations read per hold of the library lock when the library is read
// whole: a few tens of milliseconds of waiting for the routes at a time. A piece's rows cost
// more to read than a plain read of as many latest papers (each row is copied, and the older
// versions in the key range are passed), and its ORCIDs about as much again in a hold of their
// own; 1,000 rows hold the lock about half as long as 2,000 did.
constexpr int64_t kPiece = 1'000;

}  // namespace

struct Journal::Impl {
    // A document as the journal last wrote (or loaded) it, and its file then. One known only
    // from the state the journal left when it last stopped is not loaded until a pass writes
    // to it: while nothing changes, a started journal holds no document at all.
    struct Kept {
        std::optional<am::Document> doc;
        std::optional<FileStamp> stamp;
        // The file's saved-document chunk and all of it, in bytes; saved is 0 when the file
        // does not begin with one (or is not there) and so takes no appended change.
        int64_t saved = 0;
        int64_t size = 0;
        // Project documents: the model last written.
        std::optional<ElementDigest> model;
    };

    core::AppDb& db;
    std::filesystem::path dir;
    std::function<int64_t()> now;
    ChangeSubscription project_changes;
    ChangeSubscription library_changes;
    std::map<std::string, Kept> docs;
    // Where the library document's elements stand; kept exactly while docs holds "library".
    std::optional<LibraryLayout> layout;
    // The same as the journal's state left it, while the file is the one it names: the first
    // whole read is compared with it, so only what changed while no journal ran is written.
    std::optional<LibraryLayout> remembered;
    JournalPassStats stats;

    Impl(core::AppDb& d, std::filesystem::path p, std::function<int64_t()> clock)
        : db(d), dir(std::move(p)), now(clock ? std::move(clock) : std::function<int64_t()>(now_seconds)) {
        restore_state();
    }

    ~Impl() { save_state(); }

    void restore_state() {
        auto state = read_journal_state(dir);
        if (!state) return;
        for (auto& d : state->documents) {
            const auto id = share::model::ShareId::checked(d.name);
            if (!id || stamp_of(share::model::doc_file_path(dir, *id)) != d.stamp) continue;
            docs[d.name] = Kept{std::nullopt, d.stamp, d.saved, d.size, d.model};
        }
        if (state->library && docs.contains("library")) remembered = std::move(state->library);
    }

    // Every document as the journal knows it. Written when the journal stops and after a pass
    // that read the library whole; a document written after that no longer has the stamp the
    // state names, and is read whole by the next start.
    void save_state() {
        if (docs.empty()) return;
        JournalState state;
        for (const auto& [name, kept] : docs) {
            if (kept.stamp) state.documents.push_back({name, *kept.stamp, kept.saved, kept.size, kept.model});
        }
        if (docs.contains("library")) {
            if (layout) {
                state.library = *layout;
            } else if (remembered) {
                state.library = *remembered;
            }
        }
        try {
            std::lock_guard lock(journal_write_mutex());
            write_journal_state(dir, state);
        } catch (const std::exception& e) {
            base::logf("journal: state: {}", e.what());
        }
    }

    // Runs `f` under the library lock, counting the hold.
    template <typename F>
    auto hold(F&& f) {
        return core::with_app_db(db, [&](Connection& conn) {
            struct Timer {
                JournalPassStats& s;
                std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
                ~Timer() {
                    const double ms =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                    ++s.holds;
                    s.longest_hold_ms = std::max(s.longest_hold_ms, ms);
                }
            } timer{stats};
            return f(conn);
        });
    }

    void forget(const std::string& name) {
        docs.erase(name);
        if (name == "library") {
            layout.reset();
            remembered.reset();
        }
    }

    // The journal's folder, made when missing. Something else in its place (a file) is set
    // aside as a damaged document is: every pass would fail on it for good.
    void prepare_dir() {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) set_aside(dir, "the journal folder");
        try {
            base::create_dirs(dir, 0777);
        } catch (const std::system_error& e) {
            throw ShareError::io(e.code());
        }
    }

    // Moves what cannot serve as `what` out of the way under a stamped name, and says so.
    void set_aside(const std::filesystem::path& path, std::string_view what, std::string_view why = "not a file") {
        std::filesystem::path aside;
        try {
            aside = base::set_aside_damaged(path);
        } catch (const std::system_error& moved) {
            throw ShareError::io(moved.code());
        }
        base::logf("journal: {}: set aside as {} ({}); a new history starts", what, aside.string(), why);
    }

    // The document as its file holds it, or a new one when there is none. A file that does
    // not load, or something other than a file in its place, is set aside (its history kept
    // under a stamped name) and a fresh history starts: keeping it would stop the journal and
    // the history routes for good.
    Kept load(const share::model::ShareId& id) {
        const auto path = share::model::doc_file_path(dir, id);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            set_aside(path, id.str());
            return Kept{am::Document{}, std::nullopt, 0, 0, std::nullopt};
        }
        std::string bytes;
        try {
            bytes = base::read_file(path);
        } catch (const std::system_error& e) {
            if (!base::is_not_found(e)) throw ShareError::io(e.code());
            return Kept{am::Document{}, std::nullopt, 0, 0, std::nullopt};
        }
        ++stats.documents_loaded;
        try {
            const std::span view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            Kept kept{am::Document::load(view), stamp_of(path), 0, 0, std::nullopt};
            kept.saved = static_cast<int64_t>(am::saved_document_length(view));
            kept.size = static_cast<int64_t>(bytes.size());
            return kept;
        } catch (const am::Error& e) {
            std::filesystem::path aside;
            try {
                aside = base::set_aside_damaged(path);
            } catch (const std::system_error& moved) {
                throw ShareError::io(moved.code());
            }
            base::logf("journal: {}: damaged document set aside as {} ({}); a new history starts", id.str(),
                       aside.string(), e.what());
            return Kept{am::Document{}, std::nullopt, 0, 0, std::nullopt};
        }
    }

    // Takes the kept document of `name` for a write, loaded, or loads it when the file is not
    // the one the journal left. The caller holds the journal write lock.
    Kept take(const share::model::ShareId& id) {
        const auto path = share::model::doc_file_path(dir, id);
        auto it = docs.find(id.str());
        if (it != docs.end()) {
            Kept kept = std::move(it->second);
            docs.erase(it);
            if (kept.doc && kept.stamp && stamp_of(path) == kept.stamp) return kept;
        }
        return load(id);
    }

    // Commits what `write` records as one change (device actor, whole seconds, no message) and
    // writes the file when the change is new or no file is there: what commit_project_doc
    // does, on the kept document. A failure leaves the document out of `docs`.
    template <typename Write>
    void commit(const share::model::ShareId& id, Kept kept, Write&& write) {
        share::model::share_call([&] {
            am::Document& doc = *kept.doc;
            const auto actor = share::model::device_actor();
            doc.set_actor(actor ? *actor : am::ActorId::random());
            const auto before = doc.heads();
            auto tx = doc.transaction();
            write(tx);
            const auto added = tx.commit(now());
            const auto path = share::model::doc_file_path(dir, id);
            const auto on_disk = stamp_of(path);
            if (doc.heads() != before || !on_disk) {
                // The new change goes after the file's bytes while they stay a small part of
                // it; a document that loads from either form is the same, change for change.
                bool appended = false;
                if (added && on_disk && on_disk == kept.stamp && kept.saved > 0) {
                    const auto change = doc.change_by_hash(*added);
                    const auto& chunk = change->bytes();
                    const int64_t after = kept.size - kept.saved + static_cast<int64_t>(chunk.size());
                    if (after <= kept.saved / kAppendedShare && append_to_document(dir, id, *on_disk, chunk)) {
                        kept.size += static_cast<int64_t>(chunk.size());
                        appended = true;
                        ++stats.changes_appended;
                    }
                }
                if (!appended) {
                    const auto bytes = doc.save();
                    share::model::write_project_doc(dir, id, bytes);
                    kept.saved = kept.size = static_cast<int64_t>(bytes.size());
                    ++stats.documents_saved;
                }
            }
            kept.stamp = stamp_of(path);
        });
        docs[id.str()] = std::move(kept);
    }

    // Whether a write that is not the pass's own (a restore's baseline, a purge's removal) came
    // after the model was read: the model is then stale and is left for the next pass, which
    // that write's wake-up brings; the document is read whole then.
    bool stale(uint64_t writes_before, const std::string& name) {
        if (g_foreign_writes.load(std::memory_order_relaxed) == writes_before) return false;
        forget(name);
        return true;
    }

    void commit_model(const SharedProject& model, uint64_t writes_before, std::optional<ElementDigest> digest) {
        const auto id = share::model::ShareId::require(model.share_id);
        std::lock_guard lock(journal_write_mutex());
        if (stale(writes_before, id.str())) return;
        prepare_dir();
        commit(id, take(id), [&](am::Transaction& tx) { share::model::write_project_root(tx, model); });
        docs[id.str()].model = digest;
    }

    void commit_library_update(LibraryUpdate& update, uint64_t writes_before) {
        const auto id = share::model::ShareId::require("library");
        std::lock_guard lock(journal_write_mutex());
        if (stale(writes_before, id.str())) return;
        auto it = docs.find(id.str());
        if (it == docs.end() || !it->second.stamp ||
            stamp_of(share::model::doc_file_path(dir, id)) != it->second.stamp) {
            // Someone else wrote it: it is loaded and brought up to date whole by the next pass.
            forget(id.str());
            return;
        }
        Kept kept = std::move(it->second);
        docs.erase(it);
        layout.reset();
        if (!kept.doc) {
            // Known from the state the journal left: the file is the one it wrote.
            kept = load(id);
            if (!kept.stamp) return;  // set aside as damaged: the next pass starts it afresh
        }
        commit(id, std::move(kept), [&](am::Transaction& tx) {
            auto apply = [&](const char* key, auto& list) {
                if (!list.touches()) return;
                using Elem = typename std::decay_t<decltype(list.written)>::mapped_type;
                const auto held = tx.get(am::ObjId::root(), key);
                const auto* ref = held ? std::get_if<am::ObjRef>(&*held) : nullptr;
                if (ref == nullptr || ref->type != am::ObjType::List) {
                    throw ShareError::crdt(fmt::format("the library document holds no list under {}", key));
                }
                const auto& written = list.written;
                share::model::apply_keyed_edits<Elem>(tx, ref->id, list.edits, list.new_keys, [&written](size_t i) -> const Elem* {
                    auto w = written.find(i);
                    return w == written.end() ? nullptr : &w->second;
                });
            };
            apply("papers", update.papers);
            apply("notes", update.notes);
            apply("annotations", update.annotations);
        });
        layout = LibraryLayout{std::move(update.papers.slots), std::move(update.notes.slots),
                               std::move(update.annotations.slots)};
    }

    // What the changes `taken`, whose rows were read as `rows`, make of the library laid out as
    // `base`. The rows are merged into the layout after the lock is let go; an element the edits
    // move is read as well, from the library as the rows were read; if it changed since, the rows
    // are read again with what changed since, so that the update is always one state of the
    // library. None when the changes can no longer be told (another connection wrote): the
    // library is read whole then.
    std::optional<LibraryUpdate> catch_up(const LibraryLayout& base, LibraryChanges taken, ChangedRows rows) {
        std::optional<ChangedRows> next = std::move(rows);
        std::optional<LibraryUpdate> update;
        bool whole = false;
        for (int round = 0; next; ++round) {
            update = merge_changed_rows(base, std::move(*next));
            next.reset();
            if (!has_missing(*update)) break;
            hold([&](Connection& conn) {
                const LibraryChanges more = library_changes.take(conn);
                if (more.everything) {
                    whole = true;
                } else if (more.empty()) {
                    read_missing(conn, *update);
                } else if (taken.add(more), round >= 2) {
                    update = update_library(conn, base, taken);
                } else {
                    next = read_changed_rows(conn, taken);
                }
            });
            if (whole) return std::nullopt;
        }
        return update;
    }

    // Every row of the library in one hold, for when the changes made during a read in pieces
    // cannot be told.
    LibraryRead read_library_at_once() {
        constexpr int64_t all = std::numeric_limits<int64_t>::max();
        const int64_t first_key = std::numeric_limits<int64_t>::min();
        std::optional<Piece<PaperRows>> papers;
        std::optional<Piece<NoteRows>> notes;
        std::optional<Piece<AnnotationRows>> annotations;
        hold([&](Connection& conn) {
            library_changes.take(conn);
            papers = read_paper_piece(conn, first_key, all);
            read_orcids(conn, papers->read);
            notes = read_note_piece(conn, first_key, all);
            annotations = read_annotation_piece(conn, first_key, all);
        });
        return assemble_library(place(std::move(papers->read)), place(std::move(notes->read)),
                                place(std::move(annotations->read)));
    }

    // The library read whole, a piece per hold of the library lock, then brought up to the
    // moment of the last hold by the changes made meanwhile. A hold reads rows (a piece's papers,
    // then their ORCIDs in one of their own), which become document elements after it is let
    // go. None when stopped on the way.
    std::optional<LibraryRead> read_library_whole(std::stop_token stop, uint64_t& writes_before) {
        std::vector<PlacedPaper> papers;
        std::vector<PlacedNote> notes;
        std::vector<PlacedAnnotation> annotations;
        bool first = true;
        auto pieces = [&](auto& out, auto read) {
            int64_t after = std::numeric_limits<int64_t>::min();
            for (;;) {
                if (stop.stop_requested()) return false;
                auto piece = hold([&](Connection& conn) {
                    if (first) {
                        // What changed before now is in what is read now.
                        writes_before = g_foreign_writes.load(std::memory_order_relaxed);
                        library_changes.take(conn);
                        first = false;
                    }
                    return read(conn, after, kPiece);
                });
                after = piece.last;
                if constexpr (std::is_same_v<decltype(piece.read), PaperRows>) {
                    if (stop.stop_requested()) return false;
                    hold([&](Connection& conn) { read_orcids(conn, piece.read); });
                }
                auto placed = place(std::move(piece.read));
                std::move(placed.begin(), placed.end(), std::back_inserter(out));
                if (piece.rows != static_cast<size_t>(kPiece)) return true;
            }
        };
        if (!pieces(papers, read_paper_piece) || !pieces(notes, read_note_piece) ||
            !pieces(annotations, read_annotation_piece)) {
            return std::nullopt;
        }
        stats.library_read_whole = true;
        LibraryRead read = assemble_library(std::move(papers), std::move(notes), std::move(annotations));
        LibraryChanges meanwhile;
        std::optional<ChangedRows> rows;
        hold([&](Connection& conn) {
            meanwhile = library_changes.take(conn);
            if (!meanwhile.everything && !meanwhile.empty()) rows = read_changed_rows(conn, meanwhile);
        });
        // Another connection wrote meanwhile, so the changes are not known: read again, at once.
        if (meanwhile.everything) return read_library_at_once();
        if (rows) {
            auto update = catch_up(read.layout, std::move(meanwhile), std::move(*rows));
            if (!update) return read_library_at_once();
            apply_update(read, std::move(*update));
        }
        return read;
    }

    void journal_library(std::stop_token stop) {
        if (layout && docs.contains("library")) {
            bool whole = false;
            uint64_t writes_before = 0;
            LibraryChanges taken;
            std::optional<ChangedRows> rows;
            // The lock is held to read the changed rows; what they make of the whole layout is
            // worked out after it is let go.
            hold([&](Connection& conn) {
                writes_before = g_foreign_writes.load(std::memory_order_relaxed);
                taken = library_changes.take(conn);
                if (taken.everything) {
                    whole = true;
                } else if (!taken.empty()) {
                    rows = read_changed_rows(conn, taken);
                }
            });
            if (!whole) {
                if (!rows) return;
                auto update = catch_up(*layout, std::move(taken), std::move(*rows));
                if (update) {
                    if (update->touches()) commit_library_update(*update, writes_before);
                    return;
                }
            }
        }
        uint64_t writes_before = 0;
        auto read = read_library_whole(stop, writes_before);
        if (!read) {
            forget("library");
            return;
        }
        std::optional<LibraryLayout> before = std::move(remembered);
        remembered.reset();
        layout.reset();
        if (before && docs.contains("library")) {
            // The document holds what `before` says: only the elements the read shows otherwise
            // are written, and a library that did not change costs no load of its document.
            LibraryUpdate update = update_from_read(*before, *read);
            if (!update.touches()) {
                std::lock_guard lock(journal_write_mutex());
                if (!stale(writes_before, "library")) layout = std::move(read->layout);
                return;
            }
            commit_library_update(update, writes_before);
            return;
        }
        commit_model(read->model, writes_before, std::nullopt);
        if (docs.contains("library")) layout = std::move(read->layout);
    }

    void pass(std::stop_token stop) {
        stats = {};
        std::vector<ProjectEntry> projects;
        LibraryChanges changes;
        std::set<int64_t> changed;
        try {
            hold([&](Connection& conn) {
                projects = read_project_entries(conn);
                changes = project_changes.take(conn);
                if (changes.everything || changes.empty()) return;
                try {
                    changed = changed_projects(conn, changes, changed_papers(conn, changes));
                } catch (const std::exception&) {
                    // Which projects changed cannot be told: every one is read.
                    changes.everything = true;
                }
            });
            for (auto& p : projects) p.status = core::parse_project_status(p.status_word);
        } catch (const std::exception& e) {
            base::logf("journal: project list: {}", e.what());
            return;
        }
        // A document whose file another hand changed is read whole again.
        for (auto it = docs.begin(); it != docs.end();) {
            const auto id = share::model::ShareId::checked(it->first);
            if (id && stamp_of(share::model::doc_file_path(dir, *id)) == it->second.stamp) {
                ++it;
            } else {
                if (it->first == "library") {
                    layout.reset();
                    remembered.reset();
                }
                it = docs.erase(it);
            }
        }
        std::unordered_set<int64_t> keep;
        for (const auto& p : projects) keep.insert(p.project_fk);
        for (const auto& p : projects) {
            if (p.status == core::ProjectStatus::Deleted) continue;
            if (stop.stop_requested()) return;
            const std::string name = project_doc_name(p.project_fk);
            if (!changes.everything && !changed.contains(p.project_fk) && docs.contains(name)) continue;
            try {
                uint64_t writes_before = 0;
                // Only the rows are read under the library lock; the model is made after it.
                auto rows = hold([&](Connection& conn) {
                    writes_before = g_foreign_writes.load(std::memory_order_relaxed);
                    return share::model::snapshot_project_rows(conn, p.project_fk);
                });
                const SharedProject model =
                    share::model::share_call([&] { return share::model::shared_project_from_rows(std::move(rows), name); });
                const ElementDigest digest = digest_of(model);
                // A document that holds this model already has nothing to take in: it is not
                // loaded for it.
                if (auto it = docs.find(name); it != docs.end() && it->second.model == digest) continue;
                commit_model(model, writes_before, digest);
            } catch (const std::exception& e) {
                forget(name);
                base::logf("journal: project {}: {}", p.project_fk, e.what());
            }
        }
        for (const auto& name : remove_stale_documents(dir, keep)) forget(name);
        if (stop.stop_requested()) return;
        try {
            journal_library(stop);
        } catch (const std::exception& e) {
            forget("library");
            base::logf("journal: library: {}", e.what());
        }
        if (stats.library_read_whole) save_state();
        // A whole read, a load or a whole save leaves hundreds of megabytes freed at 100,000
        // papers, which the allocator would otherwise keep from the rest of the desktop.
        if (stats.library_read_whole || stats.documents_loaded > 0 || stats.documents_saved > 0) ::malloc_trim(0);
    }
};

Journal::Journal(core::AppDb& db, std::filesystem::path dir, std::function<int64_t()> now)
    : impl_(std::make_unique<Impl>(db, std::move(dir), std::move(now))) {}
Journal::~Journal() = default;

void Journal::pass(std::stop_token stop) { impl_->pass(stop); }

const JournalPassStats& Journal::last_pass() const { return impl_->stats; }

void run_journal_pass(core::AppDb& db, const std::filesystem::path& dir) { Journal(db, dir).pass(); }

void journal_task(core::AppDb& db, const std::filesystem::path& dir, base::rt::Notifier& changed, std::stop_token stop) {
    using namespace std::chrono_literals;
    Journal journal(db, dir);
    journal.pass(stop);
    while (base::rt::wait_next_sync_tick(changed, 300s, 3s, stop) != base::rt::WakeReason::Stopped) {
        journal.pass(stop);
    }
}

JournalThread::JournalThread(std::shared_ptr<core::AppDb> db, std::filesystem::path dir, base::rt::Notifier& changed)
    : thread_([db = std::move(db), dir = std::move(dir), &changed](std::stop_token stop) {
          journal_task(*db, dir, changed, stop);
      }) {}

void remove_project_history(int64_t project_fk) {
    const auto dir = journal_dir();
    std::lock_guard lock(journal_write_mutex());
    note_foreign_journal_write();
    std::error_code ec;
    std::filesystem::remove(dir / (project_doc_name(project_fk) + ".automerge"), ec);
    if (ec) base::logf("journal: project {}: {}", project_fk, ec.message());
}

}  // namespace norvex::server
