#pragma once

// Generated libraries of any size, written through the store's own writers: the benchmarks'
// fixtures and the libraries `norvex-dev fill-library` makes for browser tests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace norvex::tools {

// The shape of a generated library. Generation is deterministic for a given shape.
struct LibraryShape {
    size_t papers = 100'000;
    double second_version_share = 0.3;  // ~1.3 versions per paper
    size_t authors_per_paper = 5;
    size_t tags_per_paper = 3;
    double full_text_share = 0.1;
    size_t full_text_bytes = 50 * 1024;
    size_t notes = 20'000;
    size_t projects = 50;
    size_t papers_per_project = 200;
    double trashed_share = 0.01;
    uint64_t seed = 20240101;

    std::string stamp() const;
};

// A word in every full text and in many notes, and one in three full texts and one note only.
inline constexpr const char* kCommonTerm = "network";
inline constexpr const char* kRareTerm = "zyxquorbant";

// A migrated papers.db at `db` holding a library of that shape, made through the store's own
// writers. An existing file made from the same shape is reused (its stamp is kept beside it).
void ensure_library_fixture(const std::filesystem::path& db, const LibraryShape& shape);

}  // namespace norvex::tools
