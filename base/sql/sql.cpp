#include "base/sql/sql.hpp"

#include <atomic>

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace norvex::base::sql {

namespace {

[[noreturn]] void throw_db(sqlite3* db, int rc) {
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    throw SqlError(msg != nullptr ? msg : sqlite3_errstr(rc), code);
}

// Preparing reads the schema, and connecting a full-text table reads its own tables too. When
// another process changes the schema meanwhile (a migration run rewrites the views), SQLite
// tries once more and then gives up with SQLITE_SCHEMA ("vtable constructor failed: ..."),
// although nothing is wrong. Preparing changes nothing, so it is simply tried again, a bounded
// number of times. Locks are waited for by the busy handler, not here.
constexpr int kSchemaAttempts = 10;

int prepare_retrying(sqlite3* db, const char* sql, int size, sqlite3_stmt** stmt, const char** tail) {
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < kSchemaAttempts; ++attempt) {
        rc = sqlite3_prepare_v2(db, sql, size, stmt, tail);
        if ((rc & 0xff) != SQLITE_SCHEMA) break;
    }
    return rc;
}

// The same at a statement's first step, where SQLite prepares it again after a schema change
// and stops at the first failure of that. A statement that fails so has not run (the schema is
// checked before any row is read or written); one that already returned rows is not restarted.
int step_retrying(sqlite3_stmt* stmt) {
    const bool fresh = sqlite3_stmt_busy(stmt) == 0;
    int rc = sqlite3_step(stmt);
    for (int attempt = 1; fresh && (rc & 0xff) == SQLITE_SCHEMA && attempt < kSchemaAttempts; ++attempt) {
        sqlite3_reset(stmt);
        rc = sqlite3_step(stmt);
    }
    return rc;
}

}  // namespace

bool SqlError::is_busy() const {
    return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

const char* value_type_name(ValueType t) {
    switch (t) {
        case ValueType::Integer: return "Integer";
        case ValueType::Real: return "Real";
        case ValueType::Text: return "Text";
        case ValueType::Blob: return "Blob";
        case ValueType::Null: return "Null";
    }
    return "Null";
}

// Row ---------------------------------------------------------------------------------------

int Row::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string Row::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n != nullptr ? n : "";
}

int Row::index_of(std::string_view label, int hint) const {
    if (owner_ != nullptr) {
        const auto& names = owner_->column_names();
        if (hint >= 0 && static_cast<size_t>(hint) < names.lower.size() && !names.repeated[static_cast<size_t>(hint)]) {
            const auto& name = names.lower[static_cast<size_t>(hint)];
            // Labels are mostly written in lower case already, which an exact compare settles.
            if (name == label || ascii_iequals(name, label)) return hint;
        }
        for (size_t i = 0; i < names.lower.size(); ++i) {
            if (ascii_iequals(names.lower[i], label)) return static_cast<int>(i);
        }
        throw SqlError(fmt::format("Invalid column name: {}", label));
    }
    return index_of(label);
}

void Row::positions_of(std::span<const std::string_view> labels, std::span<int> out) const {
    if (out.size() != labels.size()) throw SqlError("positions_of: one position per label");
    const Statement::ColumnNames* names = owner_ != nullptr ? &owner_->column_names() : nullptr;
    if (names != nullptr && names->found_for == labels.data() && names->found.size() == labels.size()) {
        std::copy(names->found.begin(), names->found.end(), out.begin());
        return;
    }
    for (size_t i = 0; i < labels.size(); ++i) out[i] = index_of(labels[i], static_cast<int>(i));
    if (names != nullptr) {
        names->found.assign(out.begin(), out.end());
        names->found_for = labels.data();
    }
}

int Row::index_of(std::string_view label) const {
    if (owner_ != nullptr) return index_of(label, -1);
    int n = column_count();
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name != nullptr && ascii_iequals(name, label)) return i;
    }
    throw SqlError(fmt::format("Invalid column name: {}", label));
}

void Row::check_index(int index) const {
    // Every typed read checks its index; the count is fixed for the row, so it is asked once.
    if (count_ < 0) count_ = column_count();
    if (index < 0 || index >= count_) throw SqlError(fmt::format("Invalid column index: {}", index));
}

ValueType Row::type(int index) const {
    check_index(index);
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ValueType::Integer;
        case SQLITE_FLOAT: return ValueType::Real;
        case SQLITE_TEXT: return ValueType::Text;
        case SQLITE_BLOB: return ValueType::Blob;
        default: return ValueType::Null;
    }
}

void Row::invalid_column_type(int index) const {
    throw SqlError(fmt::format("Invalid column type {} at index: {}, name: {}", value_type_name(type(index)), index,
                               column_name(index)));
}

int64_t Row::get_i64(int index) const {
    if (type(index) != ValueType::Integer) invalid_column_type(index);
    return sqlite3_column_int64(stmt_, index);
}

std::optional<int64_t> Row::get_opt_i64(int index) const {
    auto t = type(index);
    if (t == ValueType::Null) return std::nullopt;
    if (t != ValueType::Integer) invalid_column_type(index);
    return sqlite3_column_int64(stmt_, index);
}

