#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/rt.hpp"
#include "base/sql/sql.hpp"
#include "core/service/app_db.hpp"
#include "share/model/model.hpp"

namespace norvex::server {

// <data dir>/journal. Made by the first document written into it.
std::filesystem::path journal_dir();

// A mutex that can tell how many threads wait for it, so that a test can hold it and know when
// a pass has come to its first write.
class JournalWriteLock {
public:
    void lock();
    void unlock();
    // Blocks until at least `n` threads wait in lock().
    void wait_for_waiters(size_t n);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    size_t waiting_ = 0;
};

// Every write of a journal document (the pass, a restore's baseline, a purge's removal) holds
// this, taken after the library lock: a document is never written from two threads at once.
JournalWriteLock& journal_write_mutex();
// Called, under that lock, by every journal write other than the pass's own.
void note_foreign_journal_write();

// The document name of a project's history: "p" and the id in decimal.
std::string project_doc_name(int64_t project_fk);

// The project id a journal file name stands for ("p7.automerge", "p+7.automerge",
// "p007.automerge"), or none for any other name.
std::optional<int64_t> journal_project_id(std::string_view file_name);

// The library as its history document holds it: every paper's latest version, newest
// publication first, and the notes and annotations of no project, oldest first. Store failures
// are ShareError::Service.
share::model::SharedProject library_document_model(base::sql::Connection& conn);

// Reads the project under "p<id>" and commits it into `dir`, with `actor` when given, else the
// device actor. Runs inside the caller's library lock; takes the journal write lock.
void journal_project_step(int64_t project_fk, const std::filesystem::path& dir,
                          std::optional<std::span<const uint8_t>> actor, base::sql::Connection& conn);
// The same for the library document.
void journal_library_step(const std::filesystem::path& dir, base::sql::Connection& conn);

// The journal of one library: the passes, and between them the documents as last written and
// the changes the library's connection has seen since, so that a pass reads only what changed.
// A change is appended to its document's file while the appended part stays small beside the
// saved document, which is saved whole again past that. When the journal stops it leaves what
// its documents hold beside them (journal.state), so that its next start compares the library's
// rows with that and loads and writes only the documents whose content changed meanwhile.
// A pass holds the library lock only to read: the project list and the changes, each project
// that changed, and for the library the rows that changed (a first pass reads the library in
// pieces, letting go between them, and then what changed meanwhile); what the rows make of the
// documents is worked out after each hold. The documents it writes
// are those a pass reading everything would write.
// What one pass did, for the benchmarks and tests that show what it cost.
struct JournalPassStats {
    size_t documents_loaded = 0;  // read from their files
    size_t documents_saved = 0;   // written whole
    size_t changes_appended = 0;  // written as a change after the file's bytes
    size_t holds = 0;             // of the library lock
    double longest_hold_ms = 0;
    bool library_read_whole = false;
};

class Journal {
public:
    // `now` gives the time of each change in whole seconds (the system clock when empty).
    Journal(core::AppDb& db, std::filesystem::path dir, std::function<int64_t()> now = {});
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Every project and the library brought into their documents, then the clean-up of
    // documents whose project row is gone. Failures are logged ("journal: …") and never stop
    // the pass beyond their own document, which the next pass reads whole. A stop request
    // ends the pass between two documents.
    void pass(std::stop_token stop = {});
    const JournalPassStats& last_pass() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One pass of a journal that has seen nothing before: everything is read.
void run_journal_pass(core::AppDb& db, const std::filesystem::path& dir);

// A pass at once, then one after every wait_next_sync_tick (300 s, 3 s settle) on `changed`,
// until `stop` fires.
void journal_task(core::AppDb& db, const std::filesystem::path& dir, base::rt::Notifier& changed, std::stop_token stop);

// The journal thread of a running application or tool. Destroying it stops the loop (within
// the document in progress) and joins it, so its owner must outlive nothing the pass uses: it
// belongs to the scope that runs the application, never to a static, since statics the pass
// needs (the compression workers of a save) may already be gone when statics are destroyed.
class JournalThread {
public:
    JournalThread(std::shared_ptr<core::AppDb> db, std::filesystem::path dir, base::rt::Notifier& changed);

private:
    std::jthread thread_;
};

// Removes a purged project's history document: SQLite hands a purged project's id to the next
// project made, which would otherwise continue the purged one's history. Runs under the
// library lock, after the purge committed.
void remove_project_history(int64_t project_fk);

}  // namespace norvex::server
