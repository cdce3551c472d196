#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace norvex::base::sql {

// A failure of the database layer. what() is the text shown to users: SQLite's own message
// for a failed statement ("UNIQUE constraint failed: TAG.TAG"), or one of our messages for a
// misuse ("Invalid column name: x"). `code` is SQLite's extended result code, 0 for ours.
class SqlError : public std::runtime_error {
public:
    explicit SqlError(std::string message, int code = 0) : std::runtime_error(std::move(message)), code_(code) {}
    int code() const { return code_; }
    int primary_code() const { return code_ & 0xff; }
    // Another connection holds the lock this statement needed (after the busy timeout).
    bool is_busy() const;

private:
    int code_;
};

enum class ValueType { Integer, Real, Text, Blob, Null };
const char* value_type_name(ValueType t);

struct Blob {
    std::vector<uint8_t> bytes;
};
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

class Statement;

// The current row of a stepping statement. Reads check the storage class: a value of another
// class fails with "Invalid column type {class} at index: {i}, name: {name}".
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Row(sqlite3_stmt* stmt, const Statement* owner) : stmt_(stmt), owner_(owner) {}

    int column_count() const;
    std::string column_name(int index) const;
    // Position of the first column whose name equals `label` ignoring ASCII case.
    int index_of(std::string_view label) const;
    // The same, trying `hint` first. Mappings of rows whose column order is usually known (a
    // fixed column list) then cost one comparison per field instead of a scan of the names.
    int index_of(std::string_view label, int hint) const;
    // The position of every label, written to `out` (of the same length), each found as
    // index_of(labels[i], i) would. A mapping that reads many rows of one statement passes the
    // same label array each time: its positions are then resolved once per statement run.
    void positions_of(std::span<const std::string_view> labels, std::span<int> out) const;
    ValueType type(int index) const;

    int64_t get_i64(int index) const;
    std::optional<int64_t> get_opt_i64(int index) const;
    double get_f64(int index) const;
    std::string get_text(int index) const;
    std::optional<std::string> get_opt_text(int index) const;
    // The same texts, checked the same way, as the bytes in the row: valid until the statement
    // steps or resets, for readers that copy them elsewhere anyway.
    std::string_view get_text_view(int index) const;
    std::optional<std::string_view> get_opt_text_view(int index) const;
    std::vector<uint8_t> get_blob(int index) const;
    Value get_value(int index) const;
    // The bytes of a text or blob value as they lie in the row, unchecked and uncopied, valid
    // until the statement steps or resets; for walks that only compare neighbouring values.
    std::string_view bytes_view(int index) const;

    int64_t get_i64(std::string_view label) const { return get_i64(index_of(label)); }
    std::optional<int64_t> get_opt_i64(std::string_view label) const { return get_opt_i64(index_of(label)); }
    std::string get_text(std::string_view label) const { return get_text(index_of(label)); }
    std::optional<std::string> get_opt_text(std::string_view label) const {
        return get_opt_text(index_of(label));
    }

    // Use these instead of literals, which would pick the position overloads.
    int64_t get_i64(const char* label) const { return get_i64(std::string_view(label)); }
    std::optional<int64_t> get_opt_i64(const char* label) const { return get_opt_i64(std::string_view(label)); }
    std::string get_text(const char* label) const { return get_text(std::string_view(label)); }
    std::optional<std::string> get_opt_text(const char* label) const { return get_opt_text(std::string_view(label)); }

    // The typed read of one column by the value type: int64_t, double, std::string, their
    // std::optional forms (NULL as none), or Value.
    template <typename T>
    T get(int index) const {
        if constexpr (std::is_same_v<T, int64_t>) return get_i64(index);
        else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return get_opt_i64(index);
        else if constexpr (std::is_same_v<T, double>) return get_f64(index);
        else if constexpr (std::is_same_v<T, std::string>) return get_text(index);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return get_opt_text(index);
        else if constexpr (std::is_same_v<T, Value>) return get_value(index);
        else static_assert(sizeof(T) == 0, "no column read for this type");
    }

    // The error of a read whose value is of the wrong kind, for mappings that refuse a value
    // after looking at it (an unknown keyword in a text column).
    [[noreturn]] void invalid_column_type(int index) const;