double Row::get_f64(int index) const {
    auto t = type(index);
    if (t == ValueType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
    if (t != ValueType::Real) invalid_column_type(index);
    return sqlite3_column_double(stmt_, index);
}

namespace {

// The text of a column already known to hold text. In a UTF-8 database the bytes are taken as
// they are: sqlite3_column_text would first copy each value to add a terminator.
std::string_view text_of(sqlite3_stmt* stmt, int index, const Row& row, bool utf8_db) {
    const auto* p = utf8_db ? static_cast<const char*>(sqlite3_column_blob(stmt, index))
                            : reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, index));
    const std::string_view view(p != nullptr ? p : "", p != nullptr ? n : 0);
    if (!is_valid_utf8(view)) {
        throw SqlError(fmt::format("Invalid UTF-8 in column {} at index: {}", row.column_name(index), index));
    }
    return view;
}

}  // namespace

std::string Row::get_text(int index) const { return std::string(get_text_view(index)); }

std::optional<std::string> Row::get_opt_text(int index) const {
    auto view = get_opt_text_view(index);
    if (!view) return std::nullopt;
    return std::string(*view);
}

std::string_view Row::get_text_view(int index) const {
    if (type(index) != ValueType::Text) invalid_column_type(index);
    return text_of(stmt_, index, *this, owner_ != nullptr && owner_->utf8_db_);
}

std::optional<std::string_view> Row::get_opt_text_view(int index) const {
    const auto t = type(index);
    if (t == ValueType::Null) return std::nullopt;
    if (t != ValueType::Text) invalid_column_type(index);
    return text_of(stmt_, index, *this, owner_ != nullptr && owner_->utf8_db_);
}

std::vector<uint8_t> Row::get_blob(int index) const {
    auto t = type(index);
    if (t != ValueType::Blob && t != ValueType::Text) invalid_column_type(index);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
    auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, index));
    return p != nullptr ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

std::string_view Row::bytes_view(int index) const {
    const auto t = type(index);
    if (t != ValueType::Blob && t != ValueType::Text) invalid_column_type(index);
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
    const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, index));
    return p != nullptr ? std::string_view(p, n) : std::string_view();
}

Value Row::get_value(int index) const {
    switch (type(index)) {
        case ValueType::Integer: return sqlite3_column_int64(stmt_, index);
        case ValueType::Real: return sqlite3_column_double(stmt_, index);
        case ValueType::Text: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
            return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
        }
        case ValueType::Blob: return Blob{get_blob(index)};
        case ValueType::Null: break;
    }
    return nullptr;
}

// Statement ---------------------------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql, bool utf8_db) : db_(db), stmt_(nullptr), utf8_db_(utf8_db) {
    const char* tail = nullptr;
    int rc = prepare_retrying(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) throw_db(db, rc);
    if (stmt_ == nullptr) throw SqlError("empty statement");
    // A second statement after the first would be silently ignored by SQLite.
    std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    if (!trim(rest).empty() && trim(rest) != ";") {
        sqlite3_finalize(stmt_);
        throw SqlError("Multiple statements provided");
    }
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), utf8_db_(other.utf8_db_), names_(std::move(other.names_)) {
    other.stmt_ = nullptr;
}

const Statement::ColumnNames& Statement::column_names() const {
    if (!names_) {
        ColumnNames names;
        const int n = sqlite3_column_count(stmt_);
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            names.lower.push_back(ascii_lower(name != nullptr ? name : ""));
            bool repeated = false;
            for (int j = 0; j < i && !repeated; ++j) repeated = names.lower[static_cast<size_t>(j)] == names.lower.back();
            names.repeated.push_back(repeated);
        }
        names_ = std::move(names);
    }
    return *names_;
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_);
}

