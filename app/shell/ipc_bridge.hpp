#pragma once

// Private to app/shell: the web view's end of the IPC bridge — the script-message handler with
// reply that receives the page's calls, the shell's own plug-in commands, and events sent to
// the page.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/shell.hpp"
#include "app/shell/updater/updater.hpp"

namespace norvex::app::shell {

// A command's argument by key; a missing one or one of another type is refused with the text
// the page sees.
std::string command_arg_string(const std::string& cmd, const Json& args, const char* key);
double command_arg_number(const std::string& cmd, const Json& args, const char* key);

class IpcBridge {
public:
    explicit IpcBridge(Shell::Impl& shell) : shell_(shell) {}
    IpcBridge(const IpcBridge&) = delete;
    IpcBridge& operator=(const IpcBridge&) = delete;

    // Before the window exists.
    void set_commands(CommandHandler handler);
    void add_plugin_commands(PluginHandler handler) { plugins_.push_back(std::move(handler)); }
    // The message handler and the bridge's scripts on the page's content manager. Main thread.
    void install(WebKitUserContentManager* ucm);
    // Sends an event to the page's listeners. Any thread.
    void emit(const std::string& event, const Json& payload);

private:
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data);
    void dispatch(const std::string& name, const Json& args, const Caller& caller, const Responder& r);
    bool plugin_command(const std::string& name, const Json& args, const Responder& r);

    Shell::Impl& shell_;
    CommandHandler commands_;
    std::vector<PluginHandler> plugins_;
    // Made on the first updater command, from the configuration the shell was built with.
    std::unique_ptr<Updater> updater_;
};

}  // namespace norvex::app::shell
