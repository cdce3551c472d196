#pragma once

// Test support for the store's tests (and for anything else that wants a real, migrated
// library): a fresh papers.db per test, copied from one migrated per test program, plus small
// readers and a counter of the statements a connection runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sql/sql.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"

namespace norvex::core::testing {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace();
        std::filesystem::copy_file(template_file(), db_file());
        conn_.emplace(open_db(db_file()));
    }
    void TearDown() override {
        conn_.reset();
        dir_.reset();
    }

    // Migrated once per test program; removed when the program exits.
    static std::filesystem::path template_file() {
        static const norvex::testing::TempDir dir;
        static const std::filesystem::path file = [] {
            auto f = dir / "papers.db";
            auto conn = open_db(f);
            run_migrations(conn);
            return f;
        }();
        return file;
    }
    std::filesystem::path db_file() const { return *dir_ / "papers.db"; }
    const std::filesystem::path& dir() const { return dir_->path(); }
    base::sql::Connection& c() { return *conn_; }

    // The first column of the first row, as integer or text.
    template <typename... Args>
    int64_t count(const std::string& sql, const Args&... args) {
        auto st = c().prepare(sql);
        st.bind_all(args...);
        EXPECT_TRUE(st.step()) << sql;
        return st.row().get_i64(0);
    }
    template <typename... Args>
    std::optional<std::string> text(const std::string& sql, const Args&... args) {
        auto st = c().prepare(sql);
        st.bind_all(args...);
        if (!st.step()) return std::nullopt;
        return st.row().get_opt_text(0);
    }
    template <typename... Args>
    std::vector<std::string> texts(const std::string& sql, const Args&... args) {
        auto st = c().prepare(sql);
        st.bind_all(args...);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.row().get_opt_text(0).value_or("<null>"));
        return out;
    }

    static SourcePaper paper(std::string source_id, int64_t version = 1, std::string title = "A title") {
        SourcePaper p;
        p.source_id = std::move(source_id);
        p.version = version;
        p.title = std::move(title);
        p.published = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15};
        p.summary = "summary";
        p.authors = {"Ada Lovelace"};
        p.source = "arxiv";
        return p;
    }

private:
    std::optional<norvex::testing::TempDir> dir_;
    std::optional<base::sql::Connection> conn_;
};

// Records the SQL text of every statement the connection starts while it lives.
class StatementLog {
public:
    explicit StatementLog(base::sql::Connection& conn) : db_(conn.handle()) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_trace, this);
    }
    ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    // The number of "?" of each logged statement containing `needle`, in order.
    std::vector<size_t> placeholders_of(const std::string& needle) const {
        std::vector<size_t> out;
        for (const auto& s : statements_) {
            if (s.find(needle) == std::string::npos) continue;
            size_t n = 0;
            for (char ch : s) n += ch == '?';
            out.push_back(n);
        }
        return out;
    }
    const std::vector<std::string>& statements() const { return statements_; }

private:
    static int on_trace(unsigned, void* self, void* stmt, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        static_cast<StatementLog*>(self)->statements_.emplace_back(sql != nullptr ? sql : "");
        return 0;
    }
    sqlite3* db_;
    std::vector<std::string> statements_;
};

}  // namespace norvex::core::testing
