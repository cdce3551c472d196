#pragma once

// What a journal knows about its documents when it stops, kept beside them so that the next
// start can tell from the library's rows alone which documents need writing, instead of
// loading every document and reconciling it with the whole library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/journal/library_layout.hpp"

namespace norvex::server {

// A document file as the journal last read or wrote it: another writer (a restore, a purge, a
// user, a copy) leaves a different one, or none.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

struct DocumentState {
    std::string name;
    FileStamp stamp;
    // Bytes of its saved-document chunk (0: none at the start) and of the whole file.
    int64_t saved = 0;
    int64_t size = 0;
    // Project documents: the model they hold.
    std::optional<ElementDigest> model;
    bool operator==(const DocumentState&) const = default;
};

struct JournalState {
    std::vector<DocumentState> documents;
    // What the library document holds, element by element, when it is among `documents`.
    std::optional<LibraryLayout> library;
    bool operator==(const JournalState&) const = default;
};

// The file in the journal folder; its name is no history document's.
inline constexpr const char* kJournalStateFile = "journal.state";

// None when there is no state or it does not read whole: the journal then reads everything, as
// it always may.
std::optional<JournalState> read_journal_state(const std::filesystem::path& dir);
// Written through a temporary file and an atomic move. Throws std::system_error. An entry holds
// only while its file has the stamp it names, so a state left behind by a crash, or one that
// documents were written after, costs a whole read and nothing else.
void write_journal_state(const std::filesystem::path& dir, const JournalState& state);

}  // namespace norvex::server
