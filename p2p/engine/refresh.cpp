#include "p2p/engine/refresh.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

#include "automerge/change.hpp"
#include "base/log.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/node/blocking.hpp"

namespace norvex::p2p {

namespace {

// How many loaded commits are decrypted and decoded in one go.
constexpr std::size_t kOpenedAtOnce = 512;

struct NotAChange {};
// A loaded commit on its way to the apply: its change, or why it has none.
using Taken = std::variant<automerge::Change, ContentKeyError, NotAChange>;

}  // namespace

detail::Unapplied detail::unapplied_commits(std::vector<sorvane::LoadedItem>& items,
                                            const std::set<sorvane::CommitHash>& applied) {
    Unapplied out;
    std::set<sorvane::CommitHash> seen;
    for (auto& item : items) {
        auto* commit = std::get_if<sorvane::LoadedCommit>(&item);
        if (!commit) continue;  // bundles carry no change of ours
        if (applied.contains(commit->hash) || !seen.insert(commit->hash).second) continue;
        out.commits.push_back(commit->hash);
        out.contents.push_back(std::move(commit->contents));
    }
    return out;
}

asio::awaitable<RefreshReport> refresh_project_doc(EngineNode& node, std::string project_id) {
    auto held = co_await lock_engine(node);

    auto load = [project_id](EngineCore& core) {
        auto it = core.registry.find(project_id);
        if (it == core.registry.end()) throw P2pError("unknown project " + project_id);
        // Nothing stored for the project since a refresh took in all there was (a session that
        // only read, say): loading its whole history again would find nothing.
        if (!engine_ahead_of(core, it->second)) return detail::Unapplied{};
        // Only what the document lacks: reading back the blobs of every commit it holds would
        // cost a refresh the whole history however little arrived.
        auto loaded = run_story_as<sorvane::DocLoaded>(
            core, sorvane::load_doc_except(it->second.engine_doc, it->second.applied_commits), std::nullopt, "load_doc");
        it = core.registry.find(project_id);
        if (it == core.registry.end()) throw P2pError("project " + project_id + " vanished");
        if (!loaded.items) return detail::Unapplied{};
        return detail::unapplied_commits(*loaded.items, it->second.applied_commits);
    };
    auto loaded = co_await with_core(node, held, std::move(load));

    RefreshReport report;
    if (loaded.commits.empty()) {
        auto clear = [project_id](EngineCore& core) {
            if (auto it = core.registry.find(project_id); it != core.registry.end()) {
                it->second.refresh_failed = false;
                it->second.refreshed_at = core.stored;
            }
        };
        co_await with_core(node, held, std::move(clear));
        co_return report;
    }

    std::vector<std::optional<SealMark>> marks;
    marks.reserve(loaded.contents.size());
    for (const auto& sealed : loaded.contents) marks.push_back(read_seal_mark(sealed));
    // A few commits at a time are decrypted and decoded, so that their sealed contents, their
    // plaintexts and their changes are not all held at once. The changes of a long history keep
    // no decoded ops: those would take several times a change's bytes until the apply, which
    // decodes each change's ops again as it goes. A history that fits in one go (a first sync's
    // one large change, a few new commits) keeps them for the apply: decoding them twice would
    // cost a first sync a good part of its time. The apply stays one call over all the changes.
    const bool keep_ops = loaded.contents.size() <= kOpenedAtOnce;
    std::vector<Taken> taken;
    taken.reserve(loaded.commits.size());
    // Decoding one go's plaintexts and decrypting the next go's contents each take a worker of
    // the pool, side by side: a long history's refresh follows its transfer and nothing else
    // runs meanwhile, so this halves that part of it. The goes are taken in order.
    auto decrypt = [&](std::size_t from) -> asio::awaitable<std::vector<DecryptOutcome>> {
        const std::size_t to = std::min(loaded.contents.size(), from + kOpenedAtOnce);
        std::vector<Bytes> sealed(std::make_move_iterator(loaded.contents.begin() + static_cast<std::ptrdiff_t>(from)),
                                  std::make_move_iterator(loaded.contents.begin() + static_cast<std::ptrdiff_t>(to)));
        // The engine lock comes before the membership engine's lock: waiting for it here is allowed.
        co_return co_await decrypt_contents_for_doc(node.membership, project_id, std::move(sealed));
    };
    auto decode = [&](std::vector<DecryptOutcome> opened, std::size_t from) -> asio::awaitable<void> {
        auto job = [opened = std::move(opened), &commits = loaded.commits, &project_id, from, keep_ops]() mutable {
            std::vector<Taken> out;
            out.reserve(opened.size());
            for (std::size_t k = 0; k < opened.size(); ++k) {
                if (auto* failure = std::get_if<ContentKeyError>(&opened[k])) {
                    out.emplace_back(std::move(*failure));
                    continue;
                }
                auto& plain = std::get<Bytes>(opened[k]);
                try {
                    out.emplace_back(keep_ops ? automerge::Change::decode_keeping_ops(plain)
                                              : automerge::Change::decode(plain));
                } catch (const std::exception& e) {
                    // One member's bad commit must not freeze the project for everyone: it is
                    // left out like one that does not decrypt, and the rest applies.
                    base::logf("sorvane: commit {} of project {} is not an automerge change, set aside: {}",
                               commits[from + k].to_hex(), project_id, e.what());
                    out.emplace_back(NotAChange{});
                }
                Bytes().swap(plain);
            }
            return out;
        };
        auto decoded = co_await run_blocking(*node.pool, std::move(job));
        for (auto& t : decoded) taken.push_back(std::move(t));
    };
    auto executor = co_await asio::this_coro::executor;
    auto opened = co_await decrypt(0);
    for (std::size_t from = 0; from < loaded.contents.size(); from += kOpenedAtOnce) {
        const std::size_t next = from + kOpenedAtOnce;
        if (next >= loaded.contents.size()) {
            co_await decode(std::move(opened), from);
            break;
        }
        std::vector<DecryptOutcome> following;
        auto decrypting = [&]() -> asio::awaitable<void> { following = co_await decrypt(next); };
        // Both always run to their end; either one's failure is the refresh's.
        auto [order, decode_failure, decrypt_failure] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, decode(std::move(opened), from), asio::experimental::deferred),
                asio::co_spawn(executor, decrypting(), asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        if (decode_failure) std::rethrow_exception(decode_failure);
        if (decrypt_failure) std::rethrow_exception(decrypt_failure);
        opened = std::move(following);
    }

    auto apply = [project_id, commits = std::move(loaded.commits), taken = std::move(taken),
                  marks = std::move(marks)](EngineCore& core) mutable {
        auto it = core.registry.find(project_id);
        if (it == core.registry.end()) throw P2pError("project " + project_id + " vanished");
        RefreshReport r;
        std::vector<automerge::Change> changes;
        std::vector<std::pair<automerge::ChangeHash, std::size_t>> carried;
        std::vector<std::size_t> no_key;
        changes.reserve(commits.size());
        for (std::size_t i = 0; i < commits.size(); ++i) {
            if (auto* failure = std::get_if<ContentKeyError>(&taken[i])) {
                if (failure->kind == ContentKeyError::Kind::KeyNotFound && marks[i]) {
                    no_key.push_back(i);  // unless its content arrived under another seal, below
                } else {
                    r.decrypt_failures.push_back(std::move(*failure));
                }
                continue;
            }
            if (std::holds_alternative<NotAChange>(taken[i])) {
                r.not_changes.push_back(commits[i]);
                continue;
            }
            changes.push_back(std::move(std::get<automerge::Change>(taken[i])));
            carried.emplace_back(changes.back().hash(), i);
        }
        // On a member, a flush that found nothing still finds nothing once the changes taken in
        // here are in: each comes with its commit. The mark follows them, so the next session's
        // flush need not walk the whole history to learn it. Not on the host, whose flush seals
        // members' changes again for readers they did not know of.
        auto& record = it->second;
        const bool was_flushed = record.host.kind != RegistryHost::Kind::None && record.flushed &&
                                 record.flushed->seals == record.seals.size() &&
                                 record.flushed->heads == record.doc.heads();
        try {
            it->second.doc.apply_changes(order_changes_for_apply(std::move(changes)));
        } catch (const std::exception& e) {
            throw P2pError(std::string("applying synced changes: ") + e.what());
        }
        for (const auto& [change, i] : carried) {
            it->second.change_commits.try_emplace(change, commits[i]);
            it->second.applied_commits.insert(commits[i]);
            if (marks[i]) it->second.seals.insert_or_assign(commits[i], ProjectRecord::Seal{*marks[i], change});
        }
        // A commit sealed under a key this device never held (one made before it joined, say)
        // whose content reached it sealed again under the same reference is no missing content.
        if (!no_key.empty()) {
            std::set<SealRef> opened_refs;
            for (const auto& [commit, seal] : it->second.seals) opened_refs.insert(seal.mark.content_ref);
            for (std::size_t i : no_key) {
                if (opened_refs.contains(marks[i]->content_ref)) {
                    ++r.opened_elsewhere;
                } else {
                    r.decrypt_failures.push_back(std::get<ContentKeyError>(std::move(taken[i])));
                }
            }
        }
        if (was_flushed) {
            record.flushed = ProjectRecord::Flushed{record.doc.heads(), record.seals.size(), record.flushed->key_heads};
        }
        it->second.refresh_failed = false;
        if (r.decrypt_failures.empty() && r.not_changes.empty() && r.opened_elsewhere == 0) {
            it->second.refreshed_at = core.stored;
        } else {
            // What did not apply is tried again at the next refresh, which must load it.
            it->second.refreshed_at.reset();
        }
        r.applied = carried.size();
        return r;
    };
    report = co_await with_core(node, held, std::move(apply));
    co_return report;
}

asio::awaitable<void> startup_refresh_projects(EngineNode& node) {
    std::vector<std::string> ids;
    {
        auto held = co_await lock_engine(node);
        for (const auto& [id, record] : node.core(*held).registry) ids.push_back(id);
    }
    for (const auto& id : ids) {
        bool failed = false;
        try {
            co_await refresh_project_doc(node, id);
        } catch (const std::exception& e) {
            base::logf("sorvane: startup refresh of project {} failed: {}", id, e.what());
            failed = true;
        }
        if (!failed) continue;
        auto held = co_await lock_engine(node);
        auto& registry = node.core(*held).registry;
        if (auto it = registry.find(id); it != registry.end()) it->second.refresh_failed = true;
    }
}

}  // namespace norvex::p2p
