#pragma once

// The engine's task runtime: lazily started C++20 coroutines that are polled, never woken.
// A poll resumes a task until it waits on something unfinished; the engine polls a task again
// when a job it waits on completes. Everything runs on the thread that polls.
//
// g++ 12 destroys an aggregate temporary written inside a co_await expression twice
// (`co_await f(Agg{...})`): build such arguments as named locals and move them in.

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace norvex::sorvane {

class Pollable {
public:
    // True once finished; polling a finished one again is harmless.
    virtual bool poll() = 0;

protected:
    ~Pollable() = default;
};

// Joins poll only the children that something happened to. A job future that has to wait
// records the waker of the join child being polled (and, through `parent`, of every
// enclosing join); completing the job wakes that chain, queueing each child with its join.
struct Waker {
    bool set = false;
    std::size_t index = 0;
    std::shared_ptr<std::vector<std::size_t>> queue;
    std::shared_ptr<Waker> parent;
};

namespace detail {
inline thread_local const std::shared_ptr<Waker>* current_waker = nullptr;
}  // namespace detail

// The waker a pending job future should keep: that of the join child now being polled.
inline std::shared_ptr<Waker> current_waker() {
    return detail::current_waker != nullptr ? *detail::current_waker : nullptr;
}

inline void wake(const std::shared_ptr<Waker>& w) {
    for (Waker* f = w.get(); f != nullptr; f = f->parent.get()) {
        if (!f->set) {
            f->set = true;
            f->queue->push_back(f->index);
        }
    }
}

namespace detail {

struct PromiseBase {
    Pollable* waiting_on = nullptr;
    std::exception_ptr error;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    void return_void() {}
};

}  // namespace detail

// Anything pollable that hands out its result once can be awaited inside a Task: awaiting
// polls it at once, and a parent's poll re-polls it until it finishes.
template <typename Derived>
struct AwaitableBy {
    bool await_ready() { return static_cast<Derived*>(this)->poll(); }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        h.promise().waiting_on = static_cast<Derived*>(this);
    }
    decltype(auto) await_resume() { return static_cast<Derived*>(this)->take(); }
};

template <typename T = void>
class [[nodiscard]] Task final : public Pollable, public AwaitableBy<Task<T>> {
public:
    struct promise_type : detail::Promise<T> {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };

    Task() = default;
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const { return static_cast<bool>(h_); }
    bool done() const { return h_ && h_.done(); }
    bool failed() const { return done() && h_.promise().error != nullptr; }

    bool poll() override {
        if (!h_) return true;
        if (h_.done()) return true;
        auto& p = h_.promise();
        if (p.waiting_on != nullptr) {
            if (!p.waiting_on->poll()) return false;
            p.waiting_on = nullptr;
        }
        h_.resume();
        return h_.done();
    }

    // The result of a finished task; rethrows what the task threw.
    T take() {
        auto& p = h_.promise();
        if (p.error) std::rethrow_exception(p.error);
        if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    void reset() {
        if (h_) h_.destroy();
        h_ = {};
    }
    std::coroutine_handle<promise_type> h_;
};

// Runs several tasks side by side: each is started in the poll that starts the join, so all
// their first jobs are issued in the same handling step (at most `limit` in flight when given).
// Results come in input order; the first task that fails fails the join, and the others are
// dropped with it. Later polls look only at the children that were woken.
template <typename T>
class [[nodiscard]] JoinAll final : public Pollable, public AwaitableBy<JoinAll<T>> {
public:
    explicit JoinAll(std::vector<Task<T>> tasks, std::size_t limit = 0)
        : tasks_(std::move(tasks)),
          wakers_(tasks_.size()),
          limit_(limit == 0 ? tasks_.size() : limit),
          remaining_(tasks_.size()),
          woken_(std::make_shared<std::vector<std::size_t>>()) {}
    // Makes each task only as it starts and lets its frame go once it is over, so that a join
    // over many tasks under a limit holds only the frames in flight, not one per task.
    JoinAll(std::size_t count, std::function<Task<T>(std::size_t)> make, std::size_t limit)
        requires std::is_void_v<T>
        : tasks_(count),
          wakers_(count),
          make_(std::move(make)),
          over_(count, 0),
          limit_(limit == 0 ? count : limit),
          remaining_(count),
          woken_(std::make_shared<std::vector<std::size_t>>()) {}

    bool poll() override {
        if (error_ || remaining_ == 0) return true;
        if (!polled_) {
            polled_ = true;
            parent_ = current_waker();
        }
        std::vector<std::size_t> woken;
        woken.swap(*woken_);
        std::sort(woken.begin(), woken.end());
        for (std::size_t i : woken) {
            if ((make_ && over_[i]) || tasks_[i].done()) continue;
            if (step(i)) return true;
        }
        while (started_ < tasks_.size() && started_ - finished_ < limit_) {
            std::size_t i = started_++;
            if (make_) tasks_[i] = make_(i);
            wakers_[i] = std::make_shared<Waker>(Waker{false, i, woken_, parent_});
            if (step(i)) return true;
        }
        return remaining_ == 0;
    }

    auto take() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            std::vector<T> out;
            out.reserve(tasks_.size());
            for (auto& t : tasks_) out.push_back(t.take());
            return out;
        }
    }

private:
    // Polls task i with its waker in force; true when the join is over because it failed.
    bool step(std::size_t i) {
        wakers_[i]->set = false;
        const auto* saved = detail::current_waker;
        detail::current_waker = &wakers_[i];
        bool finished = tasks_[i].poll();
        detail::current_waker = saved;
        if (!finished) return false;
        --remaining_;
        ++finished_;
        if (tasks_[i].failed()) {
            try {
                tasks_[i].take();
            } catch (...) {
                // A task may fail with any type, and the join must hand on exactly that
                // failure: it is kept here and rethrown to whoever awaits the join.
                error_ = std::current_exception();
            }
            return true;
        }
        if (make_) {
            over_[i] = 1;
            tasks_[i] = Task<T>{};
            wakers_[i].reset();
        }
        return false;
    }

    std::vector<Task<T>> tasks_;
    std::vector<std::shared_ptr<Waker>> wakers_;
    std::function<Task<T>(std::size_t)> make_;
    std::vector<char> over_;  // with make_: the tasks whose frames are gone
    std::size_t limit_;
    std::size_t remaining_;
    std::size_t started_ = 0;
    std::size_t finished_ = 0;
    bool polled_ = false;
    std::shared_ptr<Waker> parent_;
    std::shared_ptr<std::vector<std::size_t>> woken_;
    std::exception_ptr error_;
};

template <typename T>
JoinAll<T> join_all(std::vector<Task<T>> tasks, std::size_t limit = 0) {
    return JoinAll<T>(std::move(tasks), limit);
}

// The join of `count` tasks, task i made by `make(i)` as it starts (see JoinAll).
inline JoinAll<void> join_all_made(std::size_t count, std::function<Task<void>(std::size_t)> make,
                                   std::size_t limit) {
    return JoinAll<void>(count, std::move(make), limit);
}

}  // namespace norvex::sorvane
