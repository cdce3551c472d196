/*
 * Plays the host for engines in one process. MemoryStore answers storage tasks from sorted maps,
 * and Network takes events off one shared queue, runs each through its node's engine, and queues
 * the storage answers and the encoded and decoded messages as new events. A node must be added
 * before an event for it is handled, since the lookup throws on an unknown id.
 */
#include "sorvane/harness/host.hpp"

#include <algorithm>

namespace norvex::sorvane::harness {

Authorizer allow_all() {
    return [](const PeerId&, const AccessTarget&, Access) { return true; };
}

IoResult MemoryStore::apply(const IoTask& task) {
    if (task.kind.index() <= 1) ++loads;
    // The case numbers follow the order of the alternatives in the task's kind, with peer sets
    // under default; a reordered variant would make std::get throw.
    switch (task.kind.index()) {
        case 0: {
            auto it = entries.find(std::get<io::Load>(task.kind).key);
            if (it == entries.end()) return io::LoadResult{};
            return io::LoadResult{it->second};
        }
        case 1: {
            const auto& prefix = std::get<io::LoadRange>(task.kind).prefix;
            KvMap found;
            // Keys that match a prefix sit together in key order, from the prefix itself on.
            for (auto it = entries.lower_bound(StorageKey{prefix.ns, {}}); it != entries.end(); ++it) {
                // Only a different ns ends the scan; a key inside it that does not match is
                // skipped.
                if (!(it->first.ns == prefix.ns)) break;
                if (it->first.matches_prefix(prefix)) found.insert(found.end(), *it);
            }
            return io::LoadRangeResult{RangeEntries::owning(std::move(found))};
        }
        case 2: {
            const auto& p = std::get<io::Put>(task.kind);
            entries.insert_or_assign(p.key, p.value);
            ++puts;
            return io::PutResult{};
        }
        case 3: {
            entries.erase(std::get<io::Delete>(task.kind).key);
            return io::DeleteResult{};
        }
        default: {
            auto it = peer_sets.find(std::get<io::PeerSet>(task.kind).doc);
            if (it == peer_sets.end()) return io::PeerSetResult{};
            return io::PeerSetResult{it->second};
        }
    }
}

Network::Node& Network::add(const PeerId& id, Authorizer auth, EngineLimits limits) {
    auto& slot = nodes_[id];
    // Adding an id again destroys its old engine and store, and references to that node dangle.
    slot = std::make_unique<Node>(id, std::move(auth), limits);
    return *slot;
}

void Network::add_script(const PeerId& id, Script script) { scripts_[id] = std::move(script); }

std::optional<StoryResult> Network::run(const PeerId& at, std::pair<StoryId, Event> story) {
    deliver(at, std::move(story.second));
    run_until_quiet();
    auto it = results_.find(story.first);
    if (it == results_.end()) return std::nullopt;
    StoryResult r = std::move(it->second);
    results_.erase(it);
    return r;
}

void Network::deliver(const PeerId& to, Event event) { queue_.emplace_back(to, std::move(event)); }

void Network::route(const Envelope& env) {
    if (const auto* req = std::get_if<RequestMessage>(&env.message)) {
        // Counted before tamper runs, so a request dropped in transit still shows up.
        ++requests_sent[std::string(request_kind_name(req->request))];
    }
    Bytes frame = encode_message(WireMessage{env.message});
    if (tamper) {
        auto changed = tamper(env.sender, env.recipient, std::move(frame));
        if (!changed) return;
        frame = std::move(*changed);
    }
    auto decoded = decode_message(frame);
    if (!decoded.ok()) return;  // a host drops what does not decode
    // The frame carries the message alone, so the peers come from the outer envelope, seen from
    // the receiving side: recipient first, then sender.
    auto in = make_rpc_envelope(PeerPair{env.recipient, env.sender}, std::move(decoded).value());
    if (!in) return;
    if (auto s = scripts_.find(env.recipient); s != scripts_.end()) {
        // Script replies are routed at once, by recursion rather than through the queue, so a
        // chain of scripts answering each other has to end by itself.
        for (auto& reply : s->second(*in)) route(Envelope{env.recipient, env.sender, std::move(reply)});
        return;
    }
    if (nodes_.count(env.recipient) != 0) deliver(env.recipient, IncomingMessage{std::move(*in)});
}

void Network::run_until_quiet(std::size_t max_events) {
    while (!queue_.empty() && events_handled < max_events) {
        auto [at, event] = std::move(queue_.front());
        queue_.pop_front();
        ++events_handled;
        Node& n = *nodes_.at(at);
        EventOutputs out = n.engine.handle_event(std::move(event));
        std::vector<IoCompletion> done;
        // The store runs the tasks in the order the engine returned them; only the answers are
        // reordered below, so a put never changes places with a load.
        for (const auto& t : out.io_tasks) done.push_back(IoCompletion{t.id, n.store.apply(t)});
        if (order_ == CompletionOrder::Reversed) std::reverse(done.begin(), done.end());
        if (order_ == CompletionOrder::Shuffled) std::shuffle(done.begin(), done.end(), rng_);
        for (auto& d : done) deliver(at, std::move(d));
        for (auto& r : out.story_results) results_.insert_or_assign(r.first, std::move(r.second));
        for (auto& d : out.new_data) n.new_data.push_back(std::move(d));
        for (const auto& env : out.outgoing) route(env);
    }
}

}  // namespace norvex::sorvane::harness
