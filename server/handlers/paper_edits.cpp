#include "server/handlers/paper_edits.hpp"

#include "base/sql/sql.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/trash.hpp"
#include "core/storage/queries/versions.hpp"
#include "core/storage/rows.hpp"
#include "server/handlers/frame.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

Json optional_date(const std::optional<base::Date>& d) {
    return d ? Json(base::format_date(*d)) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

[[noreturn]] void paper_not_found(int64_t source_fk) {
    throw ServiceError(ServiceError::PaperNotFound, std::to_string(source_fk));
}

struct DoiCandidate {
    int64_t source_fk = 0;
    std::string source_id;
    std::string title;
    std::optional<std::string> source;
    std::optional<base::Date> published;
    std::string doi;
};

std::vector<DoiCandidate> db_doi_candidates(Connection& conn, int64_t source_fk) {
    if (!core::source_id_for_fk(conn, source_fk)) paper_not_found(source_fk);
    return core::service_call([&] {
        auto& st = conn.cached(
            "SELECT b.source_fk, b.source_id, b.title, b.source, b.published, b.doi FROM latest_papers b, latest_papers "
            "a WHERE a.source_fk = ? AND b.source_fk != a.source_fk AND a.doi IS NOT NULL AND a.doi != '' AND b.doi = "
            "a.doi COLLATE NOCASE");
        st.bind_all(source_fk);
        std::vector<DoiCandidate> out;
        while (st.step()) {
            const auto row = st.row();
            DoiCandidate c;
            c.source_fk = row.get_i64(0);
            c.source_id = row.get_text(1);
            c.title = row.get_text(2);
            c.source = row.get_opt_text(3);
            if (auto p = row.get_opt_text(4)) c.published = core::parse_sql_date(*p);
            c.doi = row.get_text(5);
            out.push_back(std::move(c));
        }
        return out;
    });
}

}  // namespace

Json handle_delete_paper(AppState& state, const std::string& sid) {
    run_db(state, [&](Connection& conn) {
        const auto ref = core::PaperRef::source_id(sid);
        if (!core::get_paper(conn, ref)) throw ServiceError(ServiceError::PaperNotFound, sid);
        core::trash_paper_ref(conn, ref);
    });
    Json out = Json::object();
    out["deleted"] = sid;
    return out;
}

Json handle_remove_paper_from_projects(AppState& state, const std::string& sfk) {
    const int64_t source_fk = parse_int_segment(sfk);
    auto projects = run_db(state, [&](Connection& conn) { return core::remove_paper_from_all_projects(conn, source_fk); });
    Json out = Json::object();
    out["ok"] = true;
    out["removed_from_projects"] = std::move(projects);
    return out;
}

Json handle_check_saved_papers(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::PaperSavedBody::read(body);
    auto saved = run_db(state, [&](Connection& conn) { return core::saved_source_ids(conn, b.source_ids); });
    Json out = Json::object();
    out["saved_source_ids"] = std::move(saved);
    return out;
}

Json handle_list_paper_versions(AppState& state, const std::string& sfk) {
    const int64_t source_fk = parse_int_segment(sfk);
    auto versions = run_db(state, [&](Connection& conn) {
        auto v = core::list_paper_versions(conn, core::PaperRef::source_fk(source_fk));
        if (!v || v->versions.empty()) paper_not_found(source_fk);
        return std::move(*v);
    });
    Json entries = Json::array();
    for (const auto& v : versions.versions) {
        Json e = Json::object();
        e["version"] = v.version;
        e["published"] = optional_date(v.published);
        e["updated"] = optional_date(v.updated);
        e["has_pdf"] = v.has_pdf;
        entries.push_back(std::move(e));
    }
    Json out = Json::object();
    out["source_id"] = versions.source_id;
    out["latest_version"] = versions.versions.back().version;
    out["versions"] = std::move(entries);
    return out;
}

Json handle_list_doi_candidates(AppState& state, const std::string& sfk) {
    const int64_t source_fk = parse_int_segment(sfk);
    const auto candidates = run_db(state, [&](Connection& conn) { return db_doi_candidates(conn, source_fk); });
    Json list = Json::array();
    for (const auto& c : candidates) {
        Json j = Json::object();
        j["source_fk"] = c.source_fk;
        j["source_id"] = c.source_id;
        j["title"] = c.title;
        j["source"] = optional_text(c.source);
        j["published"] = optional_date(c.published);
        j["doi"] = c.doi;
        list.push_back(std::move(j));
    }
    Json out = Json::object();
    out["candidates"] = std::move(list);
    return out;
}

}  // namespace norvex::server
