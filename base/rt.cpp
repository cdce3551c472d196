/*
 * Lets background loops wait on a replaceable clock and runs queued tasks on worker threads. A
 * Notifier shares a WaitState (mutex, condition variable, pending flag) with its clock: the
 * Notifier decides why a wait ends, the clock just blocks. ManualClock remembers the states that
 * blocked on it, so that advance() can wake them to look at the new time. Locks nest one way, the
 * wait's mutex first and the clock's inside it.
 */
#include "base/rt.hpp"

#include <algorithm>

namespace norvex::base::rt {

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

void SystemClock::block(const std::shared_ptr<WaitState>& state, std::unique_lock<std::mutex>& lock,
                        std::stop_token stop, SteadyTime deadline) {
    state->cv.wait_until(lock, stop, deadline, [&] { return state->pending; });
}

ManualClock::ManualClock(SystemTime start) : start_(start) {}

SteadyTime ManualClock::now() const {
    return SteadyTime{} + std::chrono::nanoseconds(offset_ns_.load());
}

SystemTime ManualClock::system_now() const {
    return start_ + std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(offset_ns_.load()));
}

void ManualClock::advance(Duration d) {
    // Collected under the clock's mutex but woken after its release: block() takes that mutex
    // while holding a wait's, so nesting them the other way here could deadlock.
    std::vector<std::shared_ptr<WaitState>> live;
    {
        std::lock_guard lock(mutex_);
        offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (auto s = it->lock()) {
                live.push_back(std::move(s));
                ++it;
            } else {
                it = waits_.erase(it);
            }
        }
    }
    // Taking each wait's mutex orders this wake after a waiter's last look at the time.
    for (auto& s : live) {
        std::lock_guard lock(s->mutex);
        s->cv.notify_all();
    }
}

void ManualClock::wait_for_sleepers(size_t n) const {
    std::unique_lock lock(mutex_);
    sleepers_cv_.wait(lock, [&] { return sleepers_ >= n; });
}

void ManualClock::block(const std::shared_ptr<WaitState>& state, std::unique_lock<std::mutex>& lock,
                        std::stop_token stop, SteadyTime deadline) {
    {
        std::lock_guard g(mutex_);
        bool known = std::any_of(waits_.begin(), waits_.end(),
                                 [&](const std::weak_ptr<WaitState>& w) { return w.lock() == state; });
        // A Notifier reuses one state for its waits, so it is registered once; advance() drops the
        // entry after the state is gone.
        if (!known) waits_.push_back(state);
        ++sleepers_;
    }
    sleepers_cv_.notify_all();
    // Checked after registering: an advance that happened before this point is seen here, one
    // that happens after it will notify us.
    if (now() < deadline) {
        state->cv.wait(lock, stop, [&] { return state->pending || now() >= deadline; });
    }
    std::lock_guard g(mutex_);
    --sleepers_;
}

Notifier::Notifier(Clock& clock) : clock_(clock), state_(std::make_shared<Clock::WaitState>()) {}

void Notifier::notify() {
    {
        std::lock_guard lock(state_->mutex);
        state_->pending = true;
    }
    state_->cv.notify_all();
}

WakeReason Notifier::wait_until(std::stop_token stop, SteadyTime deadline) {
    std::unique_lock lock(state_->mutex);
    for (;;) {
        // Stop wins over a pending notify, and a notify over a passed deadline.
        if (stop.stop_requested()) return WakeReason::Stopped;
        if (state_->pending) {
            state_->pending = false;
            return WakeReason::Notified;
        }
        if (clock_.now() >= deadline) return WakeReason::Deadline;
        clock_.block(state_, lock, stop, deadline);
    }
}

WakeReason Notifier::wait_for(std::stop_token stop, Duration d) {
    // The deadline is fixed once, so early returns from block() do not lengthen the wait.
    return wait_until(std::move(stop), clock_.now() + d);
}

bool sleep_for(Clock& clock, std::stop_token stop, Duration d) {
    Notifier n(clock);
    return n.wait_for(std::move(stop), d) == WakeReason::Deadline;
}

WakeReason wait_next_sync_tick(Notifier& signal, Duration period, Duration settle, std::stop_token stop) {
    const WakeReason r = signal.wait_for(stop, period);
    if (r != WakeReason::Notified) return r;
    // The settle sleeps on a Notifier of its own, which leaves `signal` untouched. With a period
    // of 300 s and a settle of 3 s, a signal at 10 s ends the tick at 13 s.
    return sleep_for(signal.clock(), std::move(stop), settle) ? WakeReason::Notified : WakeReason::Stopped;
}

WorkerPool::WorkerPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, or a worker between its check and its sleep could miss the wake and
        // block the join.
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Woken with an empty queue means stopping; queued tasks still run first.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, so other workers can take tasks meanwhile and a task may post more.
        task();
    }
}

}  // namespace norvex::base::rt
