#pragma once

// Every line the process logs while one of these lives, for tests that check what was said.
// Only one may live at a time: it owns the process's single log sink.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace norvex::testing {

class LogCapture {
public:
    LogCapture() { base::set_log_sink(&LogCapture::sink, this); }
    ~LogCapture() { base::set_log_sink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard l(mutex_);
        return lines_;
    }
    // The lines so far, and none kept after.
    std::vector<std::string> take() {
        std::lock_guard l(mutex_);
        return std::exchange(lines_, {});
    }
    void clear() { take(); }
    // Every line, each ended by a newline.
    std::string all() const {
        std::string out;
        for (const auto& l : lines()) out.append(l).append("\n");
        return out;
    }
    // The lines that contain `part`.
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.find(part) != std::string::npos) out.push_back(std::move(l));
        }
        return out;
    }
    std::size_t count(std::string_view part) const { return matching(part).size(); }
    bool saw(std::string_view part) const { return count(part) > 0; }
    std::size_t count_prefix(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
        return n;
    }

private:
    static void sink(std::string_view line, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard l(self->mutex_);
        self->lines_.emplace_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace norvex::testing
