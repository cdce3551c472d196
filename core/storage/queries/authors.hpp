#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

struct AuthorWithCount {
    AuthorRow author;
    int64_t paper_count = 0;
};

struct AuthorPaper {
    int64_t paper_id = 0;
    std::string source_id;
    int64_t source_fk = 0;
    int64_t version = 0;
    std::optional<std::string> title;
};

struct AuthorDetail {
    AuthorRow author;
    std::vector<AuthorPaper> papers;  // latest versions of active papers, by title, untitled last
};

struct AuthorKey {
    struct Id {
        int64_t author_fk = 0;
    };
    struct Orcid {
        std::optional<std::string> orcid;
    };
    std::variant<Id, Orcid> value;

    static AuthorKey id(int64_t author_fk) { return {Id{author_fk}}; }
    static AuthorKey orcid(std::optional<std::string> text) { return {Orcid{std::move(text)}}; }
};

// An author without ORCID and the DOI of one of its papers, for the backfill to look up.
struct OrcidCandidate {
    int64_t author_fk = 0;
    std::string full_name;
    std::string doi;

    bool operator==(const OrcidCandidate&) const = default;
};

// The ORCIDs of one paper version by author position; none where an author has none.
using OrcidPositions = std::vector<std::optional<std::string>>;

// Row readers of the author statements (the AuthorRow labels plus paper_count; and paper_id,
// source_id, source_fk, version, title).
std::vector<AuthorWithCount> collect_authors_with_counts(base::sql::Statement& st);
std::vector<AuthorPaper> collect_author_papers(base::sql::Statement& st);

std::optional<AuthorRow> get_author(base::sql::Connection& conn, int64_t author_fk);
std::optional<AuthorDetail> get_author_detail(base::sql::Connection& conn, int64_t author_fk);

// Authors with at least `min_papers` active papers, by last then first name.
std::vector<AuthorWithCount> list_authors(base::sql::Connection& conn, int64_t min_papers);

// By id, or by ORCID (the author whose full name sorts first when several share it).
std::optional<AuthorRow> find_author(base::sql::Connection& conn, const AuthorKey& key);

// Sets the given non-empty fields; an empty text leaves its column as it is. NotFound for a
// missing author, Validation when no field is given at all.
void update_author(base::sql::Connection& conn, int64_t author_fk, const std::optional<std::string>& full_name,
                   const std::optional<std::string>& first_name, const std::optional<std::string>& last_name,
                   const std::optional<std::string>& orcid);

// NotFound for a missing author; Conflict while any paper (trashed ones too) lists it.
void delete_author(base::sql::Connection& conn, const AuthorKey& key);

// PAPER_ID to the ORCID of each author position. Papers without authors are absent.
std::map<int64_t, OrcidPositions> author_orcids_for_papers(base::sql::Connection& conn,
                                                            const std::vector<int64_t>& paper_ids);

// Writes the ORCIDs the fetched works give for the candidates' names (ASCII case ignored) into
// authors that still have none, all in one transaction; returns the candidates that got one.
std::vector<OrcidCandidate> backfill_author_orcid(base::sql::Connection& conn,
                                                  const std::vector<OrcidCandidate>& candidates,
                                                  const std::map<std::string, std::vector<SourcePaper>>& works_by_doi);

// Validation "limit must be between 1 and 100" outside 1..=100.
void validate_orcid_backfill_limit(int64_t limit);

}  // namespace norvex::core
