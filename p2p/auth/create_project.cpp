/*
 * Makes a project's group and its document in one engine call, then records both ids under the
 * project id. The first look-up only refuses early: other calls can run during the awaits, so
 * add_project_auth may still find the id taken.
 */
#include "p2p/auth/create_project.hpp"

#include "base/crypto/random.hpp"
#include "base/log.hpp"
#include "mintrel/engine.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

asio::awaitable<ProjectAuth> create_project(std::shared_ptr<MembershipAuth> auth, std::string id) {
    if (auth->find_project(id)) throw P2pError::of(ProjectExists{id});
    auto generate = [](mintrel::Mintrel& m) {
        std::shared_ptr<mintrel::Group> group;
        try {
            group = m.generate_group({});
        } catch (const std::exception& e) {
            throw P2pError(std::string("creating project group: ") + e.what());
        }
        try {
            // One initial content head: a document made without any never reaches a member's
            // engine (its key agreement waits on a document the member cannot place).
            auto doc = m.generate_doc({mintrel::Agent::group(group->id(), group)}, {base::crypto::random_array<32>()});
            // Only the two raw ids leave the engine call; the group and document objects stay
            // behind in it.
            return ProjectAuth{group->id().bytes, doc->id().bytes};
        } catch (const std::exception& e) {
            throw P2pError(std::string("creating project doc: ") + e.what());
        }
    };
    const auto entry = co_await auth->with_engine(std::move(generate));
    try {
        co_await add_project_auth(auth, id, entry);
    } catch (const P2pError& e) {
        // Losing the id to a concurrent call is passed on without a log line; other P2pErrors are
        // logged with the project id first.
        if (!e.find<ProjectExists>()) {
            base::logf("create_project: {} group/doc now orphaned in the mintrel archive (no delete API): {}", id,
                       e.what());
        }
        throw;
    }
    co_return entry;
}

}  // namespace norvex::p2p
