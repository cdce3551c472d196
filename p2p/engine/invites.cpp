/*
 * Writes invite tickets and changes who holds which role on a project. add_member_by_code reads
 * the device's card, adds the member when it holds no role and then relies on create_invite for
 * the ticket, taking its own addition back if that fails. create_invite checks the role and the
 * registry, then has local edits flushed and, on a node that is not the host, the history sealed
 * again before it encodes the ticket. Errors of the layers below are caught as exception pointers
 * and turned into ShareErrors by the share-level calls, while create_invite itself throws
 * P2pError.
 */
#include "p2p/engine/invites.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "base/codec/hex.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/members.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/tickets.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p {

using share::model::ShareError;

namespace {

// A ShareError passes through unchanged, so its kind is not lost under a transport wrapper; other
// standard exceptions become transport errors. The pointer must not be null, which the callers
// ensure by testing it first.
ShareError as_transport(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ShareError& e) {
        return e;
    } catch (const std::exception& e) {
        return share::model::transport_error(e);
    }
}

void require_share_id(const std::string& id) {
    if (!share::model::ShareId::checked(id)) throw ShareError::not_found(id);
}

}  // namespace

// The checks run before the flush and the resealing, so a member without a role or a project
// without a group fails before any edit is written or sealed.
asio::awaitable<std::string> create_invite(EngineNode& node, net::NodeAddr host, std::string project_id,
                                           MemberId member) {
    auto level = co_await check_member_access(node.membership, project_id, member);
    if (!level) throw P2pError("member holds no role on " + project_id + "; add_member first");
    auto entry = node.membership->find_project(project_id);
    if (!entry) throw P2pError("unknown project " + project_id);
    if (!entry->group_id) throw P2pError("no membership group known for " + project_id);

    struct Registered {
        sorvane::DocumentId doc;
        bool hosted = false;
    };
    auto held = co_await lock_engine(node);
    auto look = [project_id](EngineCore& core) -> std::optional<Registered> {
        auto it = core.registry.find(project_id);
        if (it == core.registry.end()) return std::nullopt;
        // A registry record without a host address marks a project this node hosts.
        return Registered{it->second.engine_doc, it->second.host.kind == RegistryHost::Kind::None};
    };
    auto doc = co_await with_core(node, held, std::move(look));
    // Given up before the flush and the resealing, which are passed the node and not this lock.
    held.reset();
    if (!doc) throw P2pError("unknown project " + project_id);

    // What was written before the member was added is sealed under keys it never held. The
    // host's flush seals that history again; a co-admin seals it itself, and its next session
    // carries it to the host before the new member's first sync there.
    co_await add_commits_to_doc(node, project_id);
    if (!doc->hosted) co_await reseal_for_current_readers(node, project_id);

    InviteTicket t{std::move(host), project_id, doc->doc.bytes, entry->membership_doc_id, *entry->group_id};
    co_return t.encode();
}

asio::awaitable<std::string> add_member_by_code(EngineNode& node, net::NodeAddr host, std::string share_id,
                                                std::string member_code, mintrel::Access level,
                                                MemberId* added) {
    require_share_id(share_id);
    auto card = read_member_code(member_code);
    // A null card means that the code did not parse; nothing has been changed at this point.
    if (!card) throw share::model::transport_error(std::string("malformed member code"));

    std::exception_ptr failure;
    MemberId member{};
    std::optional<mintrel::Access> current;
    try {
        member = co_await receive_contact_card_bytes(node.membership, *card);
        current = co_await check_member_access(node.membership, share_id, member);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw as_transport(failure);
    // Decided before anything is written: inviting a reader's code again at a higher level is a
    // conflict, not a silent promotion. A member already at the same level skips the addition and
    // goes straight to a new ticket.
    if (current && *current != level) throw ShareError::role_conflict();

    if (!current) {
        try {
            co_await add_member_to_doc(node.membership, share_id, member, level);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) throw as_transport(failure);
    }
    std::string ticket;
    try {
        ticket = co_await create_invite(node, host, share_id, member);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Written only once the ticket exists, so the caller's variable is untouched on every
        // failure.
        if (added) *added = member;
        co_return ticket;
    }
    // The member held its role before this call, so a failed ticket must not cost it that role.
    if (current) throw as_transport(failure);

    // The member was added for this invite alone: take the addition back.
    const std::string invite_error = P2pError::from(failure).what();
    std::exception_ptr undo_failure;
    try {
        // Undoes the addition made above. When this fails as well, the member still has access
        // without a ticket, so the error names both causes and gives the member id in hex for a
        // revocation by hand.
        co_await revoke_member_with_rotation(node.membership, share_id, member);
    } catch (...) {
        undo_failure = std::current_exception();
    }
    if (!undo_failure) throw share::model::transport_error(invite_error);
    throw share::model::transport_error("invite failed: " + invite_error + "; compensating revoke of member " +
                                        base::codec::encode_hex(member) +
                                        " also failed: " + P2pError::from(undo_failure).what() +
                                        "; revoke it manually");
}

asio::awaitable<void> change_member_role(EngineNode& node, std::string share_id, MemberId member, mintrel::Access level) {
    require_share_id(share_id);
    std::exception_ptr failure;
    try {
        auto current = co_await check_member_access(node.membership, share_id, member);
        // Three cases: no role yet means an addition, another level means a move, and the same
        // level falls through without a write.
        if (!current) {
            co_await add_member_to_doc(node.membership, share_id, member, level);
        } else if (*current != level) {
            co_await move_member_level(node.membership, share_id, member, *current, level);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const P2pError& e) {
        // A ShareError thrown here is not caught by the sibling handler below, since handlers of
        // one try block do not cover each other. That handler swallows what is left, so it reaches
        // as_transport with the original failure.
        if (e.payload<LastReader>()) throw ShareError::last_reader();
    } catch (...) {
    }
    throw as_transport(failure);
}

}  // namespace norvex::p2p
