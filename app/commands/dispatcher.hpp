#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/commands/api_request.hpp"
#include "app/commands/wakeups.hpp"
#include "app/shell/ipc/ipc.hpp"
#include "base/rt.hpp"

namespace norvex::app {

using shell::Caller;
using shell::Responder;

// Runs a request through the in-process router, on the calling worker thread.
using ApiRouter = std::function<server::RouteResult(const ApiRequest&)>;

// The application's IPC commands. A synchronous command answers before the dispatcher returns
// (it runs on the main thread); an asynchronous one has its arguments read here and then runs
// on the worker pool. Names outside the table are left to the shell, which rejects them.
class CommandDispatcher {
public:
    enum class Kind { Sync, Async };
    // Reads the arguments (throwing the argument error) and returns the work to run.
    using Prepare = std::function<std::function<void(const Responder&)>(const Json& args, const Caller& caller)>;

    CommandDispatcher(base::rt::WorkerPool& pool, Wakeups& wakeups);

    void add(std::string name, Kind kind, Prepare prepare);
    bool operator()(const std::string& name, const Json& args, const Caller& caller, Responder responder) const;

    // The bridge commands and the two small desktop ones.
    void add_api(ApiRouter router);
    // `share_api`: the same request shape as `api`, run on the share routes' own pool; a
    // successful change (but for the presence update) wakes the share sync and the journal.
    void add_share_api(ApiRouter router, base::rt::WorkerPool& share_pool);
    using Opener = std::function<std::optional<std::string>(const std::string& path)>;
    void add_open_pdf_in_system(Opener opener);
    void add_menu_popup_offset(std::function<std::array<int, 2>()> offset);
    // `first_frame_drawn`: the page reports that its first frame is on screen.
    void add_first_frame_drawn(std::function<void()> drawn);

    // The argument error of a command: names the command and the key.
    static std::string argument_error(const std::string& command, const std::string& key, const std::string& why);
    static const Json& require_arg(const std::string& command, const Json& args, const std::string& key);

private:
    struct Entry {
        Kind kind;
        Prepare prepare;
    };
    base::rt::WorkerPool& pool_;
    Wakeups& wakeups_;
    std::map<std::string, Entry> table_;
};

// The checks of `open_pdf_in_system`, in order; the rejection text or none when the file may be
// opened.
std::optional<std::string> check_pdf_path(const std::string& path);

}  // namespace norvex::app
