/*
 * Seals the PDFs of a project's papers as blobs of an encrypted share and notes each blob's
 * reference on its paper. rekey_share_blobs first decides paper by paper whether an old reference
 * can stay or a job is needed, then runs the jobs in bounded batches through seal_batch. It
 * changes only the project in memory, so the caller must republish it for members to see the
 * references. rekey_route uses it in forced mode, after the document itself was re-keyed.
 */
#include "server/share/e2ee_rekey.hpp"

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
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
}  // namespace

namespace {

// Sealing runs a batch of PDFs at once on the node, each waiting for the engine's store on disk
// at the same time as the others rather than one after another; a batch holds at most this many
// PDFs and, unless one PDF alone is larger, this many bytes of them in memory.
constexpr size_t kSealBatchCount = 8;
constexpr std::uintmax_t kSealBatchBytes = std::uintmax_t{64} << 20;

// One paper's sealing, with its index in the project's list. Both sources may be set, and then the
// file wins; the old reference stays as the fallback should sealing fail.
struct SealJob {
    size_t paper = 0;
    // A PDF of the library to seal, or, without one, the old blob to seal again.
    std::optional<fs::path> file;
    std::optional<std::string> old_ref;
    std::uintmax_t size = 0;
    std::vector<std::uint8_t> bytes;
};

// One batch sealed on the node under one deadline; a job without an outcome ran out of time.
std::vector<std::optional<StepOutcome<std::string>>> seal_batch(ShareState& st, const TransportHandle& t,
                                                               const std::string& id, std::vector<SealJob>& batch) {
    std::vector<std::function<asio::awaitable<std::string>()>> steps;
    for (auto& job : batch) {
        // std::function needs a callable that can be copied, so the copies share one buffer. The
        // step moves the bytes out of it and can therefore run only once.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(job.bytes));
        steps.push_back([t, id, old_ref = job.file ? std::nullopt : job.old_ref, bytes]() -> asio::awaitable<std::string> {
            if (old_ref) {
                auto plain = co_await p2p::transport::fetch_share_blob(*t, id, *old_ref, UINT64_MAX);
                co_return co_await p2p::transport::add_share_blob(*t, id, std::move(plain));
            }
            co_return co_await p2p::transport::add_share_blob(*t, id, std::move(*bytes));
        });
    }
    // The deadline is set anew for each batch, so a long list of PDFs does not have to fit into a
    // single timeout.
    return run_all_on_node_until<std::string>(st, st.clock.now() + kShareOpTimeout, "pdf blob timed out",
                                              std::move(steps));
}

}  // namespace

