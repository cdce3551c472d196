/*
 * Merges one paper, the loser, into another, the winner, across both the database and the PDF
 * folder. merge_papers runs the phases in order under one lock: it identifies the parties, plans
 * each loser version, renames files, joins the rows in one transaction and finally deletes
 * redundant files. Renames come before the transaction and are journaled, because a database
 * rollback cannot bring a file name back. Deletions wait until after the commit, because they
 * cannot be undone at all. The plan and the list of new paths carry the decisions from phase to
 * phase, while MergeOutcome collects the counts.
 */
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
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

namespace fs = std::filesystem;
using base::sql::Connection;

namespace {

// Transplant is for a version the winner lacks: the row itself changes owner. Adopt and KeepWinner
// are for versions both have: the winner's row stays, and Adopt gives it the loser's PDF.
enum class PlanAction { Transplant, Adopt, KeepWinner };

struct VersionPlan {
    int64_t version = 0;
    // Holds nullopt for an empty stored path as well as for NULL, since plan_versions passes it
    // through present().
    std::optional<std::string> loser_pdf_path;
    PlanAction action = PlanAction::KeepWinner;
};

// The error_code overload turns a failed lookup into false instead of an exception. Links are
// followed, so a link to a regular file counts and a dangling one does not.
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
    // Equal strings settle it without touching the disk, so they match even when the file is gone.
    if (a == b) return true;
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// canonical() needs the path to exist; on nullopt, move_loser_files leaves the file where it is.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Separates three cases: a path, a version without a path (nullptr, found is true) and an absent
// version (nullptr, found is false). The pointer refers into the list, so the list must outlive it
// unchanged.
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
    // Text that does not parse, or is not an array, gives nullopt, and retire_loser then leaves
    // the stored value as it is.
    base::Json ids;
    try {
        ids = base::parse_json(text);
    } catch (const base::JsonError&) {
        return std::nullopt;
    }
    if (!ids.is_array()) return std::nullopt;
    base::Json out = base::Json::array();
    // Works on a copy of each element, so the loser's id can be replaced before the duplicate
    // check. With loser L and winner W, ["L","x","W"] becomes ["W","x"]: L turns into W and is
    // kept in first place, and the later W is dropped.
    for (auto element : ids) {
        if (element.is_string() && element.get<std::string>() == loser) element = winner;
        if (std::find(out.begin(), out.end(), element) == out.end()) out.push_back(std::move(element));
    }
    return base::to_compact(out);
}

}  // namespace

// A SourceFk reference is returned without a lookup; if no such root exists, read_root_identity is
// what throws PaperNotFound later.
int64_t paper_ref_to_source_fk(Connection& conn, const PaperRef& ref) {
    if (const auto* fk = std::get_if<PaperRef::SourceFk>(&ref.value)) return fk->source_fk;
    const auto id = resolve_paper_ref(conn, ref);
    if (!id) {
        const auto* paper = std::get_if<PaperRef::PaperId>(&ref.value);
        // Only a PaperId reference puts its number into the error; other kinds leave the detail
        // empty.
        throw ServiceError(ServiceError::PaperNotFound, paper ? std::to_string(paper->paper_id) : std::string());
    }
    return find_paper_by_source_id(conn, *id);
}

std::pair<std::string, std::string> read_root_identity(Connection& conn, int64_t source_fk) {
    auto identity = service_call([&] {
        auto& st = conn.cached("SELECT SOURCE_ID, STATUS FROM PAPER_ROOTS WHERE SOURCE_FK = ?");
        return base::sql::first_row(st.bind_all(source_fk), [](const base::sql::Row& row) {
            return std::pair<std::string, std::string>(row.get_text(0), row.get_text(1));
        });
    });
    if (!identity) throw ServiceError(ServiceError::PaperNotFound, std::to_string(source_fk));
    // The explicit move is needed because the pair sits inside the optional, where a plain return
    // would copy it.
    return std::move(*identity);
}