private:
    void check_index(int index) const;
    sqlite3_stmt* stmt_;
    const Statement* owner_ = nullptr;
    mutable int count_ = -1;
};

// A prepared statement. Binding checks that the number of values equals the statement's
// parameter count; stepping reports SQLite errors as SqlError.
class Statement {
public:
    // `utf8_db`: the database stores text as UTF-8, so text values can be read as they lie in
    // the record, without the copy SQLite makes to terminate them.
    Statement(sqlite3* db, std::string_view sql, bool utf8_db = false);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    int parameter_count() const;
    void bind(int index, std::nullptr_t);
    void bind(int index, int64_t v);
    void bind(int index, int v) { bind(index, static_cast<int64_t>(v)); }
    void bind(int index, bool v) { bind(index, static_cast<int64_t>(v ? 1 : 0)); }
    void bind(int index, double v);
    void bind(int index, std::string_view v);
    void bind(int index, const char* v) { bind(index, std::string_view(v)); }
    void bind(int index, const std::string& v) { bind(index, std::string_view(v)); }
    void bind(int index, const Blob& v);
    void bind(int index, const Value& v);
    template <typename T>
    void bind(int index, const std::optional<T>& v) {
        if (v) {
            bind(index, *v);
        } else {
            bind(index, nullptr);
        }
    }

    // Resets the statement and binds all values from ?1 on.
    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        reset();
        check_count(sizeof...(Args));
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }
    Statement& bind_values(const std::vector<Value>& values);

    // Advances to the next row; false when done.
    bool step();
    Row row() const { return Row(stmt_, this); }
    // Runs to completion; a statement that yields rows is a misuse here.
    void run();
    // Ends the current run (the read lock and the rows of a statement stepped part-way go with
    // it). Never fails: an error of the run was reported by the step that met it.
    void reset() noexcept;
    void clear_bindings();
    int column_count() const;
    std::string_view sql() const;

private:
    friend class Row;
    // Lower-cased column names and whether an earlier column has the same name, read once per
    // execution for the label lookups of Row.
    struct ColumnNames {
        std::vector<std::string> lower;
        std::vector<bool> repeated;
        // The positions last resolved by Row::positions_of, for the label array at `found_for`.
        mutable const void* found_for = nullptr;
        mutable std::vector<int> found;
    };
    const ColumnNames& column_names() const;

    void check_count(size_t n) const;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool utf8_db_ = false;
    mutable std::optional<ColumnNames> names_;
};

// Resets the statement when the scope ends, however it ends. A cached statement left in the
// middle of a run keeps its read transaction open and its rows pending; every read that may
// stop early or throw holds one of these instead of resetting by hand on each way out.
class StatementScope {
public:
    explicit StatementScope(Statement& statement) noexcept : st_(statement) {}
    ~StatementScope() { st_.reset(); }
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;

    Statement& operator*() const noexcept { return st_; }
    Statement* operator->() const noexcept { return &st_; }

private:
    Statement& st_;
};

// The row readers below take a bound statement, run it, and reset it however they end.
// `read(row)` turns one row into a value.

// The first row read by `read`, none when the statement yields none; later rows are not read.
template <typename Read>
auto first_row(Statement& st, Read&& read) -> std::optional<std::decay_t<std::invoke_result_t<Read&, const Row&>>> {
    StatementScope scope(st);
    if (!st.step()) return std::nullopt;
    return read(st.row());
}

// Every row, read by `read`, in order.
template <typename Read>
auto all_rows(Statement& st, Read&& read) -> std::vector<std::decay_t<std::invoke_result_t<Read&, const Row&>>> {
    StatementScope scope(st);
    std::vector<std::decay_t<std::invoke_result_t<Read&, const Row&>>> out;
    while (st.step()) out.push_back(read(st.row()));
    return out;
}

