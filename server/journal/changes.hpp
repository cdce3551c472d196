#pragma once

// What changed in the library since a journal document was last brought up to date, learnt
// from the rows the library's connection changes rather than by reading the library again.

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sql/sql.hpp"

namespace norvex::server {

// Keys of the rows a history document may have to read again. Papers come as their root's
// SOURCE_FK, or as a PAPER_ID or AUTHOR_FK that leads to one; notes and annotations as their
// own keys when they belong (before or after the change) to no project; projects as their key,
// or a TAG_FK that leads to them.
struct LibraryChanges {
    // Nothing is known: the connection is new to this reader, another connection committed,
    // the schema moved or too much changed to be worth listing. Every document is read whole.
    bool everything = false;
    std::set<int64_t> source_fks;
    std::set<int64_t> paper_ids;
    std::set<int64_t> author_fks;
    std::set<int64_t> notes;
    std::set<int64_t> annotations;
    std::set<int64_t> projects;
    std::set<int64_t> tag_fks;

    static LibraryChanges all() {
        LibraryChanges c;
        c.everything = true;
        return c;
    }
    bool empty() const {
        return !everything && source_fks.empty() && paper_ids.empty() && author_fks.empty() && notes.empty() &&
               annotations.empty() && projects.empty() && tag_fks.empty();
    }
    void add(const LibraryChanges& o) {
        everything = everything || o.everything;
        source_fks.insert(o.source_fks.begin(), o.source_fks.end());
        paper_ids.insert(o.paper_ids.begin(), o.paper_ids.end());
        author_fks.insert(o.author_fks.begin(), o.author_fks.end());
        notes.insert(o.notes.begin(), o.notes.end());
        annotations.insert(o.annotations.begin(), o.annotations.end());
        projects.insert(o.projects.begin(), o.projects.end());
        tag_fks.insert(o.tag_fks.begin(), o.tag_fks.end());
    }
    size_t size() const {
        return source_fks.size() + paper_ids.size() + author_fks.size() + notes.size() + annotations.size() +
               projects.size() + tag_fks.size();
    }
};

// One reader's changes, gathered between two takes. A reader keeps its own, so two journals on
// one library (a tool beside the application's, a test beside the task) never take each
// other's.
class ChangeSubscription {
public:
    ChangeSubscription();
    ~ChangeSubscription();
    ChangeSubscription(const ChangeSubscription&) = delete;
    ChangeSubscription& operator=(const ChangeSubscription&) = delete;

    // What changed since the last take on `conn`, and starts gathering anew. Runs under the
    // library lock, as every write through `conn` does. The first take on a connection, and any
    // take after another connection wrote the file, answers `everything`.
    LibraryChanges take(base::sql::Connection& conn);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The (table, column) pairs whose changes alone are not listed, since no history document
// holds them.
std::vector<std::pair<std::string_view, std::string_view>> columns_no_document_holds();

// More keys than this in one reader's changes and they are dropped for `everything`: reading
// the library whole is then cheaper than reading it key by key.
inline constexpr size_t kMaxListedChanges = 20'000;

}  // namespace norvex::server
