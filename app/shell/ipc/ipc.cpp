/*
 * Implements the answer handles, the reply text for the page, command routing and path joining,
 * free of GTK. A command arrives in route_command with a Responder, which its handler may copy and
 * complete later. The copies share one state, and the first answer wins through an atomic
 * exchange. An answer can travel as a value or as finished JSON text, which spares a parse and a
 * second write where the channel takes text.
 */
#include "app/shell/ipc/ipc.hpp"

#include <atomic>
#include <stdexcept>
#include <string_view>

#include "appconfig/security_policy.hpp"
#include "base/text.hpp"

namespace norvex::app::shell {

struct Responder::State {
    Complete complete;
    CompleteWritten written;
    std::atomic<bool> done{false};
    // The last copy's end settles a call that was never answered, for instance when a handler
    // returns true but lets its Responder go.
    ~State() {
        if (!done.exchange(true) && complete) complete(false, Json("command ended without an answer"));
    }
};

Responder::Responder(Complete complete, CompleteWritten written) : state_(std::make_shared<State>()) {
    state_->complete = std::move(complete);
    state_->written = std::move(written);
}

void Responder::resolve(Json value) const {
    if (state_ && !state_->done.exchange(true)) state_->complete(true, std::move(value));
}

void Responder::resolve_written(std::string_view compact_json) const {
    // Claiming the flag before choosing the channel means `written` and `complete` can't both run
    // for one call.
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->written) {
        state_->written(compact_json);
    } else {
        state_->complete(true, base::parse_json(compact_json));
    }
}

void Responder::reject(Json value) const {
    if (state_ && !state_->done.exchange(true)) state_->complete(false, std::move(value));
}

// Writing can throw when a string in the value is not UTF-8. The whole reply is then replaced, so
// a call that had succeeded reaches the page as a rejection.
std::string reply_envelope(bool ok, Json value) {
    Json envelope = Json::object();
    envelope["ok"] = ok;
    envelope["value"] = std::move(value);
    try {
        return base::to_compact(envelope);
    } catch (const base::JsonError&) {
        // Routes answer only writable values; this catches a command's own answer that is not,
        // so the page's promise still settles.
        return base::to_compact(Json{{"ok", false}, {"value", "answer contains invalid UTF-8 characters"}});
    }
}

// The text is inserted unchecked, so it has to be one complete JSON value: 42 becomes
// {"ok":true,"value":42}. The extra byte reserved is for the closing brace.
std::string written_reply_envelope(std::string_view compact_json) {
    constexpr std::string_view head = R"({"ok":true,"value":)";
    std::string text;
    text.reserve(head.size() + compact_json.size() + 1);
    text.append(head).append(compact_json).push_back('}');
    return text;
}

// A default-constructed handle has no state and counts as answered, in line with resolve and
// reject doing nothing on it.
bool Responder::answered() const { return !state_ || state_->done.load(); }

const std::string* SchemeRequest::header(std::string_view name) const {
    // Names are compared without regard to ASCII case, and the first match wins when a header is
    // repeated. The pointer is into this request and ends with it.
    for (const auto& [k, v] : headers)
        if (base::ascii_iequals(k, name)) return &v;
    return nullptr;
}

struct SchemeResponder::State {
    Complete complete;
    std::atomic<bool> done{false};
    ~State() {
        if (!done.exchange(true) && complete) complete(SchemeResponse{500, {}, {}});
    }
};

SchemeResponder::SchemeResponder(Complete complete) : state_(std::make_shared<State>()) {
    state_->complete = std::move(complete);
}

void SchemeResponder::complete(SchemeResponse response) const {
    if (state_ && !state_->done.exchange(true)) state_->complete(std::move(response));
}

void route_command(const std::string& name, const Json& args, const Caller& caller, const Responder& r,
                   const PluginHandler& plugins, const CommandHandler& commands) {
    try {
        if (name.rfind("plugin:", 0) == 0) {
            // The grant check comes before the handler is called, so a refused plug-in command has
            // no side effects.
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
        // Handlers may answer after this returns; true just means the name was taken on. Errors
        // raised later, outside this call, are not covered by the catch below.
        if (!commands || !commands(name, args, caller, r)) r.reject(Json("Command " + name + " not found"));
    } catch (const std::exception& e) {
        r.reject(Json(std::string(e.what())));
    }
}

// Joins text without resolving "." or "..", and a later part starting with "/" does not restart
// the path. ["/", "a/", "/b"] goes from "/" to "/a/" to "/a/b".
std::string join_path_parts(const Json& args) {
    if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array() || args["paths"].empty())
        throw std::runtime_error("invalid args `paths` for command `plugin:path|join`: expected a list of strings");
    std::string out;
    for (const auto& part : args["paths"]) {
        if (!part.is_string())
            throw std::runtime_error("invalid args `paths` for command `plugin:path|join`: expected a list of strings");
        const auto& p = part.get_ref<const std::string&>();
        if (p.find('\0') != std::string::npos) throw std::runtime_error("path part contains a NUL character");
        if (p.empty()) continue;
        // The first non-empty part is kept whole, so its leading slash decides whether the result
        // is absolute.
        if (out.empty()) {
            out = p;
            continue;
        }
        std::string_view tail(p);
        while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        // The trimming above leaves a lone "/" standing, which already serves as the separator.
        if (out != "/") out += '/';
        out += tail;
    }
    return out;
}

}  // namespace norvex::app::shell