// Applied to the loser only, as its root is the one that disappears. A project whose SHARE_ID is
// NULL or empty counts as not shared.
void check_not_in_shared_project(Connection& conn, int64_t source_fk, std::string_view source_id) {
    const bool shared =
        query_value<int64_t>(
            conn,
            "SELECT EXISTS(SELECT 1 FROM PROJECT_TO_PAPER ptp JOIN PROJECT pr ON pr.PROJECT_FK = ptp.PROJECT_FK WHERE "
            "ptp.SOURCE_FK = ? AND pr.SHARE_ID IS NOT NULL AND pr.SHARE_ID != '')",
            source_fk)
            .value_or(0) != 0;
    if (shared) {
        throw ServiceError(ServiceError::Conflict,
                           fmt::format("Cannot merge {} away: it belongs to a shared project, and peers' sync docs "
                                       "would re-create it. Remove it from the shared project first.",
                                       source_id));
    }
}

// The LEFT JOIN keeps versions that have no PAPER_META row, with a null path. The fixed order
// matters too: check_unchanged compares whole lists, and the same rows in another order would look
// like a change.
VersionList list_versions_with_pdf(Connection& conn, int64_t source_fk) {
    return service_call([&] {
        auto& st = conn.cached(
            "SELECT p.VERSION, m.PDF_PATH FROM PAPER p LEFT JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID WHERE "
            "p.SOURCE_FK = ? ORDER BY p.VERSION ASC");
        return base::sql::all_rows(st.bind_all(source_fk), [](const base::sql::Row& row) {
            return VersionList::value_type(row.get_i64(0), row.get_opt_text(1));
        });
    });
}

// Reads the highest version that has a PAPER_META row. The outer optional stands for no such row
// and the inner one for NULL tags; value_or folds both into an empty list.
std::vector<std::string> latest_tags(Connection& conn, int64_t source_fk) {
    const auto text = query_value<std::optional<std::string>>(
                          conn,
                          "SELECT m.TAGS FROM PAPER p JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID WHERE p.SOURCE_FK = ? "
                          "ORDER BY p.VERSION DESC LIMIT 1",
                          source_fk)
                          .value_or(std::nullopt);
    return text ? parse_json_string_list(*text) : std::vector<std::string>{};
}

std::optional<std::string> read_saved_ids_json(Connection& conn) {
    return query_value<std::optional<std::string>>(conn, "SELECT SAVED_IDS_JSON FROM SEARCH_STATE WHERE ID = 1")
        .value_or(std::nullopt);
}

// This is a plain UPDATE, so nothing is stored when the row with ID 1 does not exist.
void write_saved_ids_json(Connection& conn, std::string_view text) {
    service_call([&] { conn.execute("UPDATE SEARCH_STATE SET SAVED_IDS_JSON = ? WHERE ID = 1", text); });
}

std::vector<std::string> undo_pdf_renames(const fs::path& pdf_dir, const RenameJournal& journal) {
    std::vector<std::string> failures;
    // Newest first, because a later rename may have taken a name that an earlier one freed. After
    // a -> b and c -> a, undoing the first one first would move b onto the file now at a; going
    // backwards, a returns to c and then b to a.
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        try {
            relocate_pdf_file(pdf_dir, it->second, it->first);
        } catch (const std::system_error& e) {
            // A failure is noted and the loop goes on, so one stuck file does not keep the others
            // from getting their names back.
            failures.push_back(fmt::format("{} -> {}: {}", it->second.string(), it->first.string(), e.code().message()));
        }
    }
    return failures;
}

ServiceError with_undo_failures(const ServiceError& error, const std::vector<std::string>& failures) {
    // With nothing to add, the error passes through with its kind intact, so a Conflict stays a
    // Conflict. With failures it becomes Internal and begins with the original text.
    if (failures.empty()) return error;
    return ServiceError(ServiceError::Internal,
                        fmt::format("{}; additionally {} PDF rename(s) could not be undone: {}", error.display(),
                                    failures.size(), fmt::join(failures, ", ")));
}


