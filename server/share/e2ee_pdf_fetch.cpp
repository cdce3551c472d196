#include "server/share/e2ee_pdf_fetch.hpp"

#include <cerrno>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "core/config/config.hpp"
#include "core/service/app_db.hpp"
#include "core/service/files.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/versions.hpp"
#include "p2p/transport/e2ee.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/share_files.hpp"
#include "server/wire/share_errors.hpp"
#include "share/model/doc_files.hpp"

namespace norvex::server {

namespace {
namespace model = share::model;
using base::Json;
using mintrel::Access;
// The temporary file a fetched PDF is written to. Its name is fixed, so a crash's leftover is
// cleared by the next fetch of the same PDF; a second fetch of it while the first runs takes a
// name of its own instead of clearing the first's file.
class PendingPdf {
public:
    explicit PendingPdf(fs::path base) {
        std::lock_guard lock(mutex());
        path_ = base;
        for (unsigned n = 1; !claimed().insert(path_).second; ++n) path_ = base.string() + "." + std::to_string(n);
        std::error_code ec;
        fs::remove(path_, ec);
    }
    ~PendingPdf() {
        std::error_code ec;
        if (!published_) fs::remove(path_, ec);
        std::lock_guard lock(mutex());
        claimed().erase(path_);
    }
    PendingPdf(const PendingPdf&) = delete;
    PendingPdf& operator=(const PendingPdf&) = delete;

    const fs::path& path() const { return path_; }

    // The file under its final name, with its final mode, the rename made durable.
    void publish(const fs::path& target, mode_t mode) const {
        if (::chmod(path_.c_str(), mode) != 0) base::throw_io_error(errno, "chmod", path_);
        if (::rename(path_.c_str(), target.c_str()) != 0) base::throw_io_error(errno, "rename to", target);
        published_ = true;
        base::fsync_dir(target.parent_path());
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<fs::path>& claimed() {
        static std::set<fs::path> s;
        return s;
    }
    fs::path path_;
    mutable bool published_ = false;
};

}  // namespace

Json fetch_shared_pdf(core::AppState& app, ShareState& st, const std::string& id, const std::optional<Json>& body) {
    const std::string source_id = body_text(body, "source_id");
    model::SharedProject project;
    try {
        project = model::load_received_e2ee_project(st.share_dir, id);
    } catch (const model::ShareError& e) {
        throw route_error_from_share_error(e);
    }
    const auto paper = std::find_if(project.papers.begin(), project.papers.end(),
                                    [&](const auto& p) { return p.source_id == source_id; });
    if (paper == project.papers.end()) throw RouteError(404, fmt::format("paper {} not in share", source_id));
    if (!paper->pdf_blob) throw RouteError(404, "no PDF shared for this paper");
    const int64_t version = paper->version;
    // The source id comes from a peer: it may only ever name one file inside the PDF folder.
    const std::string name = core::pdf_file_name(source_id, version);
    if (name.size() > 255 || !core::validate_file_name(name)) {
        throw RouteError(422, "the paper's source id cannot name a PDF file");
    }
    const fs::path file = app.pdf_dir / name;
    const bool known = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
        return core::pdf_path_for_version(c, source_id, version).has_value();
    });
    if (!known) throw RouteError(409, "import the share before downloading PDFs");
    const auto mark = [&] {
        core::with_app_db(*app.db, [&](base::sql::Connection& c) {
            core::mark_pdf_saved(c, core::PdfSaved{file.string(), source_id, version});
        });
    };
    const auto answer = [&] {
        Json o = Json::object();
        o["source_id"] = source_id;
        o["version"] = version;
        o["path"] = file.string();
        return o;
    };
    if (regular_file_exists(file)) {
        mark();
        return answer();
    }
    auto t = share_transport_or_err(st);
    const uint64_t limit = core::pdf_save_limit_bytes(core::load_settings());
    const uint64_t used = core::pdf_storage_total(app.pdf_dir);
    const uint64_t cap = used >= limit ? 0 : limit - used;
    // The PDF is written as it is decrypted, beside its final name, and renamed there only
    // once it passed every check; whatever fails takes the temporary file with it.
    try {
        base::create_dirs(app.pdf_dir, 0777);
    } catch (const std::exception& e) {
        throw RouteError(500, std::string("could not save shared PDF: ") + e.what());
    }
    const PendingPdf pending(app.pdf_dir / (name + "." + id + ".tmp"));
    const fs::path& tmp = pending.path();
    uint64_t size = 0;
    try {
        size = run_on_node<uint64_t>(st, kPdfFetchTimeout, "shared PDF fetch timed out",
                                     [t, id, ref = *paper->pdf_blob, cap, tmp]() -> asio::awaitable<uint64_t> {
                                         co_return co_await p2p::transport::fetch_share_blob_to_file(*t, id, ref, cap,
                                                                                                     tmp);
                                     });
    } catch (const model::ShareError& e) {
        throw route_error_from_share_error(e);
    }
    auto guard = lock_share(st, id, "shared PDF");
    if (regular_file_exists(file)) {
        try {
            mark();
        } catch (const std::exception& e) {
            throw RouteError(500, e.what());
        }
        return answer();
    }
    try {
        core::check_pdf_save_limit(app.pdf_dir, size, limit);
    } catch (const core::ServiceError& e) {
        throw RouteError::from_service_error(e);
    }
    try {
        pending.publish(file, 0644);
    } catch (const std::exception& e) {
        throw RouteError(500, std::string("could not save shared PDF: ") + e.what());
    }
    core::record_pdf_size(file, size);
    try {
        mark();
    } catch (const std::exception& e) {
        core::drop_cached_pdf_size(app.pdf_dir, name);
        throw RouteError(500, e.what());
    }
    return answer();
}

}  // namespace norvex::server
