/*
 * Puts the library or one project back to the state its history document had at a given change.
 * The target is checked and loaded before the transaction starts. Within it the present state is
 * read as the baseline, committed to the journal, overwritten from the target, and then compared
 * with the target to carry out deletions, whose counts become the answer. The baseline commit goes
 * to the journal's documents, so rolling back the database does not take it back.
 */
#include <limits>

#include "base/sql/sql.hpp"
#include "core/error/route_error.hpp"
#include "core/storage/queries/projects.hpp"
#include "server/handlers/frame.hpp"
#include "server/history/history.hpp"
#include "server/journal/journal.hpp"
#include "server/wire/share_errors.hpp"
#include "share/model/bridge.hpp"
#include "share/model/history.hpp"
#include "share/model/share_error.hpp"
#include "share/model/write.hpp"

namespace norvex::server {

using base::sql::Connection;
using share::model::Bounds;
using wire::RestoreAnswer;
using wire::RestoreBody;
using share::model::DeletionCounts;
using share::model::Scope;
using share::model::ShareError;
using share::model::SharedProject;

namespace {

// The check comes first, so an unknown hash is answered with the 404 that names the change and the
// document, before any load is tried.
SharedProject target_of(const std::filesystem::path& dir, const std::string& name, const std::string& to) {
    require_change_in_history(dir, name, to);
    return load_history_doc_at(dir, name, {to});
}

// Edits made since the journal's last pass are in no change yet; committing the state the
// restore is about to replace keeps them in the history, so the restore can be undone.
void commit_baseline(const std::filesystem::path& dir, const SharedProject& baseline) {
    // The lock is held over both calls, so no other writer that takes this mutex can come between
    // the note and the commit.
    std::lock_guard lock(journal_write_mutex());
    note_foreign_journal_write();
    share::model::commit_project_doc(dir, baseline);
}

// The fields are filled by position, so the order papers, notes, annotations, tags must match that
// of RestoreAnswer.
RestoreAnswer answer_of(const DeletionCounts& c) { return {c.papers, c.notes, c.annotations, c.tags}; }

template <typename F>
RestoreAnswer restore_in_one_transaction(AppState& state, F&& steps) {
    try {
        // Immediate mode takes SQLite's write lock at the start, so no other connection can change
        // the library between the reading of the baseline and the writes that follow. An exception
        // from `steps` skips the commit.
        return run_db(state, [&](Connection& conn) {
            // Every step or none: a restore that failed half-way would leave a library that is
            // neither the old state nor the one asked for.
            base::sql::Transaction tx(conn, base::sql::Transaction::Mode::Immediate);
            RestoreAnswer out = answer_of(steps(conn));
            tx.commit();
            return out;
        });
    } catch (const ShareError& e) {
        throw route_error_from_share_error(e);
    }
}

}  // namespace

Json handle_restore_library_history(AppState& state, const JsonBody& body) {
    const std::string to = RestoreBody::read(body).to;
    const auto dir = journal_dir();
    const SharedProject target = target_of(dir, "library", to);
    return restore_in_one_transaction(state, [&](Connection& conn) {
               // Read inside the transaction, so what goes into the history is the very state
               // being replaced.
               const SharedProject baseline = library_document_model(conn);
               commit_baseline(dir, baseline);
               share::model::apply_doc_to_library(conn, target, Scope::library(), true, true, Bounds::Own);
               auto counts = share::model::propagate_deletions(conn, baseline, target, Scope::library());
               // A library restore reports no deleted tags, whatever was counted.
               counts.tags = 0;
               return counts;
           })
        .to_json();
}

Json handle_restore_project_history(AppState& state, const std::string& id, const JsonBody& body) {
    const int64_t project_fk = parse_int_segment(id);
    const std::string to = RestoreBody::read(body).to;
    const auto dir = journal_dir();
    const std::string name = project_doc_name(project_fk);
    const SharedProject target = target_of(dir, name, to);
    return restore_in_one_transaction(state, [&](Connection& conn) {
               const SharedProject baseline = share::model::snapshot_project(conn, project_fk, name);
               commit_baseline(dir, baseline);
               core::ProjectChanges ch;
               ch.project_fk = project_fk;
               ch.name = target.name;
               ch.description = target.description;
               // The document's color is 64 bits wide and the project's only 32. One that does not
               // fit, such as 3000000000 against a maximum of 2147483647, is passed on as no color
               // instead of being cut to another number.
               const bool fits = target.color && *target.color >= std::numeric_limits<int32_t>::min() &&
                                 *target.color <= std::numeric_limits<int32_t>::max();
               ch.color = fits ? std::optional<int32_t>(static_cast<int32_t>(*target.color)) : std::nullopt;
               ch.tags = target.tags;
               core::update_project(conn, ch);
               share::model::apply_doc_to_library(conn, target, Scope::project(project_fk), false, true, Bounds::Own);
               return share::model::propagate_deletions(conn, baseline, target, Scope::project(project_fk));
           })
        .to_json();
}

}  // namespace norvex::server
