/*
 * Exercises the coroutine building blocks: the queued lock, jobs on a worker pool, the watched
 * value and the deadline wrapper. Each test has its own io_context and hands one main coroutine to
 * run; that coroutine spawns others on the same executor, lets them reach their waiting points
 * with settle, and then acts. State shared between coroutines needs no locking because they share
 * one thread, while flags touched by pool threads are atomic. Conditions that depend on timers or
 * other threads are polled with a time limit.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/core/async_mutex.hpp"
#include "net/core/deadline.hpp"
#include "net/core/error.hpp"
#include "net/core/pool_job.hpp"
#include "net/core/watch.hpp"
#include "net/testing/run.hpp"

namespace norvex::net {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Lets every coroutine that can move do so (the executor is single-threaded).
asio::awaitable<void> settle() {
    // One coroutine's step can make another ready, so a single turn is not enough. Eight rounds
    // cover the short chains in these tests.
    for (int i = 0; i < 8; ++i) co_await testing::sleep_for(0ms);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    asio::io_context io;
    AsyncMutex m(io.get_executor());
    std::vector<int> order;
    // The closure is a temporary that lives until the whole run call has returned, so the
    // coroutine can use its captures across every suspension.
    run(io, [&]() -> asio::awaitable<void> {
        auto first = co_await m.lock();
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 4; ++i) {
            // The index is captured by value because the coroutine goes on after the loop has
            // changed or destroyed it.
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto g = co_await m.lock();
                order.push_back(i);
                co_await testing::sleep_for(1ms);
            }, asio::detached);
        }
        // All four must be queued before the release below, or the test would not show the order
        // of the queue.
        co_await settle();
        EXPECT_EQ(m.waiters(), 4u);
        // A try_lock must not overtake the queue at the moment of release.
        first.unlock();
        // No waiter has run since the unlock, yet the lock is already taken: the release passes it
        // straight to the head of the queue instead of freeing it for a moment.
        EXPECT_FALSE(m.try_lock());
        // The last waiter still holds the lock for its 1 ms after it wrote its number, so the
        // lock ends free only once every waiter has finished.
        EXPECT_TRUE(co_await testing::eventually([&] { return order.size() == 4 && !m.locked(); }, 5s));
        EXPECT_EQ(m.waiters(), 0u);
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndNeverHoldsTheLock) {
    asio::io_context io;
    AsyncMutex m(io.get_executor());
    run(io, [&]() -> asio::awaitable<void> {
        auto held = co_await m.lock();
        // Gives up before the lock is free.
        auto gave_up = co_await within(20ms, m.lock());
        EXPECT_FALSE(gave_up.has_value());
        EXPECT_EQ(m.waiters(), 0u);
        // If the abandoned waiter were still queued, this release would hand the lock to a
        // coroutine that no longer wants it, and it would stay locked.
        held.unlock();
        EXPECT_FALSE(m.locked());
        auto again = m.try_lock();
        EXPECT_TRUE(again.owns_lock());
    }());
}

TEST(AsyncMutex, ALockThatReachesACancelledWaiterIsPassedOn) {
    asio::io_context io;
    AsyncMutex m(io.get_executor());
    bool third_got_it = false;
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await m.lock();
        asio::cancellation_signal cancel;
        bool second_threw = false;
        // Spawned before the third coroutine so that it heads the queue and is the one the release
        // picks.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            try {
                auto g = co_await m.lock();
                ADD_FAILURE() << "the cancelled waiter got the lock";
            } catch (const NetError& e) {
                second_threw = e.kind() == NetError::Kind::Cancelled;
            }
        }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            third_got_it = true;
        }, asio::detached);
        // Both coroutines have to be waiting by now; a cancellation sent earlier would not meet a
        // lock on its way.
        co_await settle();
        // Both happen before the second waiter runs again: the lock reaches it while it is
        // being cancelled.
        held.unlock();
        cancel.emit(asio::cancellation_type::terminal);
        // The third waiter can get the lock only if the cancelled one gives back what it was
        // handed. Were it dropped, this wait would run out and the check after run would fail.
        co_await testing::eventually([&] { return third_got_it; }, 5s);
        EXPECT_TRUE(second_threw);
    }());
    EXPECT_TRUE(third_got_it);
}

TEST(AsyncMutex, AGuardHandedToAPoolJobHoldsTheLockUntilTheJobEnds) {
    asio::io_context io;
    base::rt::WorkerPool pool(1);
    AsyncMutex m(io.get_executor());
    // Atomic because the pool thread and the executor thread both use these flags. They are
    // declared outside the coroutine since the job outlives the block that starts it.
    std::atomic<bool> release{false};
    std::atomic<bool> job_running{false};
    std::atomic<bool> job_done{false};
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            // Shared so that the copy given to the job keeps the guard alive when this block ends
            // and drops its own.
            auto g = std::make_shared<AsyncMutex::Guard>(co_await m.lock());
            auto job = PoolJob<void>::start(pool, ex, [&] {
                job_running = true;
                while (!release) std::this_thread::sleep_for(1ms);
                job_done = true;
            }, g);
            // The coroutine that started the job walks away without waiting for it.
        }
        co_await testing::eventually([&] { return job_running.load(); }, 5s);
        EXPECT_TRUE(m.locked());
        bool next_ran_after_job = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            // Records whether the job had finished at the moment the lock arrived. Had the guard
            // been released at the end of the block above, this would read false while the job was
            // still spinning.
            next_ran_after_job = job_done.load();
        }, asio::detached);
        co_await settle();
        // Set only after settle, so the other coroutine is already queued while the job still
        // holds the lock.
        release = true;
        co_await testing::eventually([&] { return !m.locked(); }, 5s);
        EXPECT_TRUE(next_ran_after_job);
    }());
}

TEST(PoolJob, GivesTheResultOrTheExceptionOnTheExecutor) {
    asio::io_context io;
    base::rt::WorkerPool pool(2);
    run(io, [&]() -> asio::awaitable<void> {
        auto caller = std::this_thread::get_id();
        // The job returns its own thread's id, which proves it ran elsewhere. The check two lines
        // down proves that the coroutine came back to the thread it left.
        auto worker = co_await on_pool(pool, [] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        bool threw = false;
        try {
            // The return type is spelled out because a body that only throws would be deduced as
            // void.
            co_await on_pool(pool, []() -> int { throw std::runtime_error("from the pool"); });
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "from the pool";
        }
        EXPECT_TRUE(threw);
    }());
}

TEST(Watch, ReadersSeeOnlyTheNewestValueAndCloseEndsTheirWait) {
    asio::io_context io;
    Watch<int> w(io.get_executor(), 0);
    std::vector<int> seen;
    bool ended = false;
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            std::uint64_t v = 0;
            // The reader passes the version it last saw, so a send made while it sleeps is noticed
            // at the next call. An empty result means the watch was closed, and ends the loop.
            while (auto next = co_await w.changed(v)) {
                v = *next;
                seen.push_back(w.get());
                // A slow reader: sends in the meantime coalesce.
                co_await testing::sleep_for(20ms);
            }
            ended = true;
        }, asio::detached);
        w.send(1);
        // Lets the reader take 1 before the next sends replace it. It is then asleep while 2, 3, 4
        // and 5 arrive, and wakes to find only 5, hence the expected {1, 5}.
        co_await settle();
        for (int i = 2; i <= 5; ++i) w.send(i);
        co_await testing::eventually([&] { return !seen.empty() && seen.back() == 5; }, 5s);
        EXPECT_TRUE(co_await w.wait_for([](int v) { return v >= 5; }));
        w.close();
        co_await testing::eventually([&] { return ended; }, 5s);
        // The value stays 5 and no more can come after the close, so the wait has to give false
        // rather than hang.
        EXPECT_FALSE(co_await w.wait_for([](int v) { return v > 5; }));
    }());
    EXPECT_EQ(seen, (std::vector<int>{1, 5}));
}

TEST(Deadline, AFailureThatComesFirstIsRethrownAndAResultIsKept) {
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
        auto quick = co_await within(5s, []() -> asio::awaitable<int> { co_return 7; }());
        EXPECT_EQ(quick, 7);
        // The inner sleep is far longer than the limit, so the empty result can only come from the
        // deadline.
        auto slow = co_await within(10ms, []() -> asio::awaitable<int> {
            co_await testing::sleep_for(5s);
            co_return 1;
        }());
        EXPECT_FALSE(slow.has_value());
        bool threw = false;
        try {
            co_await within(5s, []() -> asio::awaitable<void> {
                throw std::runtime_error("first");
                // Never reached, but it makes the lambda a coroutine, so the throw happens inside
                // within. Without it the lambda would be a plain function that throws while the
                // argument is being evaluated, and the test would pass without testing within.
                co_return;
            }());
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
    }());
}

}  // namespace
}  // namespace norvex::net
