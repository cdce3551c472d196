/*
 * Connects the page's script messages to native commands and carries answers and events back.
 * install puts the two scripts in place and registers the handler; each message is then parsed in
 * on_script_message and passed through dispatch to route_command, which picks plugin_command or
 * the handler given to set_commands. Answers and events are posted to the main thread before they
 * touch WebKit, so commands may finish on other threads. The signal and posted calls hold plain
 * pointers and references, so bridge and shell must outlive them.
 */
#include "app/shell/ipc_bridge.hpp"

#include <stdexcept>

#include "app/shell/bridge_scripts.hpp"
#include "app/shell/file_dialogs.hpp"
#include "app/shell/shell_impl.hpp"
#include "appconfig/security_policy.hpp"

namespace norvex::app::shell {

using appconfig::kAppOrigin;

// Throws on a missing or mistyped argument; route_command turns the exception into the rejection
// text the page sees.
std::string command_arg_string(const std::string& cmd, const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        throw std::runtime_error("invalid args `" + std::string(key) + "` for command `" + cmd +
                                 "`: expected a string");
    return args[key].get<std::string>();
}

double command_arg_number(const std::string& cmd, const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number())
        throw std::runtime_error("invalid args `" + std::string(key) + "` for command `" + cmd +
                                 "`: expected a number");
    return args[key].get<double>();
}

std::string ipc_too_large_text() {
    return "IPC message exceeds the limit of " + std::to_string(appconfig::kMaxRequestBytes) + " bytes";
}

std::string relay_script() {
    std::string script = kRelayScript;
    // Replaces the first occurrence only, which is enough because each mark stands once in the
    // script.
    auto put = [&script](std::string_view mark, const std::string& value) {
        const auto at = script.find(mark);
        if (at != std::string::npos) script.replace(at, mark.size(), value);
    };
    put("__NORVEX_MAX_REQUEST_BYTES__", std::to_string(appconfig::kMaxRequestBytes));
    // Written as JSON, the text brings its own quotes, so the script's bare mark becomes a string
    // literal.
    put("__NORVEX_TOO_LARGE__", base::to_compact(Json(ipc_too_large_text())));
    return script;
}

void IpcBridge::set_commands(CommandHandler handler) { commands_ = std::move(handler); }

