/*
 * Checks the sync engine from the inside and from the outside. The EffectsState tests issue jobs
 * and requests by hand, collect them with gather_io or gather_requests, answer them by id and poll
 * the waiting result. The EngineLoop tests see only events going in and outputs coming back, so a
 * test plays the host by turning the returned io_tasks into io_completion events. A job has to be
 * gathered before it can be answered, since the gathered task carries the id.
 */
#include "sorvane/engine.hpp"

#include <gtest/gtest.h>

#include "sorvane/harness/host.hpp"
#include "sorvane/harness/values.hpp"
#include "sorvane/records.hpp"

namespace norvex::sorvane {
namespace {

using harness::allow_all;

// Engine cannot be copied or moved; this works because the returned temporary is constructed
// directly in the caller's variable.
Engine make_engine(const char* id = "local") { return Engine(id, allow_all()); }

Envelope request_from(const PeerId& peer, RequestId id, Request r) {
    return Envelope{peer, "local", RpcMessage{RequestMessage{id, std::move(r)}}};
}

// The returned reference points into out, so the outputs must outlive it. A wrong count only
// records a failure; with no message at all, at(0) throws, and std::get throws when the message is
// not a response.
const Response& only_response(const EventOutputs& out) {
    EXPECT_EQ(out.outgoing.size(), 1u);
    return std::get<ResponseMessage>(out.outgoing.at(0).message).response;
}

TEST(EffectsState, GathersLoadsBeforePutsAndOverlaysPendingPuts) {
    EffectsState st("me", allow_all(), {});
    TaskId t = TaskId::for_story(1);
    harness::Values v(1);
    StorageKey base = StorageKey::stratree(v.doc(), CommitCategory::Content);
    StorageKey k = StorageKey::loose_commit(base, v.commit());

    // Issued put first, so the Load, LoadRange, Put order checked below can only come from
    // gather_io grouping by kind.
    auto put = st.issue_put(t, k, Bytes{1});
    auto load = st.issue_load(t, k);
    auto range = st.issue_load_range(t, base);
    auto tasks = st.gather_io();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].kind.index(), 0u);  // Load
    EXPECT_EQ(tasks[1].kind.index(), 1u);  // LoadRange
    EXPECT_EQ(tasks[2].kind.index(), 2u);  // Put
    // Gathering hands each task out once; a second handout would make the host run the put again.
    EXPECT_TRUE(st.gather_io().empty());

    // Storage answers the range without the unconfirmed put: the result still holds it.
    auto waiting = st.complete_io(tasks[1].id, io::LoadRangeResult{});
    EXPECT_EQ(waiting, (std::vector<TaskId>{t}));
    ASSERT_TRUE(range.poll());
    EXPECT_EQ(range.take().to_map().at(k), Bytes{1});

    // A load is never served from pending puts.
    st.complete_io(tasks[0].id, io::LoadResult{});
    ASSERT_TRUE(load.poll());
    EXPECT_FALSE(load.take().has_value());

    // Once confirmed, a put no longer overlays later range loads.
    EXPECT_EQ(st.complete_io(tasks[2].id, io::PutResult{}), (std::vector<TaskId>{t}));
    auto later = st.issue_load_range(t, base);
    auto t2 = st.gather_io();
    st.complete_io(t2[0].id, io::LoadRangeResult{});
    ASSERT_TRUE(later.poll());
    EXPECT_TRUE(later.take().empty());
    EXPECT_TRUE(put.poll());
}

// Puts the host has not confirmed lie over what it answers, in key order: a pending value wins
// under a key the host also holds, and the host's other entries keep their bytes and places.
TEST(EffectsState, PendingPutsLieOverAHostsAnswerInKeyOrder) {
    EffectsState st("me", allow_all(), {});
    TaskId t = TaskId::for_story(1);
    const StorageKey base = StorageKey::stratree(harness::Values(1).doc(), CommitCategory::Content);
    const StorageKey a = base.with_component("a"), b = base.with_component("b"), c = base.with_component("c"),
                     d = base.with_component("d");
    auto put_b = st.issue_put(t, b, Bytes{20});
    auto put_c = st.issue_put(t, c, Bytes{30});
    auto range = st.issue_load_range(t, base);
    auto tasks = st.gather_io();
    ASSERT_EQ(tasks[0].kind.index(), 1u);
    // The host holds a=1, b=2, d=4,4 and the pending puts are b=20 and c=30, so the merge gives
    // a=1, b=20, c=30, d=4,4: b is replaced and c is slotted in between.
    st.complete_io(tasks[0].id, io::LoadRangeResult{RangeEntries::owning({{a, {1}}, {b, {2}}, {d, {4, 4}}})});
    ASSERT_TRUE(range.poll());
    const auto got = range.take();
    const std::vector<std::pair<StorageKey, Bytes>> expected = {{a, {1}}, {b, {20}}, {c, {30}}, {d, {4, 4}}};
    std::vector<std::pair<StorageKey, Bytes>> seen;
    for (const auto e : got) seen.emplace_back(e.key(), Bytes(e.value().begin(), e.value().end()));
    EXPECT_EQ(seen, expected);
}