namespace {

// The two roots of a merge as they stood before anything changed; the transaction checks
// that they still do.
struct MergeParties {
    int64_t winner = 0;
    int64_t loser = 0;
    std::string winner_id;
    std::string loser_id;
    // Both lists serve twice: plan_versions decides from them, and check_unchanged compares them
    // with the database inside the transaction.
    VersionList winner_versions;
    VersionList loser_versions;
};

// The loser's files after phase 3: the moves to undo should the transaction fail, and the
// path each moved or kept version ends up with.
struct MovedFiles {
    // Kept in the order the renames were done, which undo_pdf_renames relies on.
    RenameJournal journal;
    // Also lists files that stayed under their own path. A version whose file was not found on
    // disk has no entry.
    std::vector<std::pair<int64_t, std::string>> new_paths;

    // For a transplanted or adopted version, nullptr means there is no file to point at, and
    // apply_version_plan clears the PDF columns. The pointer is valid while new_paths is
    // unchanged.
    const std::string* path_of(int64_t version) const {
        for (const auto& [v, p] : new_paths) {
            if (v == version) return &p;
        }
        return nullptr;
    }
};

// Phase 1: who is who, and the refusals; nothing changes yet.
MergeParties identify_parties(Connection& conn, const PaperRef& winner_ref, const PaperRef& loser_ref) {
    MergeParties parties;
    parties.winner = paper_ref_to_source_fk(conn, winner_ref);
    parties.loser = paper_ref_to_source_fk(conn, loser_ref);
    // Compared after both references are resolved, so two different kinds of reference to one
    // paper are caught as well.
    if (parties.winner == parties.loser) throw ServiceError(ServiceError::Conflict, "Cannot merge a paper into itself.");
    auto [winner_id, winner_status] = read_root_identity(conn, parties.winner);
    auto [loser_id, loser_status] = read_root_identity(conn, parties.loser);
    // The pairs hold references to the two status strings, so neither is copied.
    for (const auto& [role, status] : {std::pair<const char*, const std::string&>{"winner", winner_status},
                                       std::pair<const char*, const std::string&>{"loser", loser_status}}) {
        if (status != "active") {
            throw ServiceError(ServiceError::Conflict,
                               fmt::format("Cannot merge: the {} paper is in the trash (status {}); restore it first.",
                                           role, status));
        }
    }
    parties.winner_id = std::move(winner_id);
    parties.loser_id = std::move(loser_id);
    // Needs loser_id to be filled in already, as the refusal names the paper by it.
    check_not_in_shared_project(conn, parties.loser, parties.loser_id);
    parties.winner_versions = list_versions_with_pdf(conn, parties.winner);
    parties.loser_versions = list_versions_with_pdf(conn, parties.loser);
    return parties;
}

// Phase 2: what becomes of each of the loser's versions.
std::vector<VersionPlan> plan_versions(const MergeParties& parties) {
    // Say the winner has version 1 with its file on disk and version 2 without a path, and the
    // loser has paths for 1, 2 and 3. Then 1 becomes KeepWinner, 2 becomes Adopt and 3 becomes
    // Transplant.
    std::vector<VersionPlan> plan;
    for (const auto& [version, path] : parties.loser_versions) {
        VersionPlan entry{version, present(path), PlanAction::Transplant};
        bool found = false;
        const std::string* winner_path = version_path(parties.winner_versions, version, &found);
        if (found) {
            // A recorded path is not enough: if the winner's file is gone from the disk, the
            // loser's may replace it.
            const bool winner_usable = winner_path && !winner_path->empty() && names_regular_file(*winner_path);
            // The condition reads as (no loser path, or winner usable). A loser without a path has
            // nothing to offer, so the winner's row is left alone. Whether the loser's file exists
            // is not asked until move_loser_files.
            entry.action = !entry.loser_pdf_path || winner_usable ? PlanAction::KeepWinner : PlanAction::Adopt;
        }
        plan.push_back(std::move(entry));
    }
    return plan;
}

// Phase 3: the loser's files of transplanted and adopted versions take the winner's names,
// before the database is locked.
MovedFiles move_loser_files(const fs::path& pdf_dir, const std::string& winner_id, const std::vector<VersionPlan>& plan,
                            MergeOutcome& out) {
    // Resolved once for the whole loop. If the folder cannot be resolved, no file is renamed and
    // existing files keep their paths.
    const auto canonical_dir = canonical_or_none(pdf_dir);
    MovedFiles moved;
    for (const auto& entry : plan) {
        if (entry.action == PlanAction::KeepWinner || !entry.loser_pdf_path) continue;
        const fs::path from(*entry.loser_pdf_path);
        const fs::path target = pdf_dir / pdf_file_name(winner_id, entry.version);
        if (!names_regular_file(from)) {
            // No entry goes into new_paths, so phase 4d clears the path on the winner's row
            // instead of leaving one that leads nowhere.
            ++out.pdfs_missing;
            continue;
        }
        // A bare file name has an empty parent, which canonical() would reject, hence ".". The
        // parent is resolved rather than the file, so a link is judged by the folder it lies in
        // and not by its target.
        const auto parent = canonical_or_none(from.parent_path().empty() ? fs::path(".") : from.parent_path());
        const bool movable = canonical_dir && parent && *canonical_dir == *parent;
        // The target is examined below with symlink_status, which does not follow links: even a
        // dangling link makes the name taken, where rename would replace it.
        std::error_code ec;
        if (!movable) {
            // The file lies outside pdf_dir itself, perhaps in a subfolder, so it is not renamed;
            // the winner's row will point to it where it is.
            moved.new_paths.emplace_back(entry.version, from.string());
        } else if (from == target) {
            // Already has the right name, so there is no journal entry and nothing to undo.
            moved.new_paths.emplace_back(entry.version, target.string());
        } else if (fs::exists(fs::symlink_status(target, ec))) {
            moved.new_paths.emplace_back(entry.version, from.string());  // never overwrite what is there
        } else {
            try {
                relocate_pdf_file(pdf_dir, from, target);
            } catch (const std::system_error& e) {
                // The failed rename is not in the journal, so only the earlier ones are reversed.
                // No transaction has begun at this point.
                const ServiceError error(ServiceError::Internal,
                                         fmt::format("merge_papers: renaming PDF {} -> {} failed: {}", from.string(),
                                                     target.string(), e.code().message()));
                throw with_undo_failures(error, undo_pdf_renames(pdf_dir, moved.journal));
            }
            // Recorded only after the rename succeeded; an entry for a failed one would make the
            // undo move a file that was never renamed.
            moved.journal.emplace_back(from, target);
            moved.new_paths.emplace_back(entry.version, target.string());
        }
        // Reached only when the loser's file exists, whether or not it was renamed.
        if (entry.action == PlanAction::Adopt) ++out.pdfs_adopted;
    }
    out.pdfs_renamed = moved.journal.size();
    return moved;
}

// Phase 4a: Conflict unless both roots, the loser's sharing and both version lists are as
// phase 1 found them.
void check_unchanged(Connection& conn, const MergeParties& parties) {
    for (const auto& [key, expected] : {std::pair<int64_t, const std::string&>{parties.winner, parties.winner_id},
                                        std::pair<int64_t, const std::string&>{parties.loser, parties.loser_id}}) {
        // Throws PaperNotFound if the root has vanished. The id is compared as well as the status
        // because the PDFs were already renamed after winner_id.
        const auto [id, status] = read_root_identity(conn, key);
        if (id != expected || status != "active") {
            throw ServiceError(ServiceError::Conflict,
                               fmt::format("Paper {} changed while the merge was being prepared; retry.", id));
        }
    }
    // Repeated because the loser may have joined a shared project since phase 1.
    check_not_in_shared_project(conn, parties.loser, parties.loser_id);
    // The comparison covers the paths too. The renames of phase 3 do not show up here, because the
    // rows hold the old paths until apply_version_plan runs.
    if (list_versions_with_pdf(conn, parties.loser) != parties.loser_versions ||
        list_versions_with_pdf(conn, parties.winner) != parties.winner_versions) {
        throw ServiceError(ServiceError::Conflict,
                           fmt::format("Paper {} or {} gained or lost versions (or a PDF was attached) while "
                                       "the merge was being prepared; retry.",
                                       parties.winner_id, parties.loser_id));
    }
}

// Phase 4b: notes, annotations, memberships and reading statuses follow the winner.
void move_attachments(Connection& conn, const MergeParties& parties, const std::vector<VersionPlan>& plan,
                      MergeOutcome& out) {
    const int64_t winner = parties.winner;
    const int64_t loser = parties.loser;
    // Notes pinned to a version both papers have follow it to the winner's row.
    auto& pair = conn.cached(
        "SELECT lp.PAPER_ID, wp.PAPER_ID FROM PAPER lp, PAPER wp WHERE lp.SOURCE_FK = ?1 AND wp.SOURCE_FK = "
        "?2 AND lp.VERSION = ?3 AND wp.VERSION = ?3");
    for (const auto& entry : plan) {
        // A transplanted row keeps its PAPER_ID, so notes pinned to it stay correct without an
        // update.
        if (entry.action == PlanAction::Transplant) continue;
        const auto rows = base::sql::first_row(pair.bind_all(loser, winner, entry.version), [](const base::sql::Row& r) {
            return std::pair<int64_t, int64_t>(r.get_i64(0), r.get_i64(1));
        });
        if (!rows) continue;
        // The first id is the loser's row and the second the winner's, in the order the query
        // selects them.
        conn.execute("UPDATE NOTE SET PAPER_ID_FK = ? WHERE PAPER_ID_FK = ?", rows->second, rows->first);
    }

    auto moved = [](int64_t n) { return static_cast<uint64_t>(n); };
    out.notes_moved = moved(conn.execute("UPDATE NOTE SET SOURCE_FK = ? WHERE SOURCE_FK = ?", winner, loser));
    out.annotations_moved = moved(conn.execute("UPDATE ANNOTATION SET SOURCE_FK = ? WHERE SOURCE_FK = ?", winner, loser));
    // Takes a status only where the winner is already in the project and has none of its own. With
    // the winner in projects 1 and 2 and a status just for 1, the loser's status for 2 moves and
    // the one for 1 is not touched here.
    const int64_t statuses_shared = conn.execute(
        "UPDATE PAPER_TO_READING SET SOURCE_FK = ?1 WHERE SOURCE_FK = ?2 AND PROJECT_FK IN (SELECT PROJECT_FK "
        "FROM PROJECT_TO_PAPER WHERE SOURCE_FK = ?1) AND PROJECT_FK NOT IN (SELECT PROJECT_FK FROM "
        "PAPER_TO_READING WHERE SOURCE_FK = ?1)",
        winner, loser);
    // Removes the loser from projects both are in, or the update below would list the winner
    // twice. With the winner in 1 and 2 and the loser in 2 and 3, the membership in 2 is collapsed
    // and the one in 3 is moved.
    out.memberships_collapsed = moved(conn.execute(
        "DELETE FROM PROJECT_TO_PAPER WHERE SOURCE_FK = ?2 AND PROJECT_FK IN (SELECT PROJECT_FK FROM "
        "PROJECT_TO_PAPER WHERE SOURCE_FK = ?1)",
        winner, loser));
    // Picks up the statuses still under the loser once the doubled memberships are gone; the count
    // reported is the sum of both updates.
    const int64_t statuses_rest = conn.execute("UPDATE PAPER_TO_READING SET SOURCE_FK = ?1 WHERE SOURCE_FK = ?2", winner, loser);
    out.reading_statuses_moved = moved(statuses_shared + statuses_rest);
    out.memberships_moved = moved(conn.execute(
        "UPDATE PROJECT_TO_PAPER SET SOURCE_FK = ?1, UPDATED_AT = datetime('now') WHERE SOURCE_FK = ?2", winner, loser));
}

// Phase 4c: the winner's tags with the loser's that it lacks (ASCII case aside) appended.
std::vector<std::string> merged_tags(Connection& conn, const MergeParties& parties, MergeOutcome& out) {
    // The winner's order and spelling win: ["ML","Bio"] and ["ml","Physics"] give
    // ["ML","Bio","Physics"], with only "Physics" in tags_added.
    std::vector<std::string> tags = latest_tags(conn, parties.winner);
    for (const auto& label : latest_tags(conn, parties.loser)) {
        const bool known =
            std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return base::ascii_iequals(t, label); });
        if (known) continue;
        // Adding to the list being searched also drops repeats among the loser's own labels.
        tags.push_back(label);
        out.tags_added.push_back(label);
    }
    return tags;
}

