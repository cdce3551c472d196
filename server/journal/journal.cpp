#include "server/journal/journal.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "base/log.hpp"
#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/project_list.hpp"
#include "share/model/bridge.hpp"
#include "share/model/share_error.hpp"
#include "share/model/write.hpp"

namespace norvex::server {

using base::sql::Connection;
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

std::mutex& journal_write_mutex() {
    static std::mutex m;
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

void remove_stale_documents(const std::filesystem::path& dir, const std::unordered_set<int64_t>& keep) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto id = journal_project_id(it->path().filename().native());
        if (!id || keep.contains(*id)) continue;
        std::lock_guard lock(journal_write_mutex());
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace

void run_journal_pass(core::AppDb& db, const std::filesystem::path& dir) {
    std::vector<core::ProjectRow> projects;
    try {
        projects = core::with_app_db(db, [](Connection& conn) { return core::list_projects(conn, core::ProjectFilter{}); });
    } catch (const std::exception& e) {
        base::logf("journal: project list: {}", e.what());
        return;
    }
    std::unordered_set<int64_t> keep;
    for (const auto& p : projects) {
        if (p.project_fk) keep.insert(*p.project_fk);
    }
    // Only the reads hold the library lock: loading and reconciling a large document takes many
    // times longer than reading the library, and every route waits while the lock is held.
    const auto commit_unless_stale = [&](std::uint64_t writes_before, const SharedProject& model) {
        std::lock_guard lock(journal_write_mutex());
        if (g_foreign_writes.load(std::memory_order_relaxed) != writes_before) return;
        share::model::commit_project_doc(dir, model);
    };
    for (const auto& p : projects) {
        if (!p.project_fk || p.status == core::ProjectStatus::Deleted) continue;
        try {
            const std::uint64_t before = g_foreign_writes.load(std::memory_order_relaxed);
            const SharedProject model = core::with_app_db(db, [&](Connection& conn) {
                return share::model::snapshot_project(conn, *p.project_fk, project_doc_name(*p.project_fk));
            });
            commit_unless_stale(before, model);
        } catch (const std::exception& e) {
            base::logf("journal: project {}: {}", *p.project_fk, e.what());
        }
    }
    remove_stale_documents(dir, keep);
    try {
        const std::uint64_t before = g_foreign_writes.load(std::memory_order_relaxed);
        const SharedProject model = core::with_app_db(db, [&](Connection& conn) { return library_document_model(conn); });
        commit_unless_stale(before, model);
    } catch (const std::exception& e) {
        base::logf("journal: library: {}", e.what());
    }
}

void journal_task(core::AppDb& db, const std::filesystem::path& dir, base::rt::Notifier& changed, std::stop_token stop) {
    using namespace std::chrono_literals;
    run_journal_pass(db, dir);
    while (base::rt::wait_next_sync_tick(changed, 300s, 3s, stop) != base::rt::WakeReason::Stopped) {
        run_journal_pass(db, dir);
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

void start_journal_task(std::shared_ptr<core::AppDb> db, std::filesystem::path dir, base::rt::Notifier& changed) {
    static std::mutex m;
    static std::optional<JournalThread> running;
    std::lock_guard lock(m);
    if (!running) running.emplace(std::move(db), std::move(dir), changed);
}

}  // namespace norvex::server
