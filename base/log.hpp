#pragma once

#include <string_view>

#include <fmt/format.h>

namespace norvex::base {

// Writes one diagnostic line to standard error. The prefix ("[norvex] ", "[full-text] ", …)
// is part of the text so every subsystem keeps its own tag. Lines from different threads never
// interleave. Never pass a secret or user content.
void log_line(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    log_line(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture diagnostics by installing a sink; nullptr restores standard error.
using LogSink = void (*)(std::string_view line, void* user);
void set_log_sink(LogSink sink, void* user);

}  // namespace norvex::base
