#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

// A paper named by id text (as a user or a peer typed it, with an optional version), by one
// version's PAPER_ID, or by its root's SOURCE_FK.
struct PaperRef {
    struct SourceId {
        std::string id;
        std::optional<int64_t> version;
    };
    struct PaperId {
        int64_t paper_id = 0;
    };
    struct SourceFk {
        int64_t source_fk = 0;
    };
    std::variant<SourceId, PaperId, SourceFk> value;

    static PaperRef source_id(std::string id, std::optional<int64_t> version = std::nullopt) {
        return {SourceId{std::move(id), version}};
    }
    static PaperRef paper_id(int64_t id) { return {PaperId{id}}; }
    static PaperRef source_fk(int64_t fk) { return {SourceFk{fk}}; }
};

using RootKeyMap = std::map<std::string, int64_t, std::less<>>;

// The stored source_id of an identifier: the trimmed text itself when stored, else the first
// stored of "arxiv:", "doi:", "openalex:", "local:" + text for a text without a colon, else the
// trimmed text. Never fails.
std::string resolve_source_id(base::sql::Connection& conn, std::string_view id);

// Exact SOURCE_ID matches, looked up 900 at a time.
RootKeyMap lookup_roots_by_source_ids(base::sql::Connection& conn, const std::vector<std::string>& ids);

// The root (of any status) of a resolved identifier; PaperNotFound with the resolved text.
int64_t find_paper_by_source_id(base::sql::Connection& conn, std::string_view id);

// The source_id a reference names; a SourceId reference always gives its resolved text.
std::optional<std::string> resolve_paper_ref(base::sql::Connection& conn, const PaperRef& ref);

// One version of an active paper by PAPER_ID, without its full text.
std::optional<PaperRow> read_paper_row(base::sql::Connection& conn, int64_t paper_id);

struct ResolvedRoots {
    std::vector<int64_t> source_fks;   // of the identifiers found (trimmed, exact)
    std::vector<std::string> missing;  // the others, as supplied, first occurrence only
};
ResolvedRoots resolve_source_fks(base::sql::Connection& conn, const std::vector<std::string>& ids);

// SOURCE_FK to SOURCE_ID for the roots (of any status) that exist.
std::map<int64_t, std::string> source_ids_for_fks(base::sql::Connection& conn, const std::vector<int64_t>& source_fks);

// Stores every record in one immediate transaction (all or nothing) and returns their ids,
// each once, in order.
std::vector<std::string> save_papers_batch(base::sql::Connection& conn, const std::vector<SourcePaper>& papers);

// Adds the papers that exist to the project (checked with require_active_project) and returns
// the identifiers that were not found.
std::vector<std::string> add_papers_to_project(base::sql::Connection& conn, int64_t project_fk,
                                               const std::vector<std::string>& ids);
void link_papers_to_project(base::sql::Connection& conn, int64_t project_fk, const std::vector<std::string>& ids);
void unlink_papers_from_project(base::sql::Connection& conn, int64_t project_fk, const std::vector<int64_t>& source_fks);

// Memberships in the order they were made; papers in no project are absent.
std::map<int64_t, std::vector<int64_t>> project_fks_by_source_fks(base::sql::Connection& conn,
                                                                  const std::vector<int64_t>& source_fks);
std::vector<int64_t> project_fks_of_paper(base::sql::Connection& conn, int64_t source_fk);
// Removes the paper from every project (reading statuses go with the memberships) and returns
// the projects it left.
std::vector<int64_t> remove_paper_from_all_projects(base::sql::Connection& conn, int64_t source_fk);

}  // namespace norvex::core
