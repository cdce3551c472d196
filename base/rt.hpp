#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
#include <deque>

namespace norvex::base::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Notifier;

// Every delay of a background loop goes through a Clock so tests can advance time instead of
// sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime now() const = 0;
    virtual SystemTime system_now() const = 0;

protected:
    friend class Notifier;
    struct WaitState;
    // Blocks while holding `lock` of `state` until woken by its condition variable, a stop
    // request, or (at the latest) `deadline`. Spurious returns are allowed; the caller loops.
    virtual void block(const std::shared_ptr<WaitState>& state, std::unique_lock<std::mutex>& lock,
                       std::stop_token stop, SteadyTime deadline) = 0;
};

struct Clock::WaitState {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool pending = false;
};

// The process clock.
Clock& system_clock();

class SystemClock final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }

protected:
    void block(const std::shared_ptr<WaitState>& state, std::unique_lock<std::mutex>& lock, std::stop_token stop,
               SteadyTime deadline) override;
};

// A clock that moves only when a test advances it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime{});
    SteadyTime now() const override;
    SystemTime system_now() const override;
    void advance(Duration d);
    // Waits (in real time) until at least `n` waits are blocked on this clock, so a test can
    // advance past a deadline that is known to be armed.
    void wait_for_sleepers(size_t n) const;

protected:
    void block(const std::shared_ptr<WaitState>& state, std::unique_lock<std::mutex>& lock, std::stop_token stop,
               SteadyTime deadline) override;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable sleepers_cv_;
    std::atomic<int64_t> offset_ns_{0};
    SystemTime start_;
    size_t sleepers_ = 0;
    std::vector<std::weak_ptr<WaitState>> waits_;
};

enum class WakeReason { Notified, Deadline, Stopped };

// Wakes one background loop early ("there is work"). A notify that arrives while nobody waits
// is remembered and ends the next wait at once.
class Notifier {
public:
    explicit Notifier(Clock& clock = system_clock());
    void notify();
    WakeReason wait_until(std::stop_token stop, SteadyTime deadline);
    WakeReason wait_for(std::stop_token stop, Duration d);
    Clock& clock() const { return clock_; }

private:
    Clock& clock_;
    std::shared_ptr<Clock::WaitState> state_;
};

// Sleeps on `clock` unless stopped first; true when the full delay passed.
bool sleep_for(Clock& clock, std::stop_token stop, Duration d);

// The wait between two passes of a background loop, on the signal's clock: ends once `period`
// has passed since the call, or `settle` after the signal was given (a pending one counts at
// once). A signal given during the settle stays pending for the next wait, so work that lands
// then is not missed. Stopped when the stop token fires, else Deadline or Notified.
WakeReason wait_next_sync_tick(Notifier& signal, Duration period, Duration settle, std::stop_token stop = {});

// A fixed set of threads running submitted tasks in order of submission. The destructor runs
// what is queued, then joins.
class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> task);

    template <typename F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        post([task] { (*task)(); });
        return fut;
    }

    size_t size() const { return threads_.size(); }

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace norvex::base::rt