// Without force, references already in the shared document are kept and only papers lacking one
// are sealed; with force, each paper that has a PDF file or an old reference is sealed again. When
// no shared project is passed, the stored document is loaded, and a missing one means no old
// references. none_found ends up true only if no paper had a PDF file, a stored path or a failed
// lookup.
void rekey_share_blobs(ShareState& st, core::AppState& app, const TransportHandle& t, model::SharedProject& project,
                       bool force, const model::SharedProject* shared, bool* none_found) {
    const std::string id = project.share_id;
    if (none_found) *none_found = true;
    std::optional<model::SharedProject> old;
    if (shared == nullptr) {
        try {
            old = model::load_project_doc(st.share_dir / model::kE2eeDirName, model::ShareId::require(id));
            shared = &*old;
        } catch (const model::ShareError& e) {
            if (e.kind() != model::ShareError::NotFound) throw;
        }
    }
    const auto refs = shared != nullptr ? blob_refs(*shared) : std::map<std::pair<std::string, int64_t>, std::string>{};
    // What each paper needs, in list order; the sealing itself runs in batches below.
    std::vector<SealJob> jobs;
    for (size_t i = 0; i < project.papers.size(); ++i) {
        auto& paper = project.papers[i];
        // The version is part of the key, so a paper moved from version 1 to 2 finds no old
        // reference and does not take over the blob of version 1.
        const auto found = refs.find({paper.source_id, paper.version});
        const std::optional<std::string> old_ref =
            found == refs.end() ? std::nullopt : std::optional<std::string>(found->second);
        if (!force) {
            if (old_ref) {
                paper.pdf_blob = old_ref;
                continue;
            }
            // Drops a reference the document does not have, so the paper carries one only if the
            // sealing below succeeds.
            paper.pdf_blob.reset();
        }
        std::optional<std::string> stored;
        try {
            const auto path = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
                return core::pdf_path_for_version(c, paper.source_id, paper.version);
            });
            if (path) stored = *path;
        } catch (const std::exception& e) {
            base::logf("share {}: paper lookup for {}: {}", id, paper.source_id, e.what());
            // A failed lookup proves nothing about the PDF, so it must not be reported as none
            // found.
            if (none_found) *none_found = false;
        }
        const auto file = core::pdf_file_path(app.pdf_dir, paper.source_id, paper.version, stored);
        if (none_found && (file || (stored && !stored->empty()))) *none_found = false;
        // Without a file there is something to do only in forced mode, where the old blob can be
        // fetched and sealed again.
        if (!file && (!force || !old_ref)) continue;
        SealJob job;
        job.paper = i;
        job.file = file;
        job.old_ref = old_ref;
        if (file) {
            std::error_code ec;
            job.size = fs::file_size(*file, ec);
            // The size serves only to divide the batches; whether the file can be read is settled
            // when its batch is filled.
            if (ec) job.size = 0;
        }
        jobs.push_back(std::move(job));
    }
    size_t next = 0;
    while (next < jobs.size()) {
        std::vector<SealJob> batch;
        std::uintmax_t bytes = 0;
        // The first job is taken whatever its size, or a PDF above the limit would never be
        // sealed. With PDFs of 30, 30 and 10 MiB the first batch takes two, as the third would
        // bring it to 70 MiB against the limit of 64.
        while (next < jobs.size() && batch.size() < kSealBatchCount &&
               (batch.empty() || bytes + jobs[next].size <= kSealBatchBytes)) {
            auto& job = jobs[next];
            bytes += job.size;
            if (job.file) {
                try {
                    const std::string text = base::read_file(*job.file);
                    job.bytes.assign(text.begin(), text.end());
                } catch (const std::exception& e) {
                    base::logf("share {}: PDF read {}: {}", id, project.papers[job.paper].source_id, e.what());
                    // The job is dropped but the index still moves on, or the loop would try the
                    // same unreadable file forever.
                    ++next;
                    continue;
                }
            }
            batch.push_back(std::move(job));
            ++next;
        }
        // Reached when none of the files tried could be read; the index is past them, so the outer
        // loop still comes to an end.
        if (batch.empty()) continue;
        const auto outcomes = seal_batch(st, t, id, batch);
        for (size_t k = 0; k < batch.size(); ++k) {
            const SealJob& job = batch[k];
            auto& paper = project.papers[job.paper];
            // Outcomes are matched to jobs by position. An empty one means that the job ran out of
            // time, one without a value that it failed with an error.
            const auto& outcome = outcomes[k];
            if (outcome && outcome->value) {
                paper.pdf_blob = outcome->value;
                continue;
            }
            if (job.file) {
                base::logf("share {}: pdf blob for {}: {}", id, paper.source_id,
                           outcome ? *outcome->error : std::string("pdf blob timed out"));
            } else {
                base::logf("share {}: rekey blob for {}: {}; keeping old-epoch ticket", id, paper.source_id,
                           outcome ? *outcome->error : std::string("rekey blob read timed out"));
                // The paper keeps a reference to its earlier blob instead of losing its PDF from
                // the share.
                paper.pdf_blob = job.old_ref;
            }
        }
    }
}

Json rekey_route(core::AppState& app, ShareState& st, const std::string& id) {
    // Asked twice: first to turn down an unknown id without waiting for the lock, then again under
    // it, since the share may have been unpublished during the wait.
    const auto require_hosted = [&] {
        if (!core::validate_file_name(id) || !regular_file_exists(e2ee_hosted_doc(st.share_dir, id)))
            throw e2ee_not_found(id);
    };
    require_hosted();
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "re-key");
    require_hosted();
    // The document is re-keyed before its PDFs, so that the blobs sealed below are added to a
    // share that already has its new key.
    with_share_timeout<void>(
        st, "re-key", [t, id]() -> asio::awaitable<void> { co_await p2p::transport::rekey_share_document(*t, id); });
    model::SharedProject project;
    try {
        project = model::load_project_doc(st.share_dir / model::kE2eeDirName, model::ShareId::require(id));
    } catch (const model::ShareError& e) {
        throw share_error_status(e);
    }
    // A share whose papers carry no blobs has nothing to seal again and goes straight to the
    // republish.
    if (std::any_of(project.papers.begin(), project.papers.end(),
                    [](const auto& p) { return p.pdf_blob.has_value(); })) {
        try {
            rekey_share_blobs(st, app, t, project, true);
        } catch (const model::ShareError& e) {
            throw share_error_status(e);
        }
    }
    // Counted now because the project is moved into the republish on the next line.
    const auto papers = project.papers.size();
    republish(st, t, std::move(project));
    const auto n = share_member_count(st.share_dir, id);
    fmt::print("share {}: re-keyed and republished papers={} members={}\n", id, papers, n);
    std::fflush(stdout);
    Json o = Json::object();
    o["rekeyed"] = true;
    o["members"] = n;
    return o;
}

}  // namespace norvex::server