TEST(EffectsState, StrayCompletionsAndResponsesChangeNothing) {
    EffectsState st("me", allow_all(), {});
    TaskId t = TaskId::for_story(2);
    auto load = st.issue_load(t, StorageKey::blob(BlobHash{}));
    auto tasks = st.gather_io();
    EXPECT_TRUE(st.complete_io(tasks[0].id + 1000000, io::LoadResult{}).empty());
    // The refused answer must leave the job outstanding, or the proper LoadResult below would wake
    // nobody.
    EXPECT_TRUE(st.complete_io(tasks[0].id, io::PutResult{}).empty());  // wrong kind
    EXPECT_FALSE(load.poll());
    EXPECT_EQ(st.complete_io(tasks[0].id, io::LoadResult{Bytes{7}}), (std::vector<TaskId>{t}));
    ASSERT_TRUE(load.poll());
    EXPECT_EQ(load.take(), std::optional<Bytes>(Bytes{7}));

    auto resp = st.issue_request(t, "peer", request::FetchMinimalBundles{});
    auto sent = st.gather_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(st.complete_request("peer", RequestId{}, response::Listen{}).empty());
    // The same id from another peer is not the answer either.
    EXPECT_TRUE(st.complete_request("other", sent[0].id, response::Listen{}).empty());
    // Peer and id decide the match, not the kind: a Listen response completes a
    // FetchMinimalBundles request, so whoever takes the result has to check its type.
    EXPECT_EQ(st.complete_request("peer", sent[0].id, response::Listen{}), (std::vector<TaskId>{t}));
    // The request is spent after its first answer; the later UploadCommits response neither wakes
    // t nor replaces the stored Listen.
    EXPECT_TRUE(st.complete_request("peer", sent[0].id, response::UploadCommits{}).empty());
    ASSERT_TRUE(resp.poll());
    EXPECT_TRUE(std::holds_alternative<response::Listen>(resp.take()));
}

TEST(EffectsState, IoTaskIdsAreUniqueAcrossEngines) {
    EffectsState a("a", allow_all(), {}), b("b", allow_all(), {});
    std::set<IoTaskId> ids;
    // Every issue uses the same task and key, so 50 rounds on two states give 100 ids only if
    // equal loads are not merged and the two states never hand out the same id.
    for (int i = 0; i < 50; ++i) {
        (void)a.issue_load(TaskId::for_story(0), StorageKey::blob(BlobHash{}));
        (void)b.issue_load(TaskId::for_story(0), StorageKey::blob(BlobHash{}));
    }
    for (const auto& t : a.gather_io()) ids.insert(t.id);
    for (const auto& t : b.gather_io()) ids.insert(t.id);
    EXPECT_EQ(ids.size(), 100u);
}

TEST(EngineLoop, StoryWithoutIoFinishesInItsCall) {
    Engine e = make_engine();
    auto [id, ev] = create_doc();
    auto out = e.handle_event(std::move(ev));
    EXPECT_TRUE(out.io_tasks.empty());
    ASSERT_EQ(out.story_results.count(id), 1u);
    DocumentId d = std::get<DocCreated>(out.story_results.at(id)).doc;

    auto [lid, lev] = load_doc(d);
    auto first = e.handle_event(std::move(lev));
    ASSERT_EQ(first.io_tasks.size(), 2u);  // both range loads in one call
    // With one of its two loads answered the story still waits for the other, so this call yields
    // neither a result nor a new task.
    auto one = e.handle_event(io_completion(first.io_tasks[0].id, io::LoadRangeResult{}));
    EXPECT_TRUE(one.story_results.empty());
    EXPECT_TRUE(one.io_tasks.empty());
    auto two = e.handle_event(io_completion(first.io_tasks[1].id, io::LoadRangeResult{}));
    ASSERT_EQ(two.story_results.count(lid), 1u);
    // Two empty ranges mean nothing is stored under the document, which comes back as a result
    // without items even though create_doc has just made the id.
    EXPECT_FALSE(std::get<DocLoaded>(two.story_results.at(lid)).items.has_value());
    EXPECT_EQ(e.pending_task_count(), 0u);
}

TEST(EngineLoop, ASecondStoryUnderTheSameIdReplacesTheFirst) {
    Engine e = make_engine();
    harness::Values v(3);
    // The story builders draw a fresh id per call, so the events are built by hand here to make
    // the ids collide.
    StoryId id = next_story_id();
    auto first = e.handle_event(StoryEvent{id, LoadDoc{v.doc()}});
    auto second = e.handle_event(StoryEvent{id, LoadDoc{v.doc()}});
    ASSERT_EQ(first.io_tasks.size(), 2u);
    ASSERT_EQ(second.io_tasks.size(), 2u);
    for (const auto& t : first.io_tasks) {
        auto out = e.handle_event(io_completion(t.id, io::LoadRangeResult{}));
        EXPECT_TRUE(out.story_results.empty());
    }
    // Summing over both answers accepts the result with whichever one completes the story, and
    // catches it being reported twice.
    std::size_t results = 0;
    for (const auto& t : second.io_tasks) {
        results += e.handle_event(io_completion(t.id, io::LoadRangeResult{})).story_results.size();
    }
    EXPECT_EQ(results, 1u);
}

