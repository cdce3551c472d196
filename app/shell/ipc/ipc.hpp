#pragma once

// The parts of the shell that commands and scheme handlers see. Nothing here includes GTK, so
// command code and its tests build without the desktop libraries.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace norvex::app::shell {

using base::Json;

// Who sent a command: the window's label and whether the page is the application's own origin
// in its top frame.
struct Caller {
    std::string window_label = "main";
    bool local_origin = true;
};

// The one answer of an IPC call. It may be completed from any thread, exactly once; an answer
// dropped without completion rejects the call so the page's promise never hangs.
class Responder {
public:
    using Complete = std::function<void(bool ok, Json value)>;
    // Resolves with a value already written as compact JSON text.
    using CompleteWritten = std::function<void(std::string_view compact_json)>;
    explicit Responder(Complete complete, CompleteWritten written = nullptr);
    Responder() = default;

    void resolve(Json value) const;
    // Resolves with compact JSON text, sent on as it is where the answer's channel takes text
    // (the page's bridge); a channel that only takes values reads it back.
    void resolve_written(std::string_view compact_json) const;
    void reject(Json value) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The text of an IPC reply as the page's bridge script reads it: {"ok":…,"value":…}.
std::string reply_envelope(bool ok, Json value);
// The same reply around a value already written as compact JSON text.
std::string written_reply_envelope(std::string_view compact_json);

struct SchemeRequest {
    std::string uri;
    std::string method = "GET";
    // The caller's origin, for answers that echo it.
    std::string origin;
    std::vector<std::pair<std::string, std::string>> headers;

    const std::string* header(std::string_view name) const;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The web view's one-shot completion handle of a scheme request; any thread, exactly once.
class SchemeResponder {
public:
    using Complete = std::function<void(SchemeResponse)>;
    explicit SchemeResponder(Complete complete);
    SchemeResponder() = default;
    void complete(SchemeResponse response) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// Returns false when the command is not one of the handler's; the shell then rejects it.
using CommandHandler =
    std::function<bool(const std::string& name, const Json& args, const Caller& caller, Responder responder)>;

// The shell's handling of one IPC call: plug-in commands pass the grant table first; the
// application's commands exist only for its own top frame; a name nobody handles is rejected
// with "Command <name> not found"; a thrown error becomes the rejection text.
using PluginHandler = std::function<bool(const std::string& name, const Json& args, const Responder& responder)>;
void route_command(const std::string& name, const Json& args, const Caller& caller, const Responder& responder,
                   const PluginHandler& plugins, const CommandHandler& commands);

// "plugin:path|join" {paths: [...]}: the parts joined with "/", one separator at each seam and
// empty parts skipped. A part holding NUL is refused: no path can hold one, and the C calls that
// later open the file would cut it short there.
std::string join_path_parts(const Json& args);

}  // namespace norvex::app::shell