void IpcBridge::install(WebKitUserContentManager* ucm) {
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // name after "::" has to match the one the relay looks up in messageHandlers.
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(&IpcBridge::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, kBridgeWorld);
    // Both scripts are injected just into pages of the application's origin; a foreign page in the
    // same view gets neither.
    const std::string allow_pattern = std::string(kAppOrigin) + "/*";
    const char* allow[] = {allow_pattern.c_str(), nullptr};
    const std::string relay_text = relay_script();
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(relay_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_content_manager_add_script(ucm, page);
    // The content manager keeps its own references, so ours are dropped.
    webkit_user_script_unref(relay);
    webkit_user_script_unref(page);
}

// Event and payload are written as JSON, which the script reads as literals: "done" with {"n":1}
// becomes __emit("done",{"n":1}). On a page without the API the guard in front makes the call do
// nothing.
void IpcBridge::emit(const std::string& event, const Json& payload) {
    std::string script = "window.__NORVEX_INTERNALS__ && window.__NORVEX_INTERNALS__.__emit(" +
                         base::to_compact(Json(event)) + "," + base::to_compact(payload) + ");";
    // The view is looked up when the posted call runs, since it may be gone by then.
    shell_.post_main([&shell = shell_, script = std::move(script)] {
        if (shell.view)
            webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
}

gboolean IpcBridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
    auto* self = static_cast<IpcBridge*>(data);
    Shell::Impl& shell = self->shell_;
    // The answer may come long after this handler returns, so the reply and the script context are
    // both kept alive until the posted call below releases them.
    webkit_script_message_reply_ref(reply);
    JSCContext* jctx = jsc_value_get_context(value);
    g_object_ref(jctx);
    // Must run exactly once per message: a second run would release the references twice, and none
    // would leak them. The Responder ensures this, as it passes on one answer and rejects by
    // itself when dropped.
    auto send = [&shell, reply, jctx](std::string text) {
        shell.post_main([reply, jctx, text = std::move(text)] {
            JSCValue* s = jsc_value_new_string(jctx, text.c_str());
            webkit_script_message_reply_return_value(reply, s);
            g_object_unref(s);
            webkit_script_message_reply_unref(reply);
            g_object_unref(jctx);
        });
    };
    Responder responder([send](bool ok, Json v) { send(reply_envelope(ok, std::move(v))); },
                        [send](std::string_view written) { send(written_reply_envelope(written)); });
    Caller caller;
    const char* page = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
    // Judged by the address the view has when the message arrives; with no view or address the
    // caller counts as foreign.
    caller.local_origin = page && is_app_origin_uri(page);
    caller.window_label = shell.options.config.main_window().label;
    std::string name;
    Json args;
    try {
        auto text = to_string_and_g_free(jsc_value_to_string(value));
        // The relay refuses longer messages already; this holds for UTF-8 that came out longer
        // than its UTF-16 and for a page that reached the handler some other way.
        if (text.size() > appconfig::kMaxRequestBytes) {
            responder.reject(Json(ipc_too_large_text()));
            // TRUE tells WebKit that the reply is taken care of, even though it is sent later.
            return TRUE;
        }
        auto msg = base::parse_json(text);
        name = msg.at("cmd").get<std::string>();
        // Missing args become an empty object, while a missing or non-string cmd throws and is
        // reported as malformed.
        args = msg.contains("args") ? msg["args"] : Json::object();
    } catch (const std::exception& e) {
        responder.reject(Json(std::string("malformed IPC message: ") + e.what()));
        return TRUE;
    }
    self->dispatch(name, args, caller, responder);
    return TRUE;
}

void IpcBridge::dispatch(const std::string& name, const Json& args, const Caller& caller, const Responder& r) {
    route_command(
        name, args, caller, r,
        [this](const std::string& n, const Json& a, const Responder& resp) { return plugin_command(n, a, resp); },
        commands_);
}

// Returns true once a command is taken on, whether it was answered, refused or is still running,
// and false to have route_command report it as not found. The commas are there because resolve and
// reject return nothing.
bool IpcBridge::plugin_command(const std::string& name, const Json& args, const Responder& r) {
    const auto& id = shell_.options.config.identity;
    if (name == "plugin:app|name") return r.resolve(Json(id.product_name)), true;
    if (name == "plugin:app|version") return r.resolve(Json(id.version)), true;
    if (name == "plugin:app|identifier") return r.resolve(Json(id.identifier)), true;
    if (name == "plugin:app|shell_version") return r.resolve(Json(id.version)), true;
    if (name == "plugin:app|supports_multiple_windows") return r.resolve(Json(false)), true;
    if (name == "plugin:opener|open_url") {
        auto url = command_arg_string(name, args, "url");
        if (!appconfig::opener_url_allowed(url)) return r.reject(Json("Not allowed to open url " + url)), true;
        // A returned value is the error text; an empty optional means the URL was handed over.
        if (auto err = open_with_default_app(url, true)) return r.reject(Json(*err)), true;
        return r.resolve(Json()), true;
    }
    if (name == "plugin:webview|set_webview_zoom") {
        webkit_web_view_set_zoom_level(shell_.view, command_arg_number(name, args, "value"));
        return r.resolve(Json()), true;
    }
    if (name == "plugin:event|emit") {
        emit(command_arg_string(name, args, "event"), args.value("payload", Json()));
        return r.resolve(Json()), true;
    }
    // Listeners live in the page script's own map and emit reaches them there, so there is nothing
    // to register on this side.
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return r.resolve(Json()), true;
    if (name == "plugin:process|exit") {
        int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                       ? args["code"].get<int>()
                       : 0;
        // The answer also goes through post_main, so it is queued ahead of the quit.
        r.resolve(Json());
        shell_.post_main([&shell = shell_, code] { shell.quit(code); });
        return true;
    }
    if (name == "plugin:process|restart") {
        // Set before the quit is posted, so the flag is in place when the shell shuts down.
        shell_.restart = true;
        r.resolve(Json());
        shell_.post_main([&shell = shell_] { shell.quit(0); });
        return true;
    }
    if (name == "plugin:menu|new") return shell_.menus.create(args, r), true;
    if (name == "plugin:menu|popup") return shell_.menus.popup(name, args, r), true;
    if (name == "plugin:resources|close") {
        shell_.menus.close(static_cast<int>(command_arg_number(name, args, "rid")));
        return r.resolve(Json()), true;
    }
    if (name == "plugin:path|join") return r.resolve(Json(join_path_parts(args))), true;
    // True is returned while the dialog is still open; the answer follows from its response
    // signal.
    if (name == "plugin:dialog|open" || name == "plugin:dialog|save")
        return show_file_dialog(shell_, name == "plugin:dialog|save", args, r), true;
    if (name.starts_with("plugin:updater|")) {
        // The updater is created by the first updater command and kept for later ones. A name it
        // does not handle falls through to the plug-ins below.
        if (!updater_) updater_ = std::make_unique<Updater>(updater_settings_from_config(shell_.options.config));
        if (updater_->handle(name, args, r, *shell_.pool)) return true;
    }
    // Added plug-ins are asked in order and the first to return true ends the search; they come
    // last, so they can't replace a built-in command handled above.
    for (const auto& p : plugins_)
        if (p(name, args, r)) return true;
    return false;
}

}  // namespace norvex::app::shell
