#pragma once

// Route tests run requests through the whole table against a fresh, migrated library in a
// temporary data directory, the way the `api` command does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "base/time.hpp"
#include "core/service/app_db.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server::testing {

inline base::Date day(int y, unsigned m, unsigned d) {
    return base::Date{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto file = tmp_.path() / "papers.db";
        auto conn = core::open_db(file);
        core::run_migrations(conn);
        state_ = AppState{tmp_.path() / "pdfs", tmp_.path() / "vaults",
                          std::make_shared<core::AppDb>(file, std::move(conn))};
    }

    const std::filesystem::path& dir() const { return tmp_.path(); }

    // The library's connection, for arranging rows and reading them back. Tests run on one
    // thread, so using it outside the handle's lock is safe.
    base::sql::Connection& db() {
        return core::with_app_db(*state_.db, [](base::sql::Connection& c) -> base::sql::Connection& { return c; });
    }

    RouteResult call(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
        return route_request(state_, ApiRequest{method, path, std::move(body)});
    }

    // The answer of a request that must succeed.
    Json ok(const std::string& path, const std::string& method = "GET", std::optional<Json> body = std::nullopt) {
        RouteResult r = call(method, path, std::move(body));
        EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().detail);
        return r.ok() ? r.value() : Json();
    }

    // "<status> <detail>" of a request that must fail ("ok" when it succeeded).
    std::string refused(const std::string& path, const std::string& method = "GET",
                        std::optional<Json> body = std::nullopt) {
        RouteResult r = call(method, path, std::move(body));
        if (r.ok()) return "ok";
        return std::to_string(r.error().status) + " " + r.error().detail;
    }

    // A stored paper with one author, as a metadata source would deliver it.
    void add(const std::string& source_id, const std::string& title, base::Date published, int64_t version = 1) {
        core::SourcePaper p;
        p.source_id = source_id;
        p.version = version;
        p.title = title;
        p.published = published;
        p.authors = {"Ada Lovelace"};
        p.source = "arxiv";
        core::insert_paper(db(), p);
    }

    norvex::testing::TempDir tmp_;
    AppState state_;
};

}  // namespace norvex::server::testing
