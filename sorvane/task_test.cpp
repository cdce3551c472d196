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
    key.components.push_back(std::to_string(value));
    CountedLoad load(fx.load(std::move(key)), polls);
    auto loaded = co_await load;
    ++*resumed;
    if (fail) throw SorvaneError("child " + std::to_string(value) + " failed");
    co_return loaded ? value * 10 : value;
}

struct Harness {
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
    for (std::size_t k : {3u, 1u, 0u, 2u}) {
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

}  // namespace
}  // namespace norvex::sorvane
