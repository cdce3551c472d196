/*
 * Hands row changes in a connection's main database to an observer, through SQLite's pre-update
 * hook. watch_row_changes() stores the observer in a memo of the connection and gives SQLite the
 * memo's address; on_preupdate() gets it back and wraps the hook's arguments in a RowChange. That
 * object holds no column values: its methods ask SQLite for them when called, which works just
 * while the hook is running.
 */
#include "base/sql/row_changes.hpp"

// The pre-update hook is declared only for builds that ask for it; Debian's SQLite has it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <cstring>

namespace norvex::base::sql {

namespace {

Value to_value(sqlite3_value* v) {
    if (v == nullptr) return nullptr;
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_value_int64(v));
        case SQLITE_FLOAT: return sqlite3_value_double(v);
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            // The text is fetched before its length, because fetching may convert the encoding and
            // so change the byte count.
            return std::string(p, static_cast<size_t>(sqlite3_value_bytes(v)));
        }
        case SQLITE_BLOB: {
            Blob b;
            const auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
            b.bytes.assign(p, p + sqlite3_value_bytes(v));
            return b;
        }
        default: return nullptr;
    }
}

// Kept with the connection, so the hook's context lives exactly as long as the handle it is
// set on; the memo goes before the handle closes and takes the hook with it.
struct RowWatch final : Connection::Memo {
    sqlite3* db = nullptr;
    std::function<void(const RowChange&)> observer;
    ~RowWatch() override {
        if (db != nullptr) sqlite3_preupdate_hook(db, nullptr, nullptr);
    }
};

void on_preupdate(void* ctx, sqlite3* db, int op, const char* schema, const char* table, sqlite3_int64 old_key,
                  sqlite3_int64 new_key) {
    // The hook also fires for temporary and attached databases.
    if (std::strcmp(schema, "main") != 0) return;
    auto* watch = static_cast<RowWatch*>(ctx);
    if (!watch->observer) return;
    const RowOp kind = op == SQLITE_INSERT ? RowOp::Insert : op == SQLITE_DELETE ? RowOp::Delete : RowOp::Update;
    watch->observer(RowChange(db, kind, table, old_key, new_key));
}

}  // namespace

Value RowChange::old_value(int index) const {
    // An inserted row has no old side, and SQLite must not be asked for one during an insert.
    if (op_ == RowOp::Insert) return nullptr;
    sqlite3_value* v = nullptr;
    if (sqlite3_preupdate_old(db_, index, &v) != SQLITE_OK) return nullptr;
    return to_value(v);
}

Value RowChange::new_value(int index) const {
    if (op_ == RowOp::Delete) return nullptr;
    sqlite3_value* v = nullptr;
    if (sqlite3_preupdate_new(db_, index, &v) != SQLITE_OK) return nullptr;
    return to_value(v);
}

bool RowChange::changes_column(int index) const {
    if (op_ != RowOp::Update) return true;
    sqlite3_value* a = nullptr;
    sqlite3_value* b = nullptr;
    if (sqlite3_preupdate_old(db_, index, &a) != SQLITE_OK || sqlite3_preupdate_new(db_, index, &b) != SQLITE_OK) {
        // A column that cannot be read counts as changed, so a caller may do needless work but is
        // not told that nothing happened.
        return true;
    }
    const int type = sqlite3_value_type(a);
    // Integer 7 and text '7' differ here, before any content is compared.
    if (type != sqlite3_value_type(b)) return true;
    switch (type) {
        case SQLITE_NULL: return false;
        case SQLITE_INTEGER: return sqlite3_value_int64(a) != sqlite3_value_int64(b);
        case SQLITE_FLOAT: {
            const double x = sqlite3_value_double(a);
            const double y = sqlite3_value_double(b);
            // Compared bit by bit: 0.0 and -0.0 count as different, though == calls them equal.
            return std::memcmp(&x, &y, sizeof x) != 0;
        }
        default: {
            const void* pa = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(a)) : sqlite3_value_blob(a);
            const int na = sqlite3_value_bytes(a);
            const void* pb = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(b)) : sqlite3_value_blob(b);
            const int nb = sqlite3_value_bytes(b);
            // Lengths decide first, 'one' against 'ones' being 3 against 4 bytes; na > 0 keeps
            // memcmp away from the null pointer of an empty blob.
            return na != nb || (na > 0 && std::memcmp(pa, pb, static_cast<size_t>(na)) != 0);
        }
    }
}

int RowChange::column_count() const { return sqlite3_preupdate_count(db_); }

void watch_row_changes(Connection& conn, std::function<void(const RowChange&)> observer) {
    auto& watch = conn.memo<RowWatch>();
    watch.db = conn.handle();
    watch.observer = std::move(observer);
    if (watch.observer) {
        // SQLite keeps this raw pointer, so the memo must stay at its address while the hook is
        // set.
        sqlite3_preupdate_hook(conn.handle(), &on_preupdate, &watch);
    } else {
        sqlite3_preupdate_hook(conn.handle(), nullptr, nullptr);
    }
}

}  // namespace norvex::base::sql