TEST(EngineLoop, EveryRequestGetsExactlyOneAnswer) {
    Engine e = make_engine();
    harness::Values v(4);
    RequestId rid;
    // Random bytes rather than a default id, so an answer that failed to echo the request's id
    // would be noticed.
    rid.bytes = v.doc().bytes;
    auto out = e.handle_event(incoming(request_from("p", rid, request::FetchBlobPart{v.blob_hash(), 0, 1})));
    ASSERT_EQ(out.io_tasks.size(), 1u);
    auto done = e.handle_event(io_completion(out.io_tasks[0].id, io::LoadResult{}));
    const auto& env = done.outgoing.at(0);
    EXPECT_EQ(env.sender, "local");
    EXPECT_EQ(env.recipient, "p");
    const auto& resp = std::get<ResponseMessage>(env.message);
    EXPECT_EQ(resp.id, rid);
    EXPECT_EQ(std::get<response::Err>(resp.response).text, "no such blob");

    // The id can be used again because its first request has been answered. This request needs no
    // storage, so the answer comes out of the same call.
    auto blob = e.handle_event(incoming(request_from("p", rid, request::UploadBlob{{1, 2}})));
    EXPECT_EQ(std::get<response::Err>(only_response(blob)).text, "UploadBlob is not supported");
}

TEST(EngineLoop, RequestIdsAreKeyedByTheirSender) {
    Engine e = make_engine();
    harness::Values v(5);
    RequestId rid;
    auto a1 = e.handle_event(incoming(request_from("a", rid, request::FetchBlobPart{v.blob_hash(), 0, 0})));
    auto a2 = e.handle_event(incoming(request_from("a", rid, request::FetchBlobPart{v.blob_hash(), 0, 0})));
    auto b = e.handle_event(incoming(request_from("b", rid, request::FetchBlobPart{v.blob_hash(), 0, 0})));
    // The replaced handler's job completes without an answer and without harm.
    auto dropped = e.handle_event(io_completion(a1.io_tasks.at(0).id, io::LoadResult{}));
    EXPECT_TRUE(dropped.outgoing.empty());
    auto answer_a = e.handle_event(io_completion(a2.io_tasks.at(0).id, io::LoadResult{Bytes{}}));
    auto answer_b = e.handle_event(io_completion(b.io_tasks.at(0).id, io::LoadResult{Bytes{}}));
    EXPECT_EQ(answer_a.outgoing.at(0).recipient, "a");
    EXPECT_EQ(answer_b.outgoing.at(0).recipient, "b");
    EXPECT_EQ(e.pending_task_count(), 0u);
}

TEST(EngineLoop, StrayEventsPollNothing) {
    Engine e = make_engine();
    auto io = e.handle_event(io_completion(987654321, io::LoadResult{}));
    EXPECT_TRUE(io.outgoing.empty() && io.io_tasks.empty() && io.story_results.empty());
    // No request is waiting under this id, so the response is dropped. The odd recipient plays no
    // part, as the engine does not look at it.
    auto resp = e.handle_event(
        incoming(Envelope{"p", "someone else", RpcMessage{ResponseMessage{RequestId{}, response::Listen{}}}}));
    EXPECT_TRUE(resp.outgoing.empty() && resp.io_tasks.empty() && resp.story_results.empty());
}

TEST(EngineLoop, RefusesWhatTheHostDoesNotAllow) {
    Engine e("local", [](const PeerId& p, const AccessTarget&, Access a) {
        return p == "friend" || a == Access::Read;
    });
    harness::Values v(6);
    request::UploadCommits up{v.doc(), CommitCategory::Content, {}};
    auto denied = e.handle_event(incoming(request_from("stranger", RequestId{}, up)));
    EXPECT_EQ(std::get<response::Err>(only_response(denied)).text, "access denied");
    EXPECT_TRUE(denied.io_tasks.empty());
    // The upload lists no commits, so once allowed it is answered in the same call.
    auto allowed = e.handle_event(incoming(request_from("friend", RequestId{}, up)));
    EXPECT_TRUE(std::holds_alternative<response::UploadCommits>(only_response(allowed)));

    // With a null authorizer the request is refused with the same text; a missing callback does
    // not count as permission.
    Engine closed("local", nullptr);
    auto none = closed.handle_event(incoming(request_from("p", RequestId{}, request::FetchMinimalBundles{v.doc()})));
    EXPECT_EQ(std::get<response::Err>(only_response(none)).text, "access denied");
}

}  // namespace
}  // namespace norvex::sorvane
