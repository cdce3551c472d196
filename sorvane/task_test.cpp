/*
 * Drives joins by hand, with no engine loop: a poll starts children, gather_io hands over the
 * loads they issued, complete_io finishes chosen ones, and the next poll resumes the children that
 * waited on them. Completing a job resumes nothing by itself, so each round needs that order.
 * Children report through raw pointers to counters declared ahead of the join, which must outlive
 * its frames.
 */
#include "sorvane/task.hpp"

#include <gtest/gtest.h>

#include "sorvane/effects.hpp"
#include "sorvane/error.hpp"
#include "sorvane/harness/host.hpp"

namespace norvex::sorvane {
namespace {

// A load that counts how often it is polled.
struct CountedLoad final : Pollable, AwaitableBy<CountedLoad> {
    CountedLoad(JobFuture<std::optional<Bytes>> f, int* counter) : job(std::move(f)), polls(counter) {}
    bool poll() override {
        if (polls != nullptr) ++*polls;
        return job.poll();
    }
    std::optional<Bytes> take() { return job.take(); }
    JobFuture<std::optional<Bytes>> job;
    int* polls;
};

// A child that waits on one load and counts how often it is resumed.
Task<int> child(Effects fx, int value, int* resumed, bool fail, int* polls = nullptr) {
    StorageKey key = StorageKey::blob(BlobHash{});
    // Gives each child a key of its own, since the hash is the same for all.
    key.components.push_back(std::to_string(value));
    // Must be a named local: the promise keeps a raw pointer to it while the child is suspended,
    // so it has to live in the frame.
    CountedLoad load(fx.load(std::move(key)), polls);
    auto loaded = co_await load;
    ++*resumed;
    if (fail) throw SorvaneError("child " + std::to_string(value) + " failed");
    co_return loaded ? value * 10 : value;
}

struct Harness {
    // Effects takes a pointer to this, so the harness is declared before the join in each test and
    // destroyed after it.
    EffectsState state{"me", harness::allow_all(), {}};
    Effects fx() { return Effects(TaskId::for_story(0), &state); }
};

TEST(JoinAll, ResultsInInputOrderAndOnlyWokenChildrenResume) {
    Harness h;
    std::vector<int> resumed(4, 0), polls(4, 0);
    std::vector<Task<int>> children;
    for (std::size_t i = 0; i < 4; ++i) {
        children.push_back(child(h.fx(), static_cast<int>(i), &resumed[i], false, &polls[i]));
    }
    auto join = join_all(std::move(children));
    ASSERT_FALSE(join.poll());
    auto jobs = h.state.gather_io();
    ASSERT_EQ(jobs.size(), 4u);  // every child's first job in the same step
    // Completing out of input order shows that results are placed by child index, not by time of
    // completion. Only the last one, k == 2, finishes the join.
    for (std::size_t k : {3u, 1u, 0u, 2u}) {
        // Only child 1 gets bytes and returns 1 * 10; the others find nothing and return their own
        // value, hence {0, 10, 2, 3}.
        h.state.complete_io(jobs[k].id, io::LoadResult{k == 1 ? std::optional<Bytes>(Bytes{}) : std::nullopt});
        bool done = join.poll();
        EXPECT_EQ(done, k == 2);
        EXPECT_EQ(resumed[k], 1);
    }
    EXPECT_EQ(resumed, (std::vector<int>{1, 1, 1, 1}));
    // Polled when started and once when woken: never for another child's completion.
    EXPECT_EQ(polls, (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(join.take(), (std::vector<int>{0, 10, 2, 3}));
}

TEST(JoinAll, TheFirstFailureFailsTheJoin) {
    Harness h;
    int resumed = 0;
    std::vector<Task<int>> children;
    children.push_back(child(h.fx(), 0, &resumed, false));
    children.push_back(child(h.fx(), 1, &resumed, true));
    auto join = join_all(std::move(children));
    ASSERT_FALSE(join.poll());
    auto jobs = h.state.gather_io();
    // Child 0's load stays pending, so the join has to finish on the failure alone.
    h.state.complete_io(jobs[1].id, io::LoadResult{});
    ASSERT_TRUE(join.poll());
    EXPECT_THROW(join.take(), SorvaneError);
}

TEST(JoinAll, LimitBoundsWhatIsInFlight) {
    Harness h;
    std::vector<int> resumed(5, 0);
    std::vector<Task<int>> children;
    for (int i = 0; i < 5; ++i) children.push_back(child(h.fx(), i, &resumed[static_cast<std::size_t>(i)], false));
    auto join = join_all(std::move(children), 2);
    std::size_t done = 0, most = 0;
    bool finished = join.poll();
    while (!finished) {
        auto jobs = h.state.gather_io();
        // Counted before this round's jobs complete, when the number in flight is at its highest.
        // Five children under a limit of 2 go in rounds of 2, 2 and 1.
        most = std::max(most, h.state.pending_job_count());
        ASSERT_FALSE(jobs.empty());
        for (const auto& j : jobs) h.state.complete_io(j.id, io::LoadResult{});
        done += jobs.size();
        finished = join.poll();
    }
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(most, 2u);
    EXPECT_EQ(join.take(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// Each frame holds a copy of the token until the frame itself goes.
Task<> held_child(Effects fx, int value, std::shared_ptr<char> /*token*/, int* resumed) {
    StorageKey key = StorageKey::blob(BlobHash{});
    key.components.push_back(std::to_string(value));
    co_await fx.load(std::move(key));
    ++*resumed;
}

// Made as they start and let go once over: only the children in flight have frames, and a
// failure still fails the join.
TEST(JoinAll, MadeChildrenLiveOnlyWhileInFlight) {
    for (const bool fail_third : {false, true}) {
        Harness h;
        auto token = std::make_shared<char>();
        // Leaves out the test's own reference. The make lambda captures the token by reference, so
        // copying it into the join adds none.
        auto frames = [&] { return static_cast<int>(token.use_count()) - 1; };
        int resumed = 0, made = 0, most = 0;
        auto make = [&](std::size_t i) -> Task<> {
            ++made;
            // The co_return makes this lambda a coroutine, so the throw is kept in its promise and
            // surfaces as a failed task; without it the exception would leave make itself.
            if (fail_third && i == 2) return []() -> Task<> { throw SorvaneError("third failed"); co_return; }();
            return held_child(h.fx(), static_cast<int>(i), token, &resumed);
        };
        auto join = join_all_made(6, make, 2);
        bool finished = join.poll();
        while (!finished) {
            most = std::max(most, frames());
            // At most two children are made but not yet resumed: 2 made with 0 resumed, then 4
            // with 2.
            EXPECT_LE(made, resumed + 2);
            auto jobs = h.state.gather_io();
            ASSERT_FALSE(jobs.empty());
            for (const auto& j : jobs) h.state.complete_io(j.id, io::LoadResult{});
            finished = join.poll();
        }
        if (fail_third) {
            EXPECT_THROW(join.take(), SorvaneError);
            // The counts below hold only for a full run: here making stops at the third child.
            continue;
        }
        join.take();
        EXPECT_EQ(resumed, 6);
        EXPECT_EQ(made, 6);
        EXPECT_EQ(most, 2);
        // The join is still alive here, so the frames went as each child finished, not with the
        // join.
        EXPECT_EQ(frames(), 0);
    }
}

}  // namespace
}  // namespace norvex::sorvane
