/*
 * Takes a project from a share model to a registered engine document in three steps: the document
 * file, the membership entry, then the engine document with its registry record. The file work
 * runs on the node's pool, and the registry is touched under the engine lock. The steps are found
 * again by looking at what exists, so a repeated call picks up at the first one that is absent or
 * merges into the finished project.
 */
#include "p2p/engine/create.hpp"

#include "p2p/auth/create_project.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/engine/share_level.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_error.hpp"
#include "share/model/write.hpp"

namespace norvex::p2p {

namespace model = share::model;

asio::awaitable<void> create_engine_doc(EngineNode& node, std::string project_id, automerge::Document doc) {
    auto held = co_await lock_engine(node);
    // The registry is looked up again here, under the lock, since another creation may have
    // registered the project during the wait for it. The false result then skips the registry
    // write.
    auto create = [project_id, doc = std::move(doc)](EngineCore& core) mutable {
        if (auto it = core.registry.find(project_id); it != core.registry.end()) {
            merge_or_crdt_error(it->second.doc, doc);
            return false;
        }
        auto created = run_story_as<sorvane::DocCreated>(core, sorvane::create_doc(), std::nullopt, "create_doc");
        // Built only once the story has succeeded: a throw from it leaves the registry with no
        // entry for the project.
        ProjectRecord record;
        record.doc = std::move(doc);
        record.engine_doc = created.doc;
        core.registry.emplace(project_id, std::move(record));
        return true;
    };
    KvTicket created;
    const bool registered = co_await with_core(node, held, std::move(create), &created);
    if (!registered) co_return;
    co_await persist_registry(node, std::move(held));
    // The registry names the engine document from here on: kv.bin is to hold it too.
    co_await wait_durable(created);
}

namespace {

asio::awaitable<void> create_membership_and_engine_doc(EngineNode& node, std::string id, automerge::Document doc) {
    co_await create_project(node.membership, id);
    co_await create_engine_doc(node, id, std::move(doc));
}

}  // namespace

asio::awaitable<void> create_e2ee_doc(EngineNode& node, std::filesystem::path share_dir, model::SharedProject project) {
    const auto id = model::ShareId::require(project.share_id);
    const auto dir = share_dir / model::kE2eeDirName;
    // The document passed on is the one read back after the commit, so the registry holds the
    // file's own history.
    auto write = [dir, id, project = std::move(project)] {
        model::commit_project_doc(dir, project);
        return model::read_project_doc(dir, id);
    };
    auto doc = co_await at_share_level(run_blocking(*node.pool, std::move(write)));

    if (!node.membership->find_project(id.str())) {
        co_await at_share_level(create_membership_and_engine_doc(node, id.str(), std::move(doc)));
        co_return;
    }
    // Passed without a move, because the creation below still needs the document when there is no
    // record to merge into.
    if (co_await at_share_level(merge_into_project_doc(node, id.str(), doc))) co_return;
    // The membership entry outlived a failed engine creation: finish it rather than refusing
    // the project for good.
    co_await at_share_level(create_engine_doc(node, id.str(), std::move(doc)));
}

}  // namespace norvex::p2p
