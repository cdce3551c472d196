/*
 * Syncs a received project with its host and accepts invites to one. accept_invite_on_node and
 * sync_received_project both go through sync_doc_with_host, the first for membership only, the
 * second with the document too. That routine copies the registry record under the engine lock,
 * gives the lock up, flushes local edits while it dials, runs one session, records the membership
 * ids an invite brought and refreshes the document. Its failures come wrapped in HostError, which
 * lets the acceptance tell an unreachable host, where the ticket is parked, from other failures,
 * where the registry change is rolled back.
 */
#include "p2p/engine/host_sync.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "mintrel/engine.hpp"
#include "net/core/deadline.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/tickets.hpp"

namespace norvex::p2p {

namespace {

// The inner error is kept whole behind a shared pointer, so a caller can still search it by type,
// as is_unreachable does.
P2pError host_other(const P2pError& inner) {
    return P2pError::of(HostError{HostError::Kind::Other, std::make_shared<const P2pError>(inner)});
}

// Carries no inner error, which is why is_unreachable tests `other` before following it.
P2pError host_refused() { return P2pError::of(HostError{HostError::Kind::Refused, nullptr}); }

// Looks exactly one level down: a HostError of kind Other with HostUnreachable directly inside. An
// unreachable error wrapped a second time would not be recognised, and the acceptance would roll
// back instead of parking.
bool is_unreachable(const P2pError& e) {
    const auto* host = e.find<HostError>();
    return host && host->kind == HostError::Kind::Other && host->other && host->other->find<HostUnreachable>();
}

}  // namespace

// The arguments are taken by value because the coroutine goes on using them after it has
// suspended, when a caller's temporaries may be gone.
asio::awaitable<void> register_project_auth(std::shared_ptr<MembershipAuth> auth, std::string project_id,
                                            MemberId membership_doc, std::optional<MemberId> group) {
    const auto doc_id = parse_member_id(membership_doc);
    std::optional<MemberId> group_id;
    if (group) group_id = parse_member_id(*group);
    // Only looks the ids up and throws on a missing one, so an unknown document or group ends the
    // call before add_project_auth records anything. Without a group id the group lookup is
    // skipped.
    auto check = [doc_id, group_id, project_id](mintrel::Mintrel& m) {
        if (!m.get_document(mintrel::Identifier{doc_id})) {
            throw P2pError("unknown doc for project " + project_id + "; ingest the invite events first");
        }
        if (group_id && !m.get_group(mintrel::Identifier{*group_id})) {
            throw P2pError("unknown group for project " + project_id + "; ingest the invite events first");
        }
    };
    co_await auth->with_engine(std::move(check));
    co_await add_project_auth(auth, project_id, ProjectAuth{group_id, doc_id});
}

// With an invite, the local flush is skipped and the refresh waits until the membership ids are
// recorded; without one, the refresh can run inside the session. `sync_doc` decides whether an
// opener and an early document sync are made at all.
asio::awaitable<RefreshReport> sync_doc_with_host(EngineNode& node, net::Endpoint& endpoint, std::string project_id,
                                                  std::optional<InviteIds> invite, bool sync_doc,
                                                  HostSyncOptions options) {
    struct Looked {
        std::optional<net::NodeAddr> host;
        RegistryHost::Kind kind = RegistryHost::Kind::None;
        sorvane::DocumentId engine_doc;
        bool refresh_failed = false;
        bool found = false;
    };
    Looked rec;
    // What the document sync stores is opened while it fetches, for the refresh that follows.
    std::shared_ptr<ArrivalOpener> opener;
    // However the sync ends, the opener is shown nothing more.
    struct StopOpener {
        // A reference, because the guard is built while the opener is still null and has to see
        // the one the lookup assigns later. It is declared after the opener, so it is destroyed
        // first, and the null test covers syncs that never made one.
        std::shared_ptr<ArrivalOpener>& opener;
        ~StopOpener() {
            if (opener) opener->stop();
        }
    } stop_opener{opener};
    {
        // The lock lives only for this block. What the rest needs is copied into `rec`, so neither
        // the dial nor the session runs with this lock held.
        auto held = co_await lock_engine(node);
        auto look = [&node, project_id, sync_doc](EngineCore& core) {
            std::pair<Looked, std::shared_ptr<ArrivalOpener>> out;
            Looked& l = out.first;
            auto it = core.registry.find(project_id);
            if (it == core.registry.end()) return out;
            l.found = true;
            l.kind = it->second.host.kind;
            l.host = it->second.host.addr;
            l.engine_doc = it->second.engine_doc;
            l.refresh_failed = it->second.refresh_failed;
            // The same conditions are checked again after the block, where they throw. Here they
            // only keep an opener from being made for a project that cannot be synced, or for a
            // membership-only session.
            if (sync_doc && l.kind == RegistryHost::Kind::Ticket && l.host) {
                out.second = std::make_shared<ArrivalOpener>(node, project_id, l.engine_doc);
                out.second->attach(core);
            }
            return out;
        };
        auto looked = co_await with_core(node, held, std::move(look));
        rec = std::move(looked.first);
        opener = std::move(looked.second);
    }
    if (!rec.found) throw host_other(P2pError("unknown project " + project_id));
    // A record of kind None is one this node hosts itself (accept_invite_on_node reads it the same
    // way), so there is nobody to dial.
    if (rec.kind == RegistryHost::Kind::None) {
        throw host_other(P2pError("project " + project_id + " has no host address; accept an invite first"));
    }
    // From here on `rec.host` holds a value; the flush and the dial below dereference it
    // unchecked.
    if (rec.kind == RegistryHost::Kind::Unreadable || !rec.host) {
        throw host_other(P2pError::of(HostTicketError{}));
    }

    // The flush of local edits waits on the engine and the membership state, the dial on the
    // host: side by side, the flush costs the sync nothing it did not already wait for. So does
    // the document sync's first engine run, which follows the flush and needs nothing of the
    // host's but its id, which the dial is made to; over a long history it outlasts the dial,
    // and goes on beside the session's preamble and handshake, which follow the flush as before.
    std::exception_ptr failure, flush_failure, dial_failure;
    std::shared_ptr<net::Connection> conn;
    std::shared_ptr<StartingDocSync> started;
    auto flush = [&]() -> asio::awaitable<void> {
        try {
            // With an invite the membership ids may not be recorded yet, and after a failed
            // refresh the flush is left out as well. The early document sync still starts in both
            // cases when it is asked for.
            if (!rec.refresh_failed && !invite) co_await add_commits_to_doc(node, project_id);
            if (sync_doc) started = StartingDocSync::begin(node, rec.host->id().hex(), rec.engine_doc);
        } catch (...) {
            // The results of the parallel group are discarded where it is awaited, so an exception
            // leaving this coroutine would go unnoticed. Each side stores its own failure for the
            // checks that follow.
            flush_failure = std::current_exception();
        }
    };
    auto dial = [&]() -> asio::awaitable<void> {
        try {
            try {
                auto connect = endpoint.connect(*rec.host, std::string(kSorvaneAlpn));
                // An empty result means the deadline passed first. With the default of 15'000
                // milliseconds the error reads "no answer within 15000ms".
                auto got = co_await net::within(options.dial_deadline, std::move(connect));
                if (!got) {
                    throw P2pError::of(HostUnreachable{fmt::format("no answer within {}", options.dial_deadline)});
                }
                conn = std::move(*got);
            } catch (const P2pError& e) {
                // The timeout thrown just above already is a HostUnreachable and gets only the
                // HostError layer. Other errors become HostUnreachable first, so every failed dial
                // has the shape is_unreachable looks for.
                if (e.find<HostUnreachable>()) throw host_other(e);
                throw host_other(P2pError::of(HostUnreachable{e.what()}));
            } catch (const std::exception& e) {
                throw host_other(P2pError::of(HostUnreachable{e.what()}));
            }
        } catch (...) {
            dial_failure = std::current_exception();
        }
    };
    auto executor = co_await asio::this_coro::executor;
    // Waits for both sides even when one has failed early: both lambdas hold references to locals
    // of this coroutine, which must not unwind while either is still running.
    co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, flush(), asio::experimental::deferred),
                                                     asio::co_spawn(executor, dial(), asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Checked first, so a flush failure wins when both sides failed. The dial may have succeeded
    // meanwhile, and its connection is then closed before the throw.
    if (flush_failure) {
        if (conn) conn->close(0, "done");
        throw host_other(P2pError::from(flush_failure));
    }
    // The document sync may have begun its engine run although no connection came; it is told to
    // give up before the error goes on. The dial failure is already wrapped, so it is rethrown as
    // it stands.
    if (dial_failure) {
        if (started) co_await started->abandon(node, "that found no host");
        std::rethrow_exception(dial_failure);
    }

    // Without an invite to record first, the refresh takes in what arrived while kv.bin is
    // written; its failure is the sync's, not the session's.
    RefreshReport report;
    bool refreshed = false;
    std::exception_ptr refresh_failure;
    WhileWriting refresh_meanwhile;
    // With an invite this callback stays empty, because the refresh has to come after
    // register_project_auth; it then runs at the end of the function.
    if (!invite) {
        refresh_meanwhile = [&]() -> asio::awaitable<void> {
            try {
                report = co_await refresh_project_doc(node, project_id, opener);
            } catch (...) {
                refresh_failure = std::current_exception();
            }
            // Set after a failure too, since it means that the refresh was run. A stored failure
            // is thrown before the flag is read, so a failed refresh is not repeated.
            refreshed = true;
        };
    }
    SessionOutcome session;
    try {
        session = co_await run_sorvane_session(node, conn, project_id, rec.engine_doc, sync_doc, options.session,
                                               std::move(refresh_meanwhile), std::move(started));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The connection is asked before the session's own error is used: when the peer refused,
        // the caller gets Refused and the session's error is dropped.
        if (refused_by_peer(*conn)) throw host_refused();
        throw host_other(P2pError::from(failure));
    }
    if (refresh_failure) throw host_other(P2pError::from(refresh_failure));

    try {
        if (invite) {
            // A repeated invite with the same membership document finds its record and changes
            // nothing. A different document under the same project id is an error, so an invite
            // cannot replace the recorded one.
            auto recorded = node.membership->find_project(project_id);
            if (recorded && recorded->membership_doc_id != invite->membership_doc) {
                throw P2pError("invite mintrel doc does not match known project " + project_id);
            }
            if (!recorded) co_await register_project_auth(node.membership, project_id, invite->membership_doc, invite->group);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw host_other(P2pError::from(failure));

    try {
        if (!refreshed) report = co_await refresh_project_doc(node, project_id, opener);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw host_other(P2pError::from(failure));
    // Copied only now because either refresh assigns the whole report and would overwrite an
    // earlier value.
    report.cut_short = session.cut_short;
    conn->close(0, "done");
    co_return report;
}

asio::awaitable<AcceptOutcome> accept_invite_on_node(EngineNode& node, net::Endpoint& endpoint, std::string ticket_text,
                                                     HostSyncOptions options) {
    // Held in an optional so that the parse can sit in the try block while the ticket outlives it.
    std::optional<InviteTicket> ticket;
    try {
        ticket.emplace(InviteTicket::parse(ticket_text));
    } catch (const std::exception& e) {
        throw P2pError(std::string("malformed invite: ") + e.what());
    }
    const std::string id = ticket->share_id;
    sorvane::DocumentId engine_doc;
    engine_doc.bytes = ticket->engine_doc_id;

    // Created and Known have changed the registry and need undoing on failure. Hosted and OtherDoc
    // left it untouched, so those two can simply throw.
    enum class Found { Created, Known, Hosted, OtherDoc };
    struct Registered {
        Found found = Found::Created;
        ProjectHost previous;
    };
    Registered reg;
    {
        auto held = co_await lock_engine(node);
        auto put = [id, engine_doc, host = ticket->host](EngineCore& core) {
            Registered r;
            auto it = core.registry.find(id);
            if (it != core.registry.end()) {
                if (it->second.host.kind == RegistryHost::Kind::None) {
                    r.found = Found::Hosted;
                } else if (it->second.engine_doc != engine_doc) {
                    r.found = Found::OtherDoc;
                } else {
                    r.found = Found::Known;
                    // Saved before the overwrite on the next line; the rollback puts exactly this
                    // value back.
                    r.previous = it->second.host;
                    it->second.host = ProjectHost{RegistryHost::Kind::Ticket, host};
                }
                return r;
            }
            ProjectRecord rec;
            rec.host = ProjectHost{RegistryHost::Kind::Ticket, host};
            rec.engine_doc = engine_doc;
            core.registry.emplace(id, std::move(rec));
            return r;
        };
        reg = co_await with_core(node, held, std::move(put));
        if (reg.found == Found::Hosted) throw P2pError("this node hosts project " + id + "; refusing an invite for it");
        if (reg.found == Found::OtherDoc) throw P2pError("invite sorvane doc does not match known project " + id);
        // The lock is handed on to the write instead of being released first, so no other holder
        // can change the registry between the change and its saving.
        co_await persist_registry(node, std::move(held));
    }

    InviteIds ids{ticket->membership_doc_id, ticket->group_id};
    std::exception_ptr failure;
    try {
        co_await sync_doc_with_host(node, endpoint, id, ids, false, options);
    } catch (...) {
        // The failure is carried out of the handler because the parking and the rollback below
        // have to co_await, which C++ does not allow inside a catch block.
        failure = std::current_exception();
    }
    if (!failure) {
        // A ticket parked by an earlier attempt for the same project has now done its work.
        co_await clear_parked_invite(node, id);
        co_return AcceptOutcome{id, false};
    }
    auto error = P2pError::from(failure);
    if (is_unreachable(error)) {
        // The registry entry stays in place here, since a later sync_received_project needs it to
        // find the host. If saving the parked ticket fails, that is only logged and the acceptance
        // still reports parked.
        node.park_invite(id, ticket_text);
        try {
            co_await persist_pending_invites(node);
        } catch (const std::exception& e) {
            std::cerr << "sorvane: parking invite for " << id << ": " << e.what() << '\n';
        }
        co_return AcceptOutcome{id, true};
    }

    // Undo what this acceptance did: a new project goes, a known one keeps the host it had.
    try {
        auto held = co_await lock_engine(node);
        auto undo = [id, reg](EngineCore& core) {
            // The sync ran without this lock, so the record is looked up afresh and a known
            // project that has gone meanwhile is left alone. A failing rollback is only logged, so
            // the caller gets the error that made it necessary.
            if (reg.found == Found::Created) {
                core.registry.erase(id);
            } else if (auto it = core.registry.find(id); it != core.registry.end()) {
                it->second.host = reg.previous;
            }
        };
        co_await with_core(node, held, std::move(undo));
        co_await persist_registry(node, std::move(held));
    } catch (const std::exception& e) {
        std::cerr << "sorvane: rolling back a failed accept: " << e.what() << '\n';
    }
    throw error;
}

asio::awaitable<RefreshReport> sync_received_project(EngineNode& node, net::Endpoint& endpoint, std::string project_id,
                                                     HostSyncOptions options) {
    std::optional<InviteIds> ids;
    if (auto parked = node.parked_invite(project_id)) {
        try {
            auto t = InviteTicket::parse(*parked);
            ids = InviteIds{t.membership_doc_id, t.group_id};
        } catch (const std::exception& e) {
            std::cerr << "sorvane: parked invite for " << project_id << " is unreadable: " << e.what() << '\n';
        }
    }
    // When no ticket is parked, or the parked one does not parse, `ids` is empty and this is an
    // ordinary sync that records no membership.
    auto report = co_await sync_doc_with_host(node, endpoint, project_id, ids, true, options);
    // Reached only when the sync succeeded; a throw above leaves the ticket parked, so the next
    // attempt brings its ids again.
    if (ids) co_await clear_parked_invite(node, project_id);
    co_return report;
}

}  // namespace norvex::p2p
