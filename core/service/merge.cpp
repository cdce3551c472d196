#include "core/service/merge.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/service/files.hpp"
#include "core/storage/queries/merge_lock.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"

namespace norvex::core {

namespace fs = std::filesystem;
using base::sql::Connection;

namespace {

enum class PlanAction { Transplant, Adopt, KeepWinner };

struct VersionPlan {
    int64_t version = 0;
    std::optional<std::string> loser_pdf_path;
    PlanAction action = PlanAction::KeepWinner;
};

bool names_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::string> present(const std::optional<std::string>& path) {
    if (!path || path->empty()) return std::nullopt;
    return path;
}

// Two spellings of one file (a doubled slash, a symlinked folder, a hard link) are one file.
bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

const std::string* version_path(const VersionList& list, int64_t version, bool* found) {
    for (const auto& [v, path] : list) {
        if (v == version) {
            *found = true;
            return path ? &*path : nullptr;
        }
    }
    *found = false;
    return nullptr;
}

// The loser's picks in the saved search become the winner's, each once.
std::optional<std::string> rewrite_saved_ids(const std::string& text, const std::string& loser,
                                             const std::string& winner) {
    base::Json ids;
    try {
        ids = base::parse_json(text);
    } catch (const base::JsonError&) {
        return std::nullopt;
    }
    if (!ids.is_array()) return std::nullopt;
    base::Json out = base::Json::array();
    for (auto element : ids) {
        if (element.is_string() && element.get<std::string>() == loser) element = winner;
        if (std::find(out.begin(), out.end(), element) == out.end()) out.push_back(std::move(element));
    }
    return base::to_compact(out);
}

}  // namespace

int64_t paper_ref_to_source_fk(Connection& conn, const PaperRef& ref) {
    if (const auto* fk = std::get_if<PaperRef::SourceFk>(&ref.value)) return fk->source_fk;
    const auto id = resolve_paper_ref(conn, ref);
    if (!id) {
        const auto* paper = std::get_if<PaperRef::PaperId>(&ref.value);
        throw ServiceError(ServiceError::PaperNotFound, paper ? std::to_string(paper->paper_id) : std::string());
    }
    return find_paper_by_source_id(conn, *id);
}

std::pair<std::string, std::string> read_root_identity(Connection& conn, int64_t source_fk) {
    auto identity = service_call([&]() -> std::optional<std::pair<std::string, std::string>> {
        auto& st = conn.cached("SELECT SOURCE_ID, STATUS FROM PAPER_ROOTS WHERE SOURCE_FK = ?");
        st.bind_all(source_fk);
        if (!st.step()) return std::nullopt;
        std::pair<std::string, std::string> out{st.row().get_text(0), st.row().get_text(1)};
        st.reset();
        return out;
    });
    if (!identity) throw ServiceError(ServiceError::PaperNotFound, std::to_string(source_fk));
    return std::move(*identity);
}

void check_not_in_shared_project(Connection& conn, int64_t source_fk, std::string_view source_id) {
    const bool shared = service_call([&] {
        auto& st = conn.cached(
            "SELECT EXISTS(SELECT 1 FROM PROJECT_TO_PAPER ptp JOIN PROJECT pr ON pr.PROJECT_FK = ptp.PROJECT_FK WHERE "
            "ptp.SOURCE_FK = ? AND pr.SHARE_ID IS NOT NULL AND pr.SHARE_ID != '')");
        st.bind_all(source_fk);
        st.step();
        const bool found = st.row().get_i64(0) != 0;
        st.reset();
        return found;
    });
    if (shared) {
        throw ServiceError(ServiceError::Conflict,
                           fmt::format("Cannot merge {} away: it belongs to a shared project, and peers' sync docs "
                                       "would re-create it. Remove it from the shared project first.",
                                       source_id));
    }
}

VersionList list_versions_with_pdf(Connection& conn, int64_t source_fk) {
    return service_call([&] {
        auto& st = conn.cached(
            "SELECT p.VERSION, m.PDF_PATH FROM PAPER p LEFT JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID WHERE "
            "p.SOURCE_FK = ? ORDER BY p.VERSION ASC");
        st.bind_all(source_fk);
        VersionList out;
        while (st.step()) out.emplace_back(st.row().get_i64(0), st.row().get_opt_text(1));
        return out;
    });
}

std::vector<std::string> latest_tags(Connection& conn, int64_t source_fk) {
    const auto text = service_call([&]() -> std::optional<std::string> {
        auto& st = conn.cached(
            "SELECT m.TAGS FROM PAPER p JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID WHERE p.SOURCE_FK = ? ORDER BY "
            "p.VERSION DESC LIMIT 1");
        st.bind_all(source_fk);
        if (!st.step()) return std::nullopt;
        auto out = st.row().get_opt_text(0);
        st.reset();
        return out;
    });
    return text ? parse_json_string_list(*text) : std::vector<std::string>{};
}

std::optional<std::string> read_saved_ids_json(Connection& conn) {
    return service_call([&]() -> std::optional<std::string> {
        auto& st = conn.cached("SELECT SAVED_IDS_JSON FROM SEARCH_STATE WHERE ID = 1");
        st.bind_all();
        if (!st.step()) return std::nullopt;
        auto out = st.row().get_opt_text(0);
        st.reset();
        return out;
    });
}

void write_saved_ids_json(Connection& conn, std::string_view text) {
    service_call([&] { conn.execute("UPDATE SEARCH_STATE SET SAVED_IDS_JSON = ? WHERE ID = 1", text); });
}

std::vector<std::string> undo_pdf_renames(const fs::path& pdf_dir, const RenameJournal& journal) {
    std::vector<std::string> failures;
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        try {
            relocate_pdf_file(pdf_dir, it->second, it->first);
        } catch (const std::system_error& e) {
            failures.push_back(fmt::format("{} -> {}: {}", it->second.string(), it->first.string(), e.code().message()));
        }
    }
    return failures;
}