void Statement::check_count(size_t n) const {
    auto needed = static_cast<size_t>(parameter_count());
    if (n != needed) {
        throw SqlError(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", n, needed));
    }
}

#define NORVEX_BIND(call)                                  \
    do {                                                   \
        int rc_ = (call);                                  \
        if (rc_ != SQLITE_OK) throw_db(db_, rc_);          \
    } while (0)

void Statement::bind(int index, std::nullptr_t) {
    NORVEX_BIND(sqlite3_bind_null(stmt_, index));
}
void Statement::bind(int index, int64_t v) {
    NORVEX_BIND(sqlite3_bind_int64(stmt_, index, v));
}
void Statement::bind(int index, double v) {
    NORVEX_BIND(sqlite3_bind_double(stmt_, index, v));
}
void Statement::bind(int index, std::string_view v) {
    NORVEX_BIND(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Statement::bind(int index, const Blob& v) {
    NORVEX_BIND(sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}
void Statement::bind(int index, const Value& v) {
    std::visit([&](const auto& x) { bind(index, x); }, v);
}

#undef NORVEX_BIND

Statement& Statement::bind_values(const std::vector<Value>& values) {
    reset();
    check_count(values.size());
    for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
    return *this;
}

bool Statement::step() {
    int rc = step_retrying(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // sqlite3_errmsg is reliable for step errors with prepare_v2.
    throw_db(db_, rc);
}

void Statement::run() {
    if (step()) {
        reset();
        throw SqlError("Execute returned results - did you mean to call query?");
    }
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    // A schema change re-prepares the statement at its next step, possibly with other columns.
    names_.reset();
}

void Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string_view Statement::sql() const {
    const char* s = sqlite3_sql(stmt_);
    return s != nullptr ? s : "";
}

// Connection --------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db) {}

Connection Connection::open(const std::string& path, OpenFlags flags) {
    int f = flags.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (flags.create && !flags.read_only) f |= SQLITE_OPEN_CREATE;
    if (flags.uri) f |= SQLITE_OPEN_URI;
    if (flags.no_mutex) f |= SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, f, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SqlError(msg, code);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::~Connection() {
    close();
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), utf8_db_(other.utf8_db_), cache_(std::move(other.cache_)), memos_(std::move(other.memos_)) {
    other.db_ = nullptr;
    other.utf8_db_.reset();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        utf8_db_ = other.utf8_db_;
        cache_ = std::move(other.cache_);
        memos_ = std::move(other.memos_);
        other.db_ = nullptr;
        other.utf8_db_.reset();
    }
    return *this;
}

void Connection::close() {
    memos_.clear();
    cache_.clear();  // statements first: close_v2 would otherwise defer the close
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    utf8_db_.reset();
}

bool Connection::utf8_db() {
    if (!utf8_db_) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA encoding", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const auto* enc = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            utf8_db_ = enc != nullptr && std::string_view(enc) == "UTF-8";
        }
        sqlite3_finalize(st);
        // Unreadable now (a busy file): terminated copies this time, and another look next time.
        if (!utf8_db_) return false;
    }
    return *utf8_db_;
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec's loop, with each statement prepared as prepare() does: a statement that ran
    // is never run again, one that could not be prepared yet is.
    const std::string text(sql);
    const char* pos = text.c_str();
    const char* const end = pos + text.size();
    while (pos < end) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        int rc = prepare_retrying(db_, pos, static_cast<int>(end - pos), &st, &tail);
        if (rc != SQLITE_OK) throw_db(db_, rc);
        pos = tail;
        if (st == nullptr) continue;  // white space or a comment
        rc = step_retrying(st);
        while (rc == SQLITE_ROW) rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) {
            SqlError error(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
            sqlite3_finalize(st);
            throw error;
        }
        sqlite3_finalize(st);
    }
}

Statement Connection::prepare(std::string_view sql) {
    return Statement(db_, sql, utf8_db());
}

Statement& Connection::cached(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        auto st = std::make_unique<Statement>(db_, sql, utf8_db());
        it = cache_.emplace(std::string(sql), std::move(st)).first;
    }
    Statement& st = *it->second;
    st.reset();
    st.clear_bindings();
    return st;
}

int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

bool Connection::writing() const {
    return sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE;
}

std::optional<uint32_t> Connection::data_version() const {
    unsigned int version = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
    return version;
}

std::string Connection::filename() const {
    const char* f = sqlite3_db_filename(db_, "main");
    return f != nullptr ? f : "";
}

// Transaction -------------------------------------------------------------------------------

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
    if (conn_.in_transaction()) {
        // Each nesting level gets its own name, so an inner rollback cannot reach an outer one.
        static std::atomic<uint64_t> counter{0};
        savepoint_ = "norvex_sp_" + std::to_string(++counter);
        conn_.exec("SAVEPOINT " + savepoint_);
        return;
    }
    // Prepared once per connection: passes over many shares begin and end a transaction each.
    switch (mode) {
        case Mode::Deferred: conn_.cached("BEGIN DEFERRED").run(); break;
        case Mode::Immediate: conn_.cached("BEGIN IMMEDIATE").run(); break;
        case Mode::Exclusive: conn_.cached("BEGIN EXCLUSIVE").run(); break;
    }
}

Transaction::~Transaction() {
    if (open_) {
        try {
            rollback();
        } catch (const std::exception& e) {
            // A destructor must not throw, and often runs while another error unwinds: that
            // error is the one to report. SQLite rolls the transaction back when the
            // connection closes; the failure is still worth a line.
            log_line(std::string("[norvex] rollback failed: ") + e.what());
        } catch (...) {
            // Nothing but SqlError and allocation failures can leave rollback(); the same holds.
            log_line("[norvex] rollback failed");
        }
    }
}

void Transaction::commit() {
    if (savepoint_.empty()) {
        conn_.cached("COMMIT").run();
    } else {
        conn_.exec("RELEASE " + savepoint_);
    }
    open_ = false;
}

void Transaction::rollback() {
    open_ = false;
    if (!conn_.in_transaction()) return;
    if (savepoint_.empty()) {
        conn_.cached("ROLLBACK").run();
    } else {
        // ROLLBACK TO keeps the savepoint open; the RELEASE that follows drops it.
        conn_.exec("ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_);
    }
}

}  // namespace norvex::base::sql