// Phase 4d: transplanted versions move to the winner's root; shared ones collapse onto the
// winner's rows, adopting the loser's PDF where the plan says so.
void apply_version_plan(Connection& conn, const MergeParties& parties, const std::vector<VersionPlan>& plan,
                        const MovedFiles& files, MergeOutcome& out) {
    const int64_t winner = parties.winner;
    // Resets path and flag together so that they agree. Both helpers find rows by the winner's
    // key, so a transplanted version must have changed owner before they are called.
    auto clear_pdf = [&](int64_t version) {
        conn.execute(
            "UPDATE PAPER_META SET PDF_PATH = NULL WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE "
            "SOURCE_FK = ?1 AND VERSION = ?2)",
            winner, version);
        conn.execute("UPDATE PAPER SET HAS_PDF = 0 WHERE SOURCE_FK = ?1 AND VERSION = ?2", winner, version);
    };
    // Sets the path alone. A transplanted row brings its own HAS_PDF along, while the Adopt branch
    // sets the flag itself.
    auto set_pdf = [&](int64_t version, const std::string& path) {
        conn.execute(
            "UPDATE PAPER_META SET PDF_PATH = ?1 WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK "
            "= ?2 AND VERSION = ?3)",
            path, winner, version);
    };
    for (const auto& entry : plan) {
        const std::string* path = files.path_of(entry.version);
        if (entry.action == PlanAction::Transplant) {
            // SOURCE_ID and SOURCE_FK change together, so the row never names one paper by id and
            // another by key.
            conn.execute(
                "UPDATE PAPER SET SOURCE_ID = ?1, SOURCE_FK = ?2, UPDATED_AT = datetime('now') WHERE SOURCE_FK "
                "= ?3 AND VERSION = ?4",
                parties.winner_id, winner, parties.loser, entry.version);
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
                    // Neither side has a usable file: the winner's was unusable when planned and
                    // the loser's was missing in phase 3. This removes whatever stale path the
                    // winner's row still held.
                    clear_pdf(entry.version);
                }
            }
            // Counts KeepWinner too, although that action writes nothing to the version's row
            // here.
            ++out.versions_collapsed;
        }
    }
}

