#pragma once

// Private to app/shell: the state the shell's parts share (the application, its window and web
// view, the worker pool, the lifecycle callbacks, the probe harness) and the parts themselves.
// Only the shell's own sources include this; everything else sees shell.hpp and ipc.hpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/ipc_bridge.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell/native_menus.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/uri_schemes.hpp"

namespace norvex::app::shell {

// Takes a string that GLib allocated for us (null reads as empty), returns its text and frees it.
std::string to_string_and_g_free(gchar* owned);

// The application's own origin, or a path, query or fragment under it.
bool is_app_origin_uri(std::string_view uri);

// Test harness: a script run in the page once it has loaded, and a snapshot of the window.
struct Probe {
    std::string script;
    std::string snapshot;
    bool ran = false;

    bool active() const { return !script.empty(); }
};

struct Shell::Impl {
    Shell* self = nullptr;
    ShellOptions options;
    std::unique_ptr<base::rt::WorkerPool> pool;
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    Shell::Setup setup;
    // The setup's `prepare`, running from the application's start until the window exists.
    std::future<void> setup_prepared;
    std::function<void(Shell&)> second_instance;
    std::function<void(Shell&)> exit_requested;
    // Once, when the application's page has first finished loading.
    std::function<void(Shell&)> page_loaded;
    bool started = false;
    bool exiting = false;
    bool restart = false;
    int exit_code = 0;
    Probe probe;

    MainWindow main_window{*this};
    UriSchemes schemes{*this};
    IpcBridge ipc{*this};
    NativeMenus menus{*this};

    explicit Impl(ShellOptions o);

    void post_main(std::function<void()> fn);
    void quit(int code);
};

}  // namespace norvex::app::shell