// Hands every row to `on_row`, in order.
template <typename OnRow>
void each_row(Statement& st, OnRow&& on_row) {
    StatementScope scope(st);
    while (st.step()) on_row(st.row());
}

// Open flags, as SQLite's SQLITE_OPEN_* values.
struct OpenFlags {
    bool read_only = false;
    bool create = true;
    bool uri = false;
    bool no_mutex = false;
};

// One database connection, used by one thread at a time. Statements prepared through
// `cached` are kept per connection, keyed by their SQL text.
class Connection {
public:
    static Connection open(const std::string& path, OpenFlags flags = {});
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;

    // Runs a batch of statements without parameters.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    // A statement from the cache, reset and with its bindings cleared.
    Statement& cached(std::string_view sql);

    // Prepares (cached), binds, runs to completion; returns the changed-row count.
    template <typename... Args>
    int64_t execute(std::string_view sql, const Args&... args) {
        auto& st = cached(sql);
        st.bind_all(args...);
        st.run();
        return changes();
    }

    // The statements of a typed read, cached: the row type's `from_row(row)` for each row, or
    // for the values the first column read as `get<T>`.
    template <typename T, typename... Args>
    std::optional<T> query_row(std::string_view sql, const Args&... args) {
        return first_row(cached(sql).bind_all(args...), [](const Row& r) { return T::from_row(r); });
    }
    template <typename T, typename... Args>
    std::vector<T> query_rows(std::string_view sql, const Args&... args) {
        return all_rows(cached(sql).bind_all(args...), [](const Row& r) { return T::from_row(r); });
    }
    template <typename T, typename... Args>
    std::optional<T> query_value(std::string_view sql, const Args&... args) {
        return first_row(cached(sql).bind_all(args...), [](const Row& r) { return r.get<T>(0); });
    }
    template <typename T, typename... Args>
    std::vector<T> query_values(std::string_view sql, const Args&... args) {
        return all_rows(cached(sql).bind_all(args...), [](const Row& r) { return r.get<T>(0); });
    }

    int64_t changes() const;
    int64_t last_insert_rowid() const;
    bool in_transaction() const;
    // Inside a transaction that has written to the main database (its changes not committed).
    bool writing() const;
    // A number that changes with every commit to the main database file, by this connection or
    // by any other, in this process or another; read inside a read transaction, it belongs to
    // what that transaction sees. None when the file cannot tell (an in-memory database).
    std::optional<uint32_t> data_version() const;
    // The main database's file name; empty for an in-memory database.
    std::string filename() const;
    sqlite3* handle() const { return db_; }
    void close();

    // What a higher layer learnt through this connection and keeps with it, one object of each
    // type, made on first use. It goes with the connection: closed or replaced by another (a
    // reopened file), the connection starts without any. Whether what it holds still holds is
    // for its keeper to tell (data_version() serves that).
    class Memo {
    public:
        virtual ~Memo() = default;
    };
    template <typename T>
    T& memo() {
        static_assert(std::is_base_of_v<Memo, T>);
        auto& slot = memos_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_unique<T>();
        return static_cast<T&>(*slot);
    }

private:
    explicit Connection(sqlite3* db);
    bool utf8_db();
    sqlite3* db_ = nullptr;
    // Read once: a database's text encoding is fixed when it is created, and attached
    // databases must share it.
    std::optional<bool> utf8_db_;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
    std::map<std::type_index, std::unique_ptr<Memo>> memos_;
};

// A transaction that rolls back unless committed, so any exception leaving its scope undoes it.
// Opened while the connection is already inside a transaction, it is a SAVEPOINT of that one
// (the mode does not apply): commit releases it into the outer transaction and rollback undoes
// only its own work, so a caller's transaction makes every operation inside all or nothing.
class Transaction {
public:
    enum class Mode { Deferred, Immediate, Exclusive };
    explicit Transaction(Connection& conn, Mode mode = Mode::Immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();
    void rollback();

private:
    Connection& conn_;
    bool open_ = true;
    // Set for a nested transaction: its SAVEPOINT name.
    std::string savepoint_;
};

}  // namespace norvex::base::sql
