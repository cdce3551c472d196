#pragma once

// The sync engine's entry point. The engine performs no input or output: the host hands it one
// event at a time, carries out the storage tasks and peer messages it returns, and feeds each
// answer back as a new event.

#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sorvane/effects.hpp"
#include "sorvane/messages.hpp"
#include "sorvane/stories.hpp"

namespace norvex::sorvane {

struct IoCompletion {
    IoTaskId id = 0;
    IoResult result;
};
struct IncomingMessage {
    Envelope envelope;  // its recipient is not examined
};
struct StoryEvent {
    StoryId id = 0;
    Story story;
};
using Event = std::variant<IoCompletion, IncomingMessage, StoryEvent>;

struct EventOutputs {
    // Responses of requests answered in this call, then new requests, then notifications.
    std::vector<Envelope> outgoing;
    // Loads, then range loads, deletes, puts and peer sets; each in issue order.
    std::vector<IoTask> io_tasks;
    std::vector<NewData> new_data;
    std::map<StoryId, StoryResult> story_results;
};

class Engine {
public:
    // `authorize` decides every request and notification of a peer; nothing is served without it.
    Engine(PeerId local_peer, Authorizer authorize, EngineLimits limits = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    EventOutputs handle_event(Event event);

    // Ends a story that will not finish, such as a sync whose peer has gone: its task is dropped
    // with the jobs and requests only it waited on. What it stored stays. False when no such
    // story is running.
    bool abandon_story(StoryId id);

    const PeerId& local_peer() const { return state_->local_peer(); }
    // Inspection for hosts and tests.
    const EffectsState& state() const { return *state_; }
    std::size_t pending_task_count() const {
        return request_tasks_.size() + story_tasks_.size() + notification_tasks_.size();
    }

private:
    void apply(Event event, std::vector<TaskId>& ready);

    std::unique_ptr<EffectsState> state_;  // first member: outlives every task below
    std::map<std::pair<PeerId, RequestId>, Task<Response>> request_tasks_;
    std::unordered_map<StoryId, Task<StoryResult>> story_tasks_;
    std::unordered_map<std::uint64_t, Task<>> notification_tasks_;
};

inline EventOutputs handle_event(Engine& engine, Event event) {
    return engine.handle_event(std::move(event));
}

// Story events, each with a fresh id from the process-wide story counter.
std::pair<StoryId, Event> story_event(Story story);
std::pair<StoryId, Event> add_commits(DocumentId doc, std::vector<NewCommit> commits);
std::pair<StoryId, Event> sync_doc(PeerId peer, DocumentId root);
std::pair<StoryId, Event> load_doc(DocumentId doc);
// The document's loose commits that `except` does not name, without its bundles.
std::pair<StoryId, Event> load_doc_except(DocumentId doc, CommitSet except);
std::pair<StoryId, Event> create_doc();
std::pair<StoryId, Event> add_link(DocumentId from, DocumentId to);
std::pair<StoryId, Event> add_bundle(DocumentId doc, LoadedBundle bundle);
std::pair<StoryId, Event> listen_on_peer(PeerId peer, SnapshotId snapshot);

inline Event incoming(Envelope envelope) { return IncomingMessage{std::move(envelope)}; }
Event io_completion(IoTaskId id, IoResult result);

}  // namespace norvex::sorvane
