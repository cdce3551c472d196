/*
 * Holds the one-shot answer handles for IPC calls and scheme requests, and the routing of a
 * command to its handler. Copies of a handle share one state, whose atomic flag lets the first
 * answer through and drops later ones, from whichever thread they come.
 */
#include "app/shell/ipc.hpp"

#include <atomic>

#include "appconfig/security_policy.hpp"
#include "base/text.hpp"

namespace norvex::app::shell {

struct Responder::State {
    Complete complete;
    std::atomic<bool> done{false};
    // Runs when the last copy of the handle is gone; if nobody has answered by then, the call is
    // rejected here.
    ~State() {
        if (!done.exchange(true) && complete) complete(false, Json("command ended without an answer"));
    }
};

Responder::Responder(Complete complete) : state_(std::make_shared<State>()) {
    state_->complete = std::move(complete);
}

void Responder::resolve(Json value) const {
    if (state_ && !state_->done.exchange(true)) state_->complete(true, std::move(value));
}

void Responder::reject(Json value) const {
    if (state_ && !state_->done.exchange(true)) state_->complete(false, std::move(value));
}

bool Responder::answered() const { return !state_ || state_->done.load(); }

const std::string* SchemeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (base::ascii_iequals(k, name)) return &v;
    return nullptr;
}

struct SchemeResponder::State {
    Complete complete;
    std::atomic<bool> done{false};
    ~State() {
        // A scheme request dropped without an answer ends as an empty response with status 500.
        if (!done.exchange(true) && complete) complete(SchemeResponse{500, {}, {}});
    }
};

SchemeResponder::SchemeResponder(Complete complete) : state_(std::make_shared<State>()) {
    state_->complete = std::move(complete);
}

void SchemeResponder::complete(SchemeResponse response) const {
    if (state_ && !state_->done.exchange(true)) state_->complete(std::move(response));
}

// A handler signals an unknown name by returning false. An exception thrown after the handler has
// answered changes nothing, because the reject below finds the flag already set.
void route_command(const std::string& name, const Json& args, const Caller& caller, const Responder& r,
                   const PluginHandler& plugins, const CommandHandler& commands) {
    try {
        if (name.rfind("plugin:", 0) == 0) {
            if (!appconfig::plugin_command_allowed(name, caller.local_origin, caller.window_label)) {
                r.reject(Json(appconfig::acl_refusal(name)));
                return;
            }
            if (!plugins || !plugins(name, args, r)) r.reject(Json("Command " + name + " not found"));
            return;
        }
        if (!caller.local_origin) {
            r.reject(Json(appconfig::acl_refusal(name)));
            return;
        }
        if (!commands || !commands(name, args, caller, r)) r.reject(Json("Command " + name + " not found"));
    } catch (const std::exception& e) {
        r.reject(Json(std::string(e.what())));
    }
}

}  // namespace norvex::app::shell
