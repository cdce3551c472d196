/*
 * Turns one event at a time into the work it causes. An event either starts a task or completes a
 * job; the tasks this makes ready are polled, and whatever is then queued in the shared
 * EffectsState is gathered into the outputs for the host to carry out. A task that cannot finish
 * yet stays in its table until a later event completes a job it waits on. The free functions at
 * the end only build events, which do nothing until handed to the engine.
 */
#include "sorvane/engine.hpp"

#include <atomic>

#include "base/log.hpp"
#include "sorvane/request_handlers.hpp"
#include "sorvane/upload.hpp"

namespace norvex::sorvane {

namespace {

// Shared by all engines in the process; atomic, so engines on different threads still draw
// different numbers.
std::atomic<std::uint64_t> g_notification_counter{0};

}  // namespace

// Each task's Effects holds a plain pointer to this state, so it must outlive every task.
Engine::Engine(PeerId local_peer, Authorizer authorize, EngineLimits limits)
    : state_(std::make_unique<EffectsState>(std::move(local_peer), std::move(authorize), limits)) {}

Engine::~Engine() {
    // Coroutine frames first; they hold handles onto the state.
    request_tasks_.clear();
    story_tasks_.clear();
    notification_tasks_.clear();
}

// Leaves `ready` empty when no task has to run, as for a dropped notification. The completion
// branches assign over the vector, so it should come in empty.
void Engine::apply(Event event, std::vector<TaskId>& ready) {
    if (auto* io = std::get_if<IoCompletion>(&event)) {
        ready = state_->complete_io(io->id, std::move(io->result));
        return;
    }
    if (auto* story = std::get_if<StoryEvent>(&event)) {
        TaskId task = TaskId::for_story(story->id);
        story_tasks_.insert_or_assign(story->id,
                                      run_story(Effects(task, state_.get()), std::move(story->story)));
        // Listed by hand so that the new story gets its first poll; later polls come from
        // completions of the jobs it waits on.
        ready.push_back(task);
        return;
    }
    Envelope& env = std::get<IncomingMessage>(event).envelope;
    if (auto* req = std::get_if<RequestMessage>(&env.message)) {
        TaskId task = TaskId::for_request(env.sender, req->id);
        // Keyed by sender too: one peer's ids never displace another's handlers.
        request_tasks_.insert_or_assign(
            std::make_pair(env.sender, req->id),
            handle_request(Effects(task, state_.get()), env.sender, std::move(req->request)));
        ready.push_back(std::move(task));
    } else if (auto* resp = std::get_if<ResponseMessage>(&env.message)) {
        ready = state_->complete_request(env.sender, resp->id, std::move(resp->response));
    } else {
        auto& note = std::get<Notification>(env.message);
        // Both conditions are needed: the peer acknowledged a Listen from this engine, and the
        // host grants it write access to this very document. Failing either creates no task.
        if (!state_->is_listening_to(env.sender) ||
            !state_->authorized(env.sender, note.doc, Access::Write)) {
            base::logf("sorvane: dropping notification for {} from {}: not a peer this node listens to",
                       note.doc.to_base58(), peer_debug(env.sender));
            return;
        }
        // Relaxed order is enough, as only the uniqueness of the number matters.
        std::uint64_t n = g_notification_counter.fetch_add(1, std::memory_order_relaxed);
        TaskId task = TaskId::for_notification(n);
        notification_tasks_.emplace(n, handle_notification(Effects(task, state_.get()), env.sender,
                                                           std::move(note)));
        ready.push_back(task);
    }
}

// A story that loads a key takes two calls: the first polls it and returns the load in io_tasks,
// the second brings the answer, finds the story as the job's waiter and polls it again.
EventOutputs Engine::handle_event(Event event) {
    EventOutputs out;
    std::vector<TaskId> ready;
    apply(std::move(event), ready);

    for (const TaskId& t : ready) {
        switch (t.kind) {
            case TaskId::Kind::OfStory: {
                auto it = story_tasks_.find(t.number);
                // An unfinished task stays in its table, and one that is already gone is skipped.
                if (it == story_tasks_.end() || !it->second.poll()) break;
                // Moved out before the erase, which destroys the task.
                StoryResult result = it->second.take();
                story_tasks_.erase(it);
                out.story_results.insert_or_assign(t.number, std::move(result));
                break;
            }
            case TaskId::Kind::OfRequest: {
                auto key = std::make_pair(t.peer, t.request);
                auto it = request_tasks_.find(key);
                if (it == request_tasks_.end() || !it->second.poll()) break;
                Response answer = it->second.take();
                request_tasks_.erase(it);
                // Carries the requester's own id, by which it matches the answer.
                out.outgoing.push_back(Envelope{state_->local_peer(), t.peer,
                                                RpcMessage{ResponseMessage{t.request, std::move(answer)}}});
                break;
            }
            case TaskId::Kind::OfNotification: {
                auto it = notification_tasks_.find(t.number);
                if (it == notification_tasks_.end() || !it->second.poll()) break;
                it->second.take();
                notification_tasks_.erase(it);
                break;
            }
        }
    }

    // Gathered after the polls, since these queue new work; done earlier, that work would wait for
    // the next event.
    auto data = state_->take_new_data();
    out.new_data.insert(out.new_data.end(), std::make_move_iterator(data.begin()),
                        std::make_move_iterator(data.end()));
    out.io_tasks = state_->gather_io();
    for (auto& r : state_->gather_requests()) {
        out.outgoing.push_back(Envelope{state_->local_peer(), std::move(r.target),
                                        RpcMessage{RequestMessage{r.id, std::move(r.request)}}});
    }
    for (auto& n : state_->forward_changes()) out.outgoing.push_back(std::move(n));
    return out;
}

// False for an unknown id or a story that already finished. An abandoned story yields no result.
bool Engine::abandon_story(StoryId id) {
    auto it = story_tasks_.find(id);
    if (it == story_tasks_.end()) return false;
    // The frames go first: they hold the futures of the jobs forgotten next.
    story_tasks_.erase(it);
    state_->forget_task(TaskId::for_story(id));
    return true;
}

Event io_completion(IoTaskId id, IoResult result) { return IoCompletion{id, std::move(result)}; }

// The id is returned beside the event because the caller needs it to find the result in
// story_results or to abandon the story.
std::pair<StoryId, Event> story_event(Story story) {
    StoryId id = next_story_id();
    return {id, Event{StoryEvent{id, std::move(story)}}};
}

std::pair<StoryId, Event> add_commits(DocumentId doc, std::vector<NewCommit> commits) {
    return story_event(AddCommits{std::move(commits), doc});
}
std::pair<StoryId, Event> sync_doc(PeerId peer, DocumentId root) {
    return story_event(SyncDoc{std::move(peer), root});
}
std::pair<StoryId, Event> load_doc(DocumentId doc) { return story_event(LoadDoc{doc, nullptr}); }
std::pair<StoryId, Event> load_doc_except(DocumentId doc, CommitSet except) {
    // Shared and const, so copies of the story use one set.
    return story_event(LoadDoc{doc, std::make_shared<const CommitSet>(std::move(except))});
}
std::pair<StoryId, Event> create_doc() { return story_event(CreateDoc{}); }
std::pair<StoryId, Event> add_link(DocumentId from, DocumentId to) {
    return story_event(AddLink{from, to});
}
std::pair<StoryId, Event> add_bundle(DocumentId doc, LoadedBundle bundle) {
    return story_event(AddBundle{std::move(bundle), doc});
}
std::pair<StoryId, Event> listen_on_peer(PeerId peer, SnapshotId snapshot) {
    return story_event(ListenOnPeer{std::move(peer), snapshot});
}

}  // namespace norvex::sorvane
