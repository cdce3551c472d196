/*
 * Checks the waits and the worker pool. The tests on a ManualClock start a waiting thread, let
 * wait_for_sleepers() confirm that it is blocked, then advance the time, notify or stop, and join
 * before reading the final outcome. A result of -1 means that the wait has not ended, since the
 * WakeReason values start at 0.
 */
#include "base/rt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace norvex::base::rt;
using namespace std::chrono_literals;

TEST(Rt, ManualClockWakesAtDeadlineOnlyWhenAdvanced) {
    ManualClock clock;
    Notifier n(clock);
    std::atomic<int> result{-1};
    std::jthread waiter([&](std::stop_token st) { result = static_cast<int>(n.wait_for(st, 300s)); });
    // The deadline is taken from the clock when the wait starts. Advancing 299 s before that would
    // put it at 599 s, and the 1 s below would not reach it.
    clock.wait_for_sleepers(1);
    clock.advance(299s);
    EXPECT_EQ(result.load(), -1);
    clock.advance(1s);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(WakeReason::Deadline));
}

TEST(Rt, NotifyAndStopEndWaitsEarly) {
    ManualClock clock;
    Notifier n(clock);
    n.notify();  // remembered before anyone waits
    EXPECT_EQ(n.wait_for(std::stop_token{}, 1h), WakeReason::Notified);

    std::atomic<int> result{-1};
    std::jthread waiter([&](std::stop_token st) { result = static_cast<int>(n.wait_for(st, 1h)); });
    clock.wait_for_sleepers(1);
    n.notify();
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(WakeReason::Notified));

    std::jthread stopped([&](std::stop_token st) { result = static_cast<int>(n.wait_for(st, 1h)); });
    // The previous waiter left the count before it was joined, so one sleeper means this thread.
    clock.wait_for_sleepers(1);
    stopped.request_stop();
    stopped.join();
    EXPECT_EQ(result.load(), static_cast<int>(WakeReason::Stopped));
}

TEST(Rt, SyncTickSettlesAfterASignalAndKeepsLaterOnesPending) {
    ManualClock clock;
    Notifier n(clock);
    std::atomic<int> result{-1};
    auto wait = [&] {
        return std::jthread([&](std::stop_token st) {
            result = static_cast<int>(wait_next_sync_tick(n, 300s, 3s, st));
        });
    };
    {  // idle: the period
        auto t = wait();
        clock.wait_for_sleepers(1);
        clock.advance(299s);
        EXPECT_EQ(result.load(), -1);
        clock.advance(1s);
        t.join();
        EXPECT_EQ(result.load(), static_cast<int>(WakeReason::Deadline));
    }
    {  // a signal settles 3 s instead of ending the wait at once; one given during the settle stays
       // pending, and many collapse into it
        result = -1;
        n.notify();
        auto t = wait();
        clock.wait_for_sleepers(1);  // the settle is the only sleeper
        n.notify();
        n.notify();
        clock.advance(2s);
        EXPECT_EQ(result.load(), -1);
        clock.advance(1s);
        t.join();
        EXPECT_EQ(result.load(), static_cast<int>(WakeReason::Notified));
    }
    {  // the pending one counts at once, then settles
        // No notify() here: the signal left over from the previous block ends the period wait, so
        // 3 s are enough.
        result = -1;
        auto t = wait();
        clock.wait_for_sleepers(1);
        clock.advance(3s);
        t.join();
        EXPECT_EQ(result.load(), static_cast<int>(WakeReason::Notified));
    }
    {  // nothing left pending after it
        result = -1;
        auto t = wait();
        clock.wait_for_sleepers(1);
        clock.advance(3s);
        // With a signal still pending, the 3 s would have ended the settle; this wait is in its
        // 300 s period.
        EXPECT_EQ(result.load(), -1);
        t.request_stop();
        t.join();
        EXPECT_EQ(result.load(), static_cast<int>(WakeReason::Stopped));
    }
}

TEST(Rt, SystemClockWaitTimesOut) {
    Notifier n;
    EXPECT_EQ(n.wait_for(std::stop_token{}, 1ms), WakeReason::Deadline);
}

TEST(Rt, WorkerPoolRunsEverythingAndReturnsResults) {
    std::atomic<int> sum{0};
    std::future<int> answer;
    {
        WorkerPool pool(3);
        for (int i = 1; i <= 100; ++i) pool.post([&sum, i] { sum += i; });
        answer = pool.submit([] { return 42; });
        auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
        // The packaged_task carries the exception to the future, so it does not leave the worker
        // thread.
        EXPECT_THROW(failing.get(), std::runtime_error);
    }
    // The pool's destructor has drained the queue and joined, so the whole sum is in: 100 * 101 /
    // 2 = 5050.
    EXPECT_EQ(sum.load(), 5050);
    EXPECT_EQ(answer.get(), 42);
}

}  // namespace
