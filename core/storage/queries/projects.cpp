/*
 * Creates and edits projects, their tags, paper links and share ids. Edits to a project's own
 * columns read the row, change it in memory and write the full set back through one UPDATE, which
 * also refreshes the update time. Tags and paper links live in link tables and are changed by
 * comparing wanted with current, or by adding and removing directly. A share id is looked up among
 * projects that are not deleted, and binding one frees it from deleted projects first.
 */
#include "core/storage/queries/projects.hpp"

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/project_records.hpp"
#include "core/storage/queries/row_query.hpp"
#include "core/storage/queries/tags.hpp"

namespace norvex::core {

using base::sql::Connection;

namespace {

std::string now_text() {
    return base::format_utc_timestamp(base::utc_now());
}

std::optional<std::string> archived_text(const std::optional<base::Timestamp>& t) {
    if (!t) return std::nullopt;
    return base::format_utc_timestamp(*t);
}

// Archived and deleted projects both get the current time; an active one gets none, which clears
// the column when written.
std::optional<base::Timestamp> archived_for(ProjectStatus status) {
    if (status == ProjectStatus::Active) return std::nullopt;
    return base::utc_now();
}

// Keeps the links that stay, so their reading statuses are not lost to a delete and re-insert.
void save_source_fks(Connection& conn, int64_t project_fk, const std::vector<int64_t>& wanted) {
    // The wanted list is compared with the stored links. With 10 and 12 linked and 12, 11, 11
    // wanted, 10 is unlinked, 11 is added once and 12 is not touched.
    const auto linked = conn.query_values<int64_t>("SELECT SOURCE_FK FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?1", project_fk);
    const std::set<int64_t> current(linked.begin(), linked.end());
    const std::set<int64_t> wanted_set(wanted.begin(), wanted.end());
    std::vector<int64_t> gone;
    for (int64_t fk : current) {
        if (!wanted_set.count(fk)) gone.push_back(fk);
    }
    if (!gone.empty()) unlink_papers_from_project(conn, project_fk, gone);
    std::vector<int64_t> added;
    std::set<int64_t> seen;
    // Walks the caller's vector rather than the sorted set, so new links are handed on in the
    // order given.
    for (int64_t fk : wanted) {
        if (!current.count(fk) && seen.insert(fk).second) added.push_back(fk);
    }
    add_paper_to_project(conn, project_fk, added);
}

}  // namespace

std::optional<ProjectRow> get_project_with_tags(Connection& conn, int64_t project_fk) {
    auto row = get_project_row(conn, project_fk, true);
    if (row) row->tags = project_tags(conn, project_fk);
    return row;
}

ProjectRow require_project(Connection& conn, int64_t project_fk) {
    auto row = get_project_with_tags(conn, project_fk);
    if (!row) throw ServiceError::project_not_found(project_fk);
    return std::move(*row);
}

// A missing project fails as not found inside require_project, before the trash check is reached.
void require_trashed_project(Connection& conn, int64_t project_fk) {
    const auto row = require_project(conn, project_fk);
    if (row.status != ProjectStatus::Deleted) {
        throw ServiceError(ServiceError::BadRequest, fmt::format("Project {} is not in trash.", project_fk));
    }
}

// Skips leading '#' signs, takes an optional sign, then reads hex digits of either case. "#00ff00"
// gives 65280 and "#-1" gives -1.
int32_t parse_color_hex(std::string_view text) {
    std::string_view digits = text;
    while (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
    // Builds the error without throwing it, and quotes the full input, including any '#' already
    // skipped.
    auto fail = [&](const char* reason) {
        return ServiceError(ServiceError::Internal, fmt::format("bad colour hex {}: {}", base::debug_quote(text), reason));
    };
    if (digits.empty()) throw fail("cannot parse integer from empty string");
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) throw fail("invalid digit found in string");
    }
    // Digits are taken left to right and the first problem is the one reported, as the
    // integer reader our stored colours were first written with did. A positive value may use
    // all 32 bits: answers write the stored value back as unsigned hex, so "#ffffffff" must be
    // accepted again and keep its bit pattern (it is stored as -1).
    const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 32) - 1;
    int64_t value = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) throw fail("invalid digit found in string");
        value = value * 16 + d;
        // Testing after each digit keeps the value within 32 bits before the next multiplication,
        // so a string of any length cannot overflow the int64_t. It also means "fffffffffz" is
        // reported as too large, since the 'z' is not reached.
        if (value > limit) throw fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    if (negative) value = -value;
    // The cast through uint32_t wraps modulo 2^32: 4294967295 becomes -1, and a value of -1 comes
    // back as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int64_t create_project(Connection& conn, const NewProject& project) {
    const std::string name(base::trim(project.name));
    if (name.empty()) throw ServiceError(ServiceError::Validation, "name cannot be blank");
    // Refused before the project exists, not after it was made without its tags.
    for (const auto& t : project.tags) {
        // The size is in bytes after trimming, not in characters.
        if (base::trim(t).size() > TAG_LABEL_MAX_BYTES) {
            throw ServiceError(ServiceError::Validation, "tag label exceeds maximum size");
        }
    }
    const int64_t project_fk = service_call([&] {
        // The project row and its paper links are committed together.
        base::sql::Transaction tx(conn);
        // One value is bound as ?5 for both CREATED_AT and UPDATED_AT, so a new project starts
        // with the two equal.
        const std::string now = now_text();
        conn.execute(
            "INSERT INTO PROJECT (NAME, DESCRIPTION, COLOR, STATUS, CREATED_AT, UPDATED_AT, ARCHIVED_AT) VALUES (?1, "
            "?2, ?3, ?4, ?5, ?5, ?6)",
            name, project.description, project.color, "active", now, nullptr);
        // Must be read before the links are saved, as an insert there would change the last row
        // id.
        const int64_t key = conn.last_insert_rowid();
        save_source_fks(conn, key, project.source_fks);
        tx.commit();
        return key;
    });
    // add_project_tag opens a transaction of its own, so it is called after the first one has been
    // committed.
    if (!project.tags.empty()) add_project_tag(conn, project_fk, project.tags);
    return project_fk;
}

