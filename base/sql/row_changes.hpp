#pragma once

// The rows a connection's own statements change, told to whoever keeps something derived from
// them, so that it can bring that up to date by reading those rows instead of whole tables.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/sql/sql.hpp"

namespace norvex::base::sql {

enum class RowOp { Insert, Update, Delete };

// One row of the main database about to change. Valid only during the call it is passed to.
class RowChange {
public:
    RowChange(sqlite3* db, RowOp op, std::string_view table, int64_t old_rowid, int64_t new_rowid)
        : db_(db), op_(op), table_(table), old_rowid_(old_rowid), new_rowid_(new_rowid) {}
    RowOp op() const { return op_; }
    std::string_view table() const { return table_; }
    int64_t old_rowid() const { return old_rowid_; }
    int64_t new_rowid() const { return new_rowid_; }
    // Column `index` (the table's declared order) of the row as it is (update, delete) and as it
    // will be (insert, update); NULL for the side the operation does not have.
    Value old_value(int index) const;
    Value new_value(int index) const;
    // Whether an update gives column `index` another value (storage class or content), told
    // without copying either: a long text that stays as it was costs nothing.
    bool changes_column(int index) const;
    int column_count() const;

private:
    sqlite3* db_;
    RowOp op_;
    std::string_view table_;
    int64_t old_rowid_;
    int64_t new_rowid_;
};

// Calls `observer` before every row that a statement on `conn` inserts, updates or deletes in
// the main database, those of triggers and foreign-key actions included (and deletes that
// SQLite would otherwise do wholesale, without visiting rows). A change rolled back later was
// still told. Other connections' changes are not seen: PRAGMA data_version tells of those.
// The observer runs inside the statement and must not use the connection. It stays with the
// connection until replaced or the connection closes; an empty one removes it.
void watch_row_changes(Connection& conn, std::function<void(const RowChange&)> observer);

}  // namespace norvex::base::sql