// Phase 4e: the winner's tags, saved picks and search index are brought up to date and the
// loser's root goes.
void retire_loser(Connection& conn, const MergeParties& parties, const std::vector<std::string>& tags) {
    const int64_t winner = parties.winner;
    // Writes the merged list to all versions under the winner, which by now include the
    // transplanted ones.
    conn.execute("UPDATE PAPER_META SET TAGS = ?1 WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = ?2)",
                 json_string_list(tags), winner);
    // Read after the transplant so that relink_paper_tags receives the moved versions as well.
    auto& keys = conn.cached("SELECT PAPER_ID, VERSION FROM PAPER WHERE SOURCE_FK = ?");
    const VersionKeys versions = base::sql::all_rows(keys.bind_all(winner), [](const base::sql::Row& row) {
        return std::pair<int64_t, int64_t>(row.get_i64(0), row.get_i64(1));
    });
    relink_paper_tags(conn, versions, parties.winner_id, tags);

    conn.execute("DELETE FROM VERSION_CHECK WHERE SOURCE_FK = ?", winner);
    if (const auto saved = read_saved_ids_json(conn)) {
        // Without a rewritten list the stored text is left untouched, so unreadable saved picks do
        // not stop the merge.
        if (auto rewritten = rewrite_saved_ids(*saved, parties.loser_id, parties.winner_id)) {
            write_saved_ids_json(conn, *rewritten);
        }
    }
    conn.execute("INSERT INTO PAPER_REPAIRS (OLD_SOURCE_ID, NEW_SOURCE_ID, ACTOR) VALUES (?1, ?2, 'merge')",
                 parties.loser_id, parties.winner_id);
    // The subquery finds the rows through the loser's PAPER entries, so this comes before the root
    // is deleted. Only collapsed versions are left under the loser by then.
    conn.execute("DELETE FROM papers_fts WHERE rowid IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = ?)", parties.loser);
    conn.execute("DELETE FROM PAPER_ROOTS WHERE SOURCE_FK = ?", parties.loser);
    // Comes after the version and tag changes, so the index is built from the merged state.
    resync_paper_fts(conn, parties.winner_id);
    conn.execute("UPDATE PAPER_ROOTS SET UPDATED_AT = datetime('now') WHERE SOURCE_FK = ?", winner);
}

