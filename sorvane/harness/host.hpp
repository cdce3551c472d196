#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/engine.hpp"

namespace norvex::sorvane::harness {

Authorizer allow_all();

// The host's key-value store: sorted keys, range loads by the prefix rule.
class MemoryStore {
public:
    IoResult apply(const IoTask& task);
    std::map<StorageKey, Bytes> entries;
    std::map<DocumentId, std::set<PeerId>> peer_sets;  // PeerSet answers; absent: empty
    std::size_t puts = 0;
    std::size_t loads = 0;  // single and range loads
};

// Polls one task against a store until it finishes, answering its storage jobs in issue order.
template <typename T>
T drive(EffectsState& state, MemoryStore& store, Task<T> task) {
    while (!task.poll()) {
        auto jobs = state.gather_io();
        if (jobs.empty()) throw std::runtime_error("task waits on something no store answers");
        for (const auto& j : jobs) state.complete_io(j.id, store.apply(j));
    }
    return task.take();
}

enum class CompletionOrder { Fifo, Reversed, Shuffled };

// Engines joined in one process. Every message between two nodes is encoded and decoded by the
// real codec; storage tasks are answered from each node's MemoryStore.
class Network {
public:
    struct Node {
        Node(PeerId id, Authorizer auth, EngineLimits limits) : engine(std::move(id), std::move(auth), limits) {}
        Engine engine;
        MemoryStore store;
        std::vector<NewData> new_data;
    };

    // A scripted peer: given each message sent to it, the messages it answers with.
    using Script = std::function<std::vector<RpcMessage>(const Envelope& in)>;
    // Sees every frame in transit; may change it, or drop it by returning nothing.
    using Tamper = std::function<std::optional<Bytes>(const PeerId& from, const PeerId& to, Bytes frame)>;

    Node& add(const PeerId& id, Authorizer auth = allow_all(), EngineLimits limits = {});
    void add_script(const PeerId& id, Script script);
    Node& node(const PeerId& id) { return *nodes_.at(id); }

    // Hands the story to the node, runs everything to quiet, and returns the story's result
    // when it finished.
    std::optional<StoryResult> run(const PeerId& at, std::pair<StoryId, Event> story);
    void deliver(const PeerId& to, Event event);
    // Sends a message as a peer would: through the codec (and `tamper`) to its recipient.
    void send(const Envelope& env) { route(env); }
    void run_until_quiet(std::size_t max_events = 10'000'000);

    void set_order(CompletionOrder order, std::uint64_t seed = 0) {
        order_ = order;
        rng_.seed(seed);
    }
    Tamper tamper;

    // What went over the wire, by request kind name, for assertions.
    std::map<std::string, std::size_t> requests_sent;
    std::size_t events_handled = 0;

private:
    void route(const Envelope& env);

    std::map<PeerId, std::unique_ptr<Node>> nodes_;
    std::map<PeerId, Script> scripts_;
    std::deque<std::pair<PeerId, Event>> queue_;
    std::map<StoryId, StoryResult> results_;
    CompletionOrder order_ = CompletionOrder::Fifo;
    std::mt19937_64 rng_;
};

}  // namespace norvex::sorvane::harness
