#include "p2p/engine/refresh.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "automerge/change.hpp"
#include "base/log.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/node/blocking.hpp"
#include "sorvane/records.hpp"

namespace norvex::p2p {

namespace {

struct NotAChange {};
// A loaded commit on its way to the apply: its change, or why it has none.
using Taken = std::variant<automerge::Change, ContentKeyError, NotAChange>;

// A plaintext's change, or why it is none. The changes of a long history keep no decoded ops:
// those would take several times a change's bytes until the apply, which decodes each change's
// ops again as it goes.
std::variant<automerge::Change, std::string> decode_plaintext(std::span<const std::uint8_t> plain, bool keep_ops) {
    try {
        return keep_ops ? automerge::Change::decode_keeping_ops(plain) : automerge::Change::decode(plain);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

void log_not_a_change(const sorvane::CommitHash& commit, const std::string& project_id, const std::string& why) {
    // One member's bad commit must not freeze the project for everyone: it is left out like one
    // that does not decrypt, and the rest applies.
    base::logf("sorvane: commit {} of project {} is not an automerge change, set aside: {}", commit.to_hex(), project_id,
               why);
}

}  // namespace

// ---- opening what a session stores ----

ArrivalOpener::ArrivalOpener(EngineNode& node, std::string project_id, sorvane::DocumentId doc)
    : node_(node),
      project_id_(std::move(project_id)),
      loose_prefix_(sorvane::StorageKey::loose_commits_prefix(
          sorvane::StorageKey::stratree(doc, sorvane::CommitCategory::Content))),
      ended_(node.executor, 0) {}

void ArrivalOpener::attach(EngineCore& core) {
    forget_stopped_openers(core);
    core.openers.push_back(shared_from_this());
}

void forget_stopped_openers(EngineCore& core) {
    std::erase_if(core.openers, [](const auto& opener) { return !opener->watching(); });
}

void ArrivalOpener::stored(const sorvane::StorageKey& key, const StoredEntry& entry) {
    const bool blob = key.ns.kind() == sorvane::StorageNamespace::Kind::Blobs && key.components.size() == 1;
    const bool record = !blob && key.components.size() == loose_prefix_.components.size() + 1 &&
                        key.matches_prefix(loose_prefix_);
    if (!blob && !record) return;
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    if (blob) {
        if (const auto hash = sorvane::lower_hex_hash(key.components.front())) {
            blobs_.insert_or_assign(*hash, EntryRef::share(entry));
        }
        return;
    }
    // Only a record that names the commit of its key, whose blob this session stored too.
    const auto commit = sorvane::decode_stored_loose_commit(entry.value());
    if (!commit || sorvane::lower_hex_hash(key.components.back()) != commit->hash.bytes) return;
    auto* blob_entry = blobs_.find(commit->blob.hash.bytes);
    if (!blob_entry) return;
    gathered_.push_back(Gathered{commit->hash, EntryRef::share(entry), std::move(*blob_entry)});
    blobs_.erase(commit->blob.hash.bytes);
    const bool due = started_ ? gathered_.size() >= kOpenedInOneGo : gathered_.size() >= kCommitsOpenedAtOnce;
    if (due && !opening_) {
        opening_ = true;
        started_ = true;
        asio::post(node_.executor, [self = shared_from_this()] { self->spawn_opening(); });
    }
}

void ArrivalOpener::spawn_opening() {
    asio::co_spawn(node_.executor, open_gathered(), [self = shared_from_this()](std::exception_ptr failure) {
        // Nothing is lost: the refresh opens what is left itself and tells of what fails then.
        if (failure) {
            base::logf("sorvane: opening fetched commits of project {} ahead of the refresh failed: {}",
                       self->project_id_, P2pError::from(failure).what());
            std::lock_guard lock(self->mutex_);
            self->opening_ = false;
        }
        self->ended_.modify([](std::uint64_t& n) { ++n; });
    });
}

asio::awaitable<void> ArrivalOpener::open_gathered() {
    // Both stay while the opening runs, however long its caller lasts.
    auto self = shared_from_this();
    auto node = node_.shared_from_this();
    for (;;) {
        std::vector<Gathered> batch;
        {
            std::lock_guard lock(mutex_);
            if (gathered_.empty() || (!finishing_ && gathered_.size() < kOpenedInOneGo)) {
                opening_ = false;
                co_return;
            }
            const std::size_t k = std::min(gathered_.size(), kOpenedInOneGo);
            batch.assign(std::make_move_iterator(gathered_.end() - static_cast<std::ptrdiff_t>(k)),
                         std::make_move_iterator(gathered_.end()));
            gathered_.resize(gathered_.size() - k);
        }
        std::vector<Bytes> sealed;
        sealed.reserve(batch.size());
        for (const auto& g : batch) {
            const auto v = g.blob->value();
            sealed.emplace_back(v.begin(), v.end());
        }
        // The engine lock is not held: waiting for the membership engine is allowed.
        auto plain = co_await decrypt_contents_for_doc(node->membership, project_id_, std::move(sealed));
        auto decode = [batch = std::move(batch), plain = std::move(plain)]() mutable {
            std::vector<Opened> out;
            out.reserve(batch.size());
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // What does not decrypt is left to the refresh, which tells of it.
                auto* bytes = std::get_if<Bytes>(&plain[i]);
                if (!bytes) continue;
                Opened o{batch[i].hash, std::move(batch[i].record), std::move(batch[i].blob), {}, NotAChange{}};
                o.mark = read_seal_mark(o.blob->value());
                auto change = decode_plaintext(*bytes, false);
                if (auto* c = std::get_if<automerge::Change>(&change)) {
                    o.taken = std::move(*c);
                } else {
                    o.taken = NotAChange{std::move(std::get<std::string>(change))};
                }
                Bytes().swap(*bytes);
                out.push_back(std::move(o));
            }
            return out;
        };
        auto opened = co_await run_blocking(*node->pool, std::move(decode));
        for (auto& o : opened) {
            const auto hash = o.hash;
            if (auto* at = by_hash_.find(hash)) {
                opened_[*at] = std::move(o);
            } else {
                by_hash_.try_emplace(hash, static_cast<std::uint32_t>(opened_.size()));
                opened_.push_back(std::move(o));
            }
        }
    }
}

asio::awaitable<void> ArrivalOpener::finish() {
    stop();
    bool spawn = false;
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        if (!started_) {
            std::vector<Gathered>().swap(gathered_);
        } else if (!opening_ && !gathered_.empty()) {
            opening_ = true;
            spawn = true;
        }
    }
    if (spawn) spawn_opening();
    for (;;) {
        const auto seen = ended_.version();
        {
            std::lock_guard lock(mutex_);
            if (!opening_) break;
        }
        co_await ended_.changed(seen);
    }
    std::lock_guard lock(mutex_);
    std::vector<Gathered>().swap(gathered_);
    blobs_.clear();
}

ArrivalOpener::Opened* ArrivalOpener::find(const sorvane::CommitHash& hash) {
    const auto* at = by_hash_.find(hash);
    return at ? &opened_[*at] : nullptr;
}

void ArrivalOpener::clear() {
    std::vector<Opened>().swap(opened_);
    by_hash_.clear();
}

// ---- the refresh ----

detail::Unapplied detail::unapplied_commits(std::vector<sorvane::LoadedItem>& items,
                                            const sorvane::CommitSet& applied) {
    Unapplied out;
    sorvane::CommitSet seen;
    for (auto& item : items) {
        auto* commit = std::get_if<sorvane::LoadedCommit>(&item);
        if (!commit) continue;  // bundles carry no change of ours
        if (applied.contains(commit->hash) || !seen.try_emplace(commit->hash).second) continue;
        out.commits.push_back(commit->hash);
        out.contents.push_back(std::move(commit->contents));
    }
    out.opened.assign(out.commits.size(), nullptr);
    return out;
}

namespace {

// What a load of the commits the document lacks would give, when every one of them was opened
// ahead and is stored still as it was opened: the engine knows each loose commit of the tree
// (there are no strata, which decide what stays loose), and each record and blob the load would
// read back is the very entry the session stored, which no put or delete has replaced since.
// Its commits come in hash order, as the load lists them. None otherwise, and the refresh loads.
std::optional<detail::Unapplied> unapplied_as_opened(EngineCore& core, const ProjectRecord& record,
                                                     ArrivalOpener& opened) {
    const auto* known = core.engine->state().known_content_commits(record.engine_doc);
    if (!known) return std::nullopt;
    std::vector<sorvane::CommitHash> wanted;
    bool whole = true;
    known->for_each([&](const sorvane::CommitHash& h, const sorvane::Present&) {
        if (!whole || record.applied_commits.contains(h)) return;
        if (opened.find(h)) {
            wanted.push_back(h);
        } else {
            whole = false;
        }
    });
    if (!whole) return std::nullopt;
    std::sort(wanted.begin(), wanted.end());
    detail::Unapplied out;
    out.commits.reserve(wanted.size());
    out.contents.resize(wanted.size());
    out.opened.reserve(wanted.size());
    for (const auto& h : wanted) {
        auto* o = opened.find(h);
        if (o->record->dropped() || o->blob->dropped()) return std::nullopt;
        out.commits.push_back(h);
        out.opened.push_back(o);
    }
    return out;
}

}  // namespace

asio::awaitable<RefreshReport> refresh_project_doc(EngineNode& node, std::string project_id,
                                                   std::shared_ptr<ArrivalOpener> opener) {
    if (opener) co_await opener->finish();
    auto held = co_await lock_engine(node);

    auto load = [project_id, opener](EngineCore& core) {
        forget_stopped_openers(core);
        auto it = core.registry.find(project_id);
        if (it == core.registry.end()) throw P2pError("unknown project " + project_id);
        // Nothing stored for the project since a refresh took in all there was (a session that
        // only read, say): loading its whole history again would find nothing.
        if (!engine_ahead_of(core, it->second)) return detail::Unapplied{};
        if (opener && opener->opened() > 0) {
            if (auto quick = unapplied_as_opened(core, it->second, *opener)) return std::move(*quick);
        }
        // Only what the document lacks: reading back the blobs of every commit it holds would
        // cost a refresh the whole history however little arrived.
        auto loaded = run_story_as<sorvane::DocLoaded>(
            core, sorvane::load_doc_except(it->second.engine_doc, it->second.applied_commits), std::nullopt, "load_doc");
        it = core.registry.find(project_id);
        if (it == core.registry.end()) throw P2pError("project " + project_id + " vanished");
        if (!loaded.items) return detail::Unapplied{};
        auto out = detail::unapplied_commits(*loaded.items, it->second.applied_commits);
        if (opener && opener->opened() > 0) {
            // What was opened ahead serves a loaded commit whose contents are the very bytes.
            for (std::size_t i = 0; i < out.commits.size(); ++i) {
                auto* o = opener->find(out.commits[i]);
                if (!o) continue;
                const auto had = o->blob->value();
                if (!std::equal(had.begin(), had.end(), out.contents[i].begin(), out.contents[i].end())) continue;
                out.opened[i] = o;
                Bytes().swap(out.contents[i]);
            }
        }
        return out;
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

    const std::size_t n = loaded.commits.size();
    std::vector<std::optional<SealMark>> marks(n);
    std::vector<Taken> taken(n);
    // The commits still to open, in order.
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < n; ++i) {
        auto* o = loaded.opened[i];
        if (!o) {
            marks[i] = read_seal_mark(loaded.contents[i]);
            todo.push_back(i);
            continue;
        }
        marks[i] = o->mark;
        if (auto* c = std::get_if<automerge::Change>(&o->taken)) {
            taken[i] = std::move(*c);
        } else {
            log_not_a_change(loaded.commits[i], project_id, std::get<ArrivalOpener::NotAChange>(o->taken).why);
            taken[i] = NotAChange{};
        }
    }
    // Everything the refresh takes of what was opened ahead is taken now.
    loaded.opened.clear();
    if (opener) opener->clear();
    // A few commits at a time are decrypted and decoded, so that their sealed contents, their
    // plaintexts and their changes are not all held at once. A history that fits in one go (a
    // first sync's one large change, a few new commits) keeps its changes' ops for the apply:
    // decoding them twice would cost a first sync a good part of its time. The apply stays one
    // call over all the changes.
    const bool keep_ops = n <= kCommitsOpenedAtOnce;
    // Decoding one go's plaintexts and decrypting the next go's contents each take a worker of
    // the pool, side by side: a long history's refresh follows its transfer and nothing else
    // runs meanwhile, so this halves that part of it. The goes are taken in order.
    auto decrypt = [&](std::size_t from) -> asio::awaitable<std::vector<DecryptOutcome>> {
        const std::size_t to = std::min(todo.size(), from + kCommitsOpenedAtOnce);
        std::vector<Bytes> sealed;
        sealed.reserve(to - from);
        for (std::size_t k = from; k < to; ++k) sealed.push_back(std::move(loaded.contents[todo[k]]));
        // The engine lock comes before the membership engine's lock: waiting for it here is allowed.
        co_return co_await decrypt_contents_for_doc(node.membership, project_id, std::move(sealed));
    };
    auto decode = [&](std::vector<DecryptOutcome> opened, std::size_t from) -> asio::awaitable<void> {
        auto job = [opened = std::move(opened), &commits = loaded.commits, &todo, &project_id, from, keep_ops]() mutable {
            std::vector<Taken> out;
            out.reserve(opened.size());
            for (std::size_t k = 0; k < opened.size(); ++k) {
                if (auto* failure = std::get_if<ContentKeyError>(&opened[k])) {
                    out.emplace_back(std::move(*failure));
                    continue;
                }
                auto& plain = std::get<Bytes>(opened[k]);
                auto change = decode_plaintext(plain, keep_ops);
                if (auto* c = std::get_if<automerge::Change>(&change)) {
                    out.emplace_back(std::move(*c));
                } else {
                    log_not_a_change(commits[todo[from + k]], project_id, std::get<std::string>(change));
                    out.emplace_back(NotAChange{});
                }
                Bytes().swap(plain);
            }
            return out;
        };
        auto decoded = co_await run_blocking(*node.pool, std::move(job));
        for (std::size_t k = 0; k < decoded.size(); ++k) taken[todo[from + k]] = std::move(decoded[k]);
    };
    auto executor = co_await asio::this_coro::executor;
    if (!todo.empty()) {
        auto opened = co_await decrypt(0);
        for (std::size_t from = 0; from < todo.size(); from += kCommitsOpenedAtOnce) {
            const std::size_t next = from + kCommitsOpenedAtOnce;
            if (next >= todo.size()) {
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
    }

    // A long refresh's opening let go of every sealed content and plaintext it went through, on
    // the pool's threads; those pages go back before the apply grows the document beside them,
    // and what the apply itself lets go of goes back after it (below).
    std::function<void()> release;
    {
        const auto& limits = node.core(*held).engine->state().limits();
        if (n >= limits.release_after_records) release = limits.release_memory;
    }
    auto apply = [project_id, commits = std::move(loaded.commits), taken = std::move(taken), marks = std::move(marks),
                  release_first = release](EngineCore& core) mutable {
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
        if (release_first) release_first();
        try {
            it->second.doc.apply_changes(order_changes_for_apply(std::move(changes)));
        } catch (const std::exception& e) {
            throw P2pError(std::string("applying synced changes: ") + e.what());
        }
        for (const auto& [change, i] : carried) {
            it->second.change_commits.try_emplace(change, commits[i]);
            it->second.applied_commits.try_emplace(commits[i]);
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
    // A long refresh has just let go of its decoded changes and the document's scratch for
    // them, spread over the pool's arenas; the kv.bin encode and the next sync would otherwise
    // grow beside those pages. Small refreshes never pay for the trim.
    if (release) {
        loaded = {};
        held = {};
        co_await run_blocking(*node.pool, std::move(release));
    }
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