// Overwrites all the listed columns, so a caller must pass the present value of whatever should
// stay; an empty color or archived_at writes NULL. Returns false when no project has this key.
bool write_project_fields(Connection& conn, int64_t project_fk, std::string_view name, std::string_view description,
                          std::optional<int32_t> color, ProjectStatus status,
                          std::optional<base::Timestamp> archived_at) {
    return service_call([&] {
        return conn.execute(
                   "UPDATE PROJECT SET NAME = ?1, DESCRIPTION = ?2, COLOR = ?3, STATUS = ?4, UPDATED_AT = ?5, "
                   "ARCHIVED_AT = ?6 WHERE PROJECT_FK = ?7",
                   name, description, color, project_status_word(status), now_text(), archived_text(archived_at),
                   project_fk) > 0;
    });
}

// Keeps the row's own archived_at, which suits edits that leave the status alone.
void rewrite_project_row(Connection& conn, const ProjectRow& row) {
    if (!row.project_fk) throw ServiceError(ServiceError::Internal, "Project has no id");
    write_project_fields(conn, *row.project_fk, row.name, row.description, row.color, row.status, row.archived_at);
}

void update_project(Connection& conn, const ProjectChanges& changes) {
    auto row = get_project_row(conn, changes.project_fk, false);
    if (!row) throw ServiceError::project_not_found(changes.project_fk);
    // A deleted project accepts a change only if it also restores the project to Active. An absent
    // status compares unequal to Active, so it is refused as well.
    if (row->status == ProjectStatus::Deleted && changes.status != ProjectStatus::Active) {
        throw ServiceError(ServiceError::ProjectDeleted, "cannot update a deleted project");
    }
    bool changed = false;
    if (changes.name) {
        std::string name(base::trim(*changes.name));
        // Checked before the tag step, so a blank name is refused while the stored tags are still
        // unchanged.
        if (name.empty()) throw ServiceError(ServiceError::Validation, "name cannot be blank");
        row->name = std::move(name);
        changed = true;
    }
    if (changes.description) {
        row->description = *changes.description;
        changed = true;
    }
    if (changes.color) {
        row->color = *changes.color;
        changed = true;
    }
    if (changes.tags) {
        if (!row->project_fk) throw ServiceError(ServiceError::Internal, "Project has no id after fetch");
        std::vector<std::string> wanted;
        std::unordered_set<std::string> wanted_keys;
        // Labels are compared in lower case and the first spelling wins: "Foo", " foo " and ""
        // leave just "Foo".
        for (const auto& label : *changes.tags) {
            std::string t(base::trim(label));
            if (t.empty() || !wanted_keys.insert(base::to_lower(t)).second) continue;
            wanted.push_back(std::move(t));
        }
        const auto current = project_tags(conn, *row->project_fk);
        std::unordered_set<std::string> current_keys;
        std::vector<std::string> remove;
        // A tag that differs only in case counts as present. With "Alpha" stored and "alpha"
        // wanted, it is neither removed nor added, and the stored spelling stays.
        for (const auto& label : current) {
            auto key = base::to_lower(label);
            if (!wanted_keys.count(key)) remove.push_back(label);
            current_keys.insert(std::move(key));
        }
        std::vector<std::string> add;
        for (const auto& label : wanted) {
            if (!current_keys.count(base::to_lower(label))) add.push_back(label);
        }
        if (!remove.empty()) remove_project_tag(conn, *row->project_fk, remove);
        if (!add.empty()) add_project_tag(conn, *row->project_fk, add);
        // Set even when no tag differed, so giving a tag list refreshes the project's update time.
        changed = true;
    }
    // An unchanged status must not go through archived_for, which would replace the original
    // archive time. With nothing changed at all, no write happens.
    if (!changes.status || *changes.status == row->status) {
        if (changed) rewrite_project_row(conn, *row);
        return;
    }
    // A new status takes a fresh archive time or clears it, so moving from archived to deleted
    // stamps the project again.
    write_project_fields(conn, changes.project_fk, row->name, row->description, row->color, *changes.status,
                         archived_for(*changes.status));
}