// Phase 4: one transaction, after checking that nothing moved while it was prepared.
void join_in_one_transaction(Connection& conn, const MergeParties& parties, const std::vector<VersionPlan>& plan,
                             const MovedFiles& files, MergeOutcome& out) {
    service_call([&] {
        base::sql::Transaction tx(conn);
        // SQLite then checks deferred foreign keys at commit instead of after each statement, so
        // rows may be inconsistent between the steps. The setting ends with the transaction, so it
        // has to be made inside it.
        conn.exec("PRAGMA defer_foreign_keys = ON");
        // Comes before the first write and inside the transaction, so the state it approves is the
        // one the following steps change.
        check_unchanged(conn, parties);
        move_attachments(conn, parties, plan, out);
        // Must come before apply_version_plan. Once a newer loser version is transplanted,
        // latest_tags would read it as the winner's latest and find the loser's own list
        // incomplete or empty.
        const auto tags = merged_tags(conn, parties, out);
        apply_version_plan(conn, parties, plan, files, out);
        retire_loser(conn, parties, tags);
        tx.commit();
    });
}

// Phase 5: the loser's copies of versions the winner kept are no longer needed.
void delete_redundant_loser_files(Connection& conn, const fs::path& pdf_dir, int64_t winner,
                                  const std::vector<VersionPlan>& plan, MergeOutcome& out) {
    for (const auto& entry : plan) {
        if (entry.action != PlanAction::KeepWinner || !entry.loser_pdf_path) continue;
        const std::string& loser_path = *entry.loser_pdf_path;
        // Asks the database again after the commit instead of relying on the path seen in phase 1.
        const auto winner_path = query_value<std::optional<std::string>>(
                                     conn,
                                     "SELECT m.PDF_PATH FROM PAPER p JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID "
                                     "WHERE p.SOURCE_FK = ?1 AND p.VERSION = ?2",
                                     winner, entry.version)
                                     .value_or(std::nullopt);
        if (!names_regular_file(loser_path)) {
            ++out.pdfs_missing;
            continue;
        }
        // Deletes only if the winner has another file that exists now. If both paths lead to one
        // file, removing the loser's could take the winner's only copy; if the winner's file has
        // since vanished, the loser's may be the last one.
        const bool deletable = winner_path && !same_file(*winner_path, loser_path) && names_regular_file(*winner_path);
        if (!deletable) continue;
        if (remove_managed_pdf(pdf_dir, loser_path)) {
            ++out.pdfs_deleted;
        } else {
            // remove_managed_pdf returned false, so the file is reported as kept rather than
            // deleted.
            ++out.pdfs_kept_external;
        }
    }
}

}  // namespace