ServiceError with_undo_failures(const ServiceError& error, const std::vector<std::string>& failures) {
    if (failures.empty()) return error;
    return ServiceError(ServiceError::Internal,
                        fmt::format("{}; additionally {} PDF rename(s) could not be undone: {}", error.display(),
                                    failures.size(), fmt::join(failures, ", ")));
}

MergeOutcome merge_papers(Connection& conn, const fs::path& pdf_dir, const PaperRef& winner_ref,
                          const PaperRef& loser_ref) {
    std::lock_guard lock(paper_merge_lock());

    // Phase 1: who is who, and the refusals; nothing changes yet.
    const int64_t winner = paper_ref_to_source_fk(conn, winner_ref);
    const int64_t loser = paper_ref_to_source_fk(conn, loser_ref);
    if (winner == loser) throw ServiceError(ServiceError::Conflict, "Cannot merge a paper into itself.");
    const auto [winner_id, winner_status] = read_root_identity(conn, winner);
    const auto [loser_id, loser_status] = read_root_identity(conn, loser);
    for (const auto& [role, status] : {std::pair<const char*, const std::string&>{"winner", winner_status},
                                       std::pair<const char*, const std::string&>{"loser", loser_status}}) {
        if (status != "active") {
            throw ServiceError(ServiceError::Conflict,
                               fmt::format("Cannot merge: the {} paper is in the trash (status {}); restore it first.",
                                           role, status));
        }
    }
    check_not_in_shared_project(conn, loser, loser_id);
    const VersionList winner_versions = list_versions_with_pdf(conn, winner);
    const VersionList loser_versions = list_versions_with_pdf(conn, loser);

    // Phase 2: what becomes of each of the loser's versions.
    std::vector<VersionPlan> plan;
    for (const auto& [version, path] : loser_versions) {
        VersionPlan entry{version, present(path), PlanAction::Transplant};
        bool found = false;
        const std::string* winner_path = version_path(winner_versions, version, &found);
        if (found) {
            const bool winner_usable = winner_path && !winner_path->empty() && names_regular_file(*winner_path);
            entry.action = !entry.loser_pdf_path || winner_usable ? PlanAction::KeepWinner : PlanAction::Adopt;
        }
        plan.push_back(std::move(entry));
    }

    MergeOutcome out;
    out.winner_source_fk = winner;
    out.winner_source_id = winner_id;
    out.merged_source_id = loser_id;

    // Phase 3: the loser's files of transplanted and adopted versions take the winner's names,
    // before the database is locked.
    const auto canonical_dir = canonical_or_none(pdf_dir);
    RenameJournal journal;
    std::vector<std::pair<int64_t, std::string>> new_paths;
    for (const auto& entry : plan) {
        if (entry.action == PlanAction::KeepWinner || !entry.loser_pdf_path) continue;
        const fs::path from(*entry.loser_pdf_path);
        const fs::path target = pdf_dir / pdf_file_name(winner_id, entry.version);
        if (!names_regular_file(from)) {
            ++out.pdfs_missing;
            continue;
        }
        const auto parent = canonical_or_none(from.parent_path().empty() ? fs::path(".") : from.parent_path());
        const bool movable = canonical_dir && parent && *canonical_dir == *parent;
        std::error_code ec;
        if (!movable) {
            new_paths.emplace_back(entry.version, from.string());
        } else if (from == target) {
            new_paths.emplace_back(entry.version, target.string());
        } else if (fs::exists(fs::symlink_status(target, ec))) {
            new_paths.emplace_back(entry.version, from.string());  // never overwrite what is there
        } else {
            try {
                relocate_pdf_file(pdf_dir, from, target);
            } catch (const std::system_error& e) {
                const ServiceError error(ServiceError::Internal,
                                         fmt::format("merge_papers: renaming PDF {} -> {} failed: {}", from.string(),
                                                     target.string(), e.code().message()));
                throw with_undo_failures(error, undo_pdf_renames(pdf_dir, journal));
            }
            journal.emplace_back(from, target);
            new_paths.emplace_back(entry.version, target.string());
        }
        if (entry.action == PlanAction::Adopt) ++out.pdfs_adopted;
    }
    out.pdfs_renamed = journal.size();
    auto new_path_of = [&](int64_t version) -> const std::string* {
        for (const auto& [v, p] : new_paths) {
            if (v == version) return &p;
        }
        return nullptr;
    };

    // Phase 4: one transaction, after checking that nothing moved while it was prepared.
    try {
        service_call([&] {
            base::sql::Transaction tx(conn);
            conn.exec("PRAGMA defer_foreign_keys = ON");

            for (const auto& [key, expected] : {std::pair<int64_t, const std::string&>{winner, winner_id},
                                                std::pair<int64_t, const std::string&>{loser, loser_id}}) {
                const auto [id, status] = read_root_identity(conn, key);
                if (id != expected || status != "active") {
                    throw ServiceError(ServiceError::Conflict,
                                       fmt::format("Paper {} changed while the merge was being prepared; retry.", id));
                }
            }
            check_not_in_shared_project(conn, loser, loser_id);
            if (list_versions_with_pdf(conn, loser) != loser_versions ||
                list_versions_with_pdf(conn, winner) != winner_versions) {
                throw ServiceError(ServiceError::Conflict,
                                   fmt::format("Paper {} or {} gained or lost versions (or a PDF was attached) while "
                                               "the merge was being prepared; retry.",
                                               winner_id, loser_id));
            }

            // Notes pinned to a version both papers have follow it to the winner's row.
            for (const auto& entry : plan) {
                if (entry.action == PlanAction::Transplant) continue;
                auto& pair = conn.cached(
                    "SELECT lp.PAPER_ID, wp.PAPER_ID FROM PAPER lp, PAPER wp WHERE lp.SOURCE_FK = ?1 AND wp.SOURCE_FK = "
                    "?2 AND lp.VERSION = ?3 AND wp.VERSION = ?3");
                pair.bind_all(loser, winner, entry.version);
                if (!pair.step()) continue;
                const int64_t loser_paper = pair.row().get_i64(0);
                const int64_t winner_paper = pair.row().get_i64(1);
                pair.reset();
                conn.execute("UPDATE NOTE SET PAPER_ID_FK = ? WHERE PAPER_ID_FK = ?", winner_paper, loser_paper);
            }

            auto moved = [](int64_t n) { return static_cast<uint64_t>(n); };
            out.notes_moved = moved(conn.execute("UPDATE NOTE SET SOURCE_FK = ? WHERE SOURCE_FK = ?", winner, loser));
            out.annotations_moved =
                moved(conn.execute("UPDATE ANNOTATION SET SOURCE_FK = ? WHERE SOURCE_FK = ?", winner, loser));
            const int64_t statuses_shared = conn.execute(
                "UPDATE PAPER_TO_READING SET SOURCE_FK = ?1 WHERE SOURCE_FK = ?2 AND PROJECT_FK IN (SELECT PROJECT_FK "
                "FROM PROJECT_TO_PAPER WHERE SOURCE_FK = ?1) AND PROJECT_FK NOT IN (SELECT PROJECT_FK FROM "
                "PAPER_TO_READING WHERE SOURCE_FK = ?1)",
                winner, loser);
            out.memberships_collapsed = moved(conn.execute(
                "DELETE FROM PROJECT_TO_PAPER WHERE SOURCE_FK = ?2 AND PROJECT_FK IN (SELECT PROJECT_FK FROM "
                "PROJECT_TO_PAPER WHERE SOURCE_FK = ?1)",
                winner, loser));
            const int64_t statuses_rest =
                conn.execute("UPDATE PAPER_TO_READING SET SOURCE_FK = ?1 WHERE SOURCE_FK = ?2", winner, loser);
            out.reading_statuses_moved = moved(statuses_shared + statuses_rest);
            out.memberships_moved = moved(conn.execute(
                "UPDATE PROJECT_TO_PAPER SET SOURCE_FK = ?1, UPDATED_AT = datetime('now') WHERE SOURCE_FK = ?2",
                winner, loser));

            std::vector<std::string> tags = latest_tags(conn, winner);
            for (const auto& label : latest_tags(conn, loser)) {
                const bool known = std::any_of(tags.begin(), tags.end(),
                                               [&](const std::string& t) { return base::ascii_iequals(t, label); });
                if (known) continue;
                tags.push_back(label);
                out.tags_added.push_back(label);
            }

            auto clear_pdf = [&](int64_t version) {
                conn.execute(
                    "UPDATE PAPER_META SET PDF_PATH = NULL WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE "
                    "SOURCE_FK = ?1 AND VERSION = ?2)",
                    winner, version);
                conn.execute("UPDATE PAPER SET HAS_PDF = 0 WHERE SOURCE_FK = ?1 AND VERSION = ?2", winner, version);
            };
            auto set_pdf = [&](int64_t version, const std::string& path) {
                conn.execute(
                    "UPDATE PAPER_META SET PDF_PATH = ?1 WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK "
                    "= ?2 AND VERSION = ?3)",
                    path, winner, version);
            };
            for (const auto& entry : plan) {
                const std::string* path = new_path_of(entry.version);
                if (entry.action == PlanAction::Transplant) {
                    conn.execute(
                        "UPDATE PAPER SET SOURCE_ID = ?1, SOURCE_FK = ?2, UPDATED_AT = datetime('now') WHERE SOURCE_FK "
                        "= ?3 AND VERSION = ?4",
                        winner_id, winner, loser, entry.version);
                    if (path) {
                        set_pdf(entry.version, *path);
                    } else {
                        clear_pdf(entry.version);
                    }
                    ++out.versions_transplanted;
                } else {
                    if (entry.action == PlanAction::Adopt) {
                        if (path) {
                            set_pdf(entry.version, *path);
                            conn.execute(
                                "UPDATE PAPER SET HAS_PDF = 1, UPDATED_AT = datetime('now') WHERE SOURCE_FK = ?1 AND "
                                "VERSION = ?2",
                                winner, entry.version);
                        } else {
                            clear_pdf(entry.version);
                        }
                    }
                    ++out.versions_collapsed;
                }
            }

            conn.execute(
                "UPDATE PAPER_META SET TAGS = ?1 WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = ?2)",
                json_string_list(tags), winner);
            VersionKeys versions;
            {
                auto& st = conn.cached("SELECT PAPER_ID, VERSION FROM PAPER WHERE SOURCE_FK = ?");
                st.bind_all(winner);
                while (st.step()) versions.emplace_back(st.row().get_i64(0), st.row().get_i64(1));
            }
            relink_paper_tags(conn, versions, winner_id, tags);

            conn.execute("DELETE FROM VERSION_CHECK WHERE SOURCE_FK = ?", winner);
            if (const auto saved = read_saved_ids_json(conn)) {
                if (auto rewritten = rewrite_saved_ids(*saved, loser_id, winner_id)) write_saved_ids_json(conn, *rewritten);
            }
            conn.execute("INSERT INTO PAPER_REPAIRS (OLD_SOURCE_ID, NEW_SOURCE_ID, ACTOR) VALUES (?1, ?2, 'merge')",
                         loser_id, winner_id);
            conn.execute("DELETE FROM papers_fts WHERE rowid IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = ?)", loser);
            conn.execute("DELETE FROM PAPER_ROOTS WHERE SOURCE_FK = ?", loser);
            resync_paper_fts(conn, winner_id);
            conn.execute("UPDATE PAPER_ROOTS SET UPDATED_AT = datetime('now') WHERE SOURCE_FK = ?", winner);
            tx.commit();
        });
    } catch (const ServiceError& e) {
        throw with_undo_failures(e, undo_pdf_renames(pdf_dir, journal));
    }

    // Phase 5: the loser's copies of versions the winner kept are no longer needed.
    for (const auto& entry : plan) {
        if (entry.action != PlanAction::KeepWinner || !entry.loser_pdf_path) continue;
        const std::string& loser_path = *entry.loser_pdf_path;
        const auto winner_path = service_call([&]() -> std::optional<std::string> {
            auto& st = conn.cached(
                "SELECT m.PDF_PATH FROM PAPER p JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID WHERE p.SOURCE_FK = ?1 AND "
                "p.VERSION = ?2");
            st.bind_all(winner, entry.version);
            if (!st.step()) return std::nullopt;
            auto path = st.row().get_opt_text(0);
            st.reset();
            return path;
        });
        if (!names_regular_file(loser_path)) {
            ++out.pdfs_missing;
            continue;
        }
        const bool deletable = winner_path && !same_file(*winner_path, loser_path) && names_regular_file(*winner_path);
        if (!deletable) continue;
        if (remove_managed_pdf(pdf_dir, loser_path)) {
            ++out.pdfs_deleted;
        } else {
            ++out.pdfs_kept_external;
        }
    }
    return out;
}

}  // namespace norvex::core