// Does nothing for a missing project. Unlike update_project it does not compare statuses, so
// setting the same non-active status again renews the archive time.
void set_project_status(Connection& conn, int64_t project_fk, ProjectStatus status) {
    const auto row = get_project_row(conn, project_fk, false);
    if (!row) return;
    write_project_fields(conn, project_fk, row->name, row->description, row->color, status, archived_for(status));
}

std::vector<std::string> add_project_tag(Connection& conn, int64_t project_fk, const std::vector<std::string>& labels) {
    if (labels.empty()) return project_tags(conn, project_fk);
    service_call([&] {
        base::sql::Transaction tx(conn);
        std::unordered_set<std::string> handled;
        for (const auto& label : labels) {
            const std::string t(base::trim(label));
            // Blank labels are skipped, and so are repeats that differ only in case or surrounding
            // spaces.
            if (t.empty() || !handled.insert(base::to_lower(t)).second) continue;
            const int64_t tag_fk = get_or_create_tag(conn, t);
            conn.execute("INSERT OR IGNORE INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) VALUES (?, ?)", project_fk, tag_fk);
        }
        tx.commit();
    });
    // Returns the project's full tag list after the commit, not just the labels added.
    return project_tags(conn, project_fk);
}

std::vector<std::string> remove_project_tag(Connection& conn, int64_t project_fk,
                                            const std::vector<std::string>& labels) {
    if (labels.empty()) return project_tags(conn, project_fk);
    service_call([&] {
        base::sql::Transaction tx(conn);
        for (const auto& label : labels) {
            // A label without a tag is passed over. For a known one the link is deleted while the
            // TAG row stays, as other projects may use it.
            if (const auto tag_fk = tag_fk_for_label(conn, label)) {
                conn.execute("DELETE FROM PROJECT_TO_TAG WHERE PROJECT_FK = ? AND TAG_FK = ?", project_fk, *tag_fk);
            }
        }
        tx.commit();
    });
    return project_tags(conn, project_fk);
}

