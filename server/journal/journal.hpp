#pragma once

#include <cstdint>
#include <filesystem>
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

// Every write of a journal document (the pass, a restore's baseline, a purge's removal) holds
// this, taken after the library lock: a document is never written from two threads at once.
std::mutex& journal_write_mutex();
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

// One pass over every project and the library, then the clean-up of documents whose project
// row is gone. Failures are logged ("journal: …") and never stop the pass beyond their own
// document.
void run_journal_pass(core::AppDb& db, const std::filesystem::path& dir);

// A pass at once, then one after every wait_next_sync_tick (300 s, 3 s settle) on `changed`,
// until `stop` fires.
void journal_task(core::AppDb& db, const std::filesystem::path& dir, base::rt::Notifier& changed, std::stop_token stop);

// The journal thread of a running application or tool. Destroying it stops the loop after the
// pass in progress.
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

// Starts the process's one journal thread (later calls do nothing); it runs until the process
// ends.
void start_journal_task(std::shared_ptr<core::AppDb> db, std::filesystem::path dir, base::rt::Notifier& changed);

}  // namespace norvex::server