MergeOutcome merge_papers(Connection& conn, const fs::path& pdf_dir, const PaperRef& winner_ref,
                          const PaperRef& loser_ref) {
    // Held until return, so the checks, renames, transaction and deletions of one merge do not
    // interleave with another holder of this lock.
    std::lock_guard lock(paper_merge_lock());
    const MergeParties parties = identify_parties(conn, winner_ref, loser_ref);
    const std::vector<VersionPlan> plan = plan_versions(parties);

    MergeOutcome out;
    out.winner_source_fk = parties.winner;
    out.winner_source_id = parties.winner_id;
    out.merged_source_id = parties.loser_id;

    // If a rename fails in here, the function has already undone its earlier ones before it
    // throws, so the call stays outside the try block.
    const MovedFiles files = move_loser_files(pdf_dir, parties.winner_id, plan, out);
    try {
        join_in_one_transaction(conn, parties, plan, files, out);
    } catch (const ServiceError& e) {
        // The rows and the file names have to go back together: without this undo, the old paths
        // in the database would point to names that no longer exist.
        throw with_undo_failures(e, undo_pdf_renames(pdf_dir, files.journal));
    }
    delete_redundant_loser_files(conn, pdf_dir, parties.winner, plan, out);
    return out;
}

}  // namespace norvex::core