std::vector<std::string> remove_papers_from_project(Connection& conn, int64_t project_fk,
                                                    const std::vector<std::string>& source_ids) {
    require_active_project(conn, project_fk);
    // Ids that resolve are unlinked even if others do not; the unresolved ones are returned for
    // the caller to judge.
    auto resolved = resolve_source_fks(conn, source_ids);
    if (!resolved.source_fks.empty()) unlink_papers_from_project(conn, project_fk, resolved.source_fks);
    return std::move(resolved.missing);
}

ProjectPaperChange change_project_paper(Connection& conn, int64_t project_fk, std::string_view source_id,
                                        ProjectPaperOperation operation) {
    // The operation takes a list and returns the ids it could not find, as
    // remove_papers_from_project does. With one id passed, a non-empty result means that paper is
    // missing.
    const auto missing = operation(conn, project_fk, {std::string(source_id)});
    if (!missing.empty()) throw ServiceError(ServiceError::PaperNotFound, std::string(source_id));
    // The count sits in a subquery over PROJECT, so a project with no active papers gives 0 while
    // a missing project gives no row.
    const auto count = query_value<int64_t>(
        conn,
        "SELECT (SELECT COUNT(*) FROM PROJECT_TO_PAPER p2p JOIN PAPER_ROOTS r ON r.SOURCE_FK = p2p.SOURCE_FK WHERE "
        "p2p.PROJECT_FK = PROJECT.PROJECT_FK AND r.STATUS = 'active') FROM PROJECT WHERE PROJECT_FK = ?1",
        project_fk);
    if (!count) throw ServiceError::project_not_found(project_fk);
    return {std::string(source_id), project_fk, *count, true};
}

std::optional<int64_t> project_for_share_id(Connection& conn, std::string_view share_id) {
    return query_value<int64_t>(conn, "SELECT PROJECT_FK FROM PROJECT WHERE SHARE_ID = ?1 AND STATUS != 'deleted'",
                                share_id);
}

std::optional<std::string> set_share_id_if_unset(Connection& conn, int64_t project_fk, std::string_view share_id) {
    return service_call([&]() -> std::optional<std::string> {
        // The IS NULL test keeps an existing share id from being overwritten. The read that
        // follows returns whichever id is now stored, the given one or an earlier one.
        conn.execute("UPDATE PROJECT SET SHARE_ID = ?1 WHERE PROJECT_FK = ?2 AND SHARE_ID IS NULL", share_id, project_fk);
        // The outer optional is empty when there is no such project and the inner one when the
        // column is NULL; both come back as nullopt.
        return conn.query_value<std::optional<std::string>>("SELECT SHARE_ID FROM PROJECT WHERE PROJECT_FK = ?1", project_fk)
            .value_or(std::nullopt);
    });
}

void bind_project_share_id(Connection& conn, int64_t project_fk, std::string_view share_id) {
    const bool claimed = service_call([&] {
        // Runs before the claim check so that deleted projects give up the id and it is free to
        // bind.
        conn.execute("UPDATE PROJECT SET SHARE_ID = NULL WHERE SHARE_ID = ?1 AND STATUS = 'deleted'", share_id);
        // The project itself is excluded, so binding an id it already holds is not a conflict.
        return conn
            .query_value<int64_t>("SELECT 1 FROM PROJECT WHERE SHARE_ID = ?1 AND PROJECT_FK != ?2 AND STATUS != 'deleted'",
                                  share_id, project_fk)
            .has_value();
    });
    if (claimed) {
        throw ServiceError(ServiceError::ProjectImport,
                           fmt::format("share id {} already claimed by another live project", share_id));
    }
    if (!set_share_id_if_unset(conn, project_fk, share_id)) throw ServiceError::project_not_found(project_fk);
}

// Returns whether a project held the id. Deleted projects are left as they are, so an id held by
// one of them alone gives false.
bool clear_share_id(Connection& conn, std::string_view share_id) {
    return service_call([&] {
        return conn.execute("UPDATE PROJECT SET SHARE_ID = NULL WHERE SHARE_ID = ?1 AND STATUS != 'deleted'", share_id) > 0;
    });
}

}  // namespace norvex::core
