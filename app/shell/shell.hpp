#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/ipc/ipc.hpp"
#include "appconfig/app_config.hpp"
#include "appconfig/assets.hpp"
#include "appconfig/security_policy.hpp"
#include "base/rt.hpp"

namespace norvex::app::shell {

struct ShellOptions {
    appconfig::AppConfig config;
    const appconfig::AssetProvider* assets = nullptr;  // the embedded front end
    appconfig::Csp policy;
    // Worker threads for commands and scheme requests.
    std::size_t workers = 4;
};

// Our desktop platform layer: one GtkApplication (single instance on the session bus) with the
// window "main" holding a WebKit web view on the application's own origin. All methods marked
// "main thread" must be called from the GTK main loop; the rest are safe from any thread.
class Shell {
public:
    explicit Shell(ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Registration, before run().
    void on_second_instance(std::function<void(Shell&)> callback);
    void register_scheme(const std::string& scheme, SchemeHandler handler);
    void set_command_handler(CommandHandler handler);
    // Commands of an application plug-in ("plugin:<name>|…"); tried after the shell's own, in
    // the order added. They still pass the grant table first.
    void add_plugin_commands(PluginHandler handler);
    // The application's own start-up work, in two steps. `prepare` runs on a thread of its own
    // while the window and its web view are made, which takes far longer; `apply` runs on the
    // main thread once they are, before the event loop handles any request of the page. An
    // exception from either stops start-up with its message.
    struct Setup {
        std::function<void()> prepare;
        std::function<void(Shell&)> apply;
    };
    void set_setup(Setup setup);
    // Called on the main thread when the application is about to exit.
    void on_exit_requested(std::function<void(Shell&)> callback);
    // Called once on the main thread when the application's page has first finished loading,
    // for work that the window's first frame does not need.
    void on_page_loaded(std::function<void(Shell&)> callback);

    // Runs the event loop; returns the process exit status.
    int run(int argc, char** argv);

    const appconfig::AppConfig& config() const;
    base::rt::WorkerPool& pool();
    void post_main(std::function<void()> fn);
    // Runs `fn` on the main thread once `delay` has passed (while the event loop runs).
    void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Shows the folder picker over the window (on the main thread) and calls `done` with the
    // chosen folder, or none when cancelled. Any thread.
    void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done);
    // Sends an event to the page's listeners.
    void emit(const std::string& event, Json payload);
    void request_exit(int code);
    // The folder the asset scheme's scope is rooted at ("$APPDATA").
    void set_app_data_dir(const std::filesystem::path& dir);

    // Main thread.
    void focus_main_window();
    std::array<int, 2> menu_popup_offset();
    std::optional<std::filesystem::path> resource_dir() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Opens a file or URI with the system's default application; the error text on failure.
std::optional<std::string> open_with_default_app(const std::string& path_or_uri, bool is_uri);

// Where the machine has no GPU render node (a virtual machine, a remote or virtual display), GL
// is Mesa's software rasteriser, and drawing through it costs several times what plain CPU
// drawing does for the same pixels: WebKit's own CPU rasteriser for the page, and cairo for
// putting the page's frames into the window (GTK's GL also takes a fifth of a second to start).
// Asks WebKit and GTK for those there, each unless the user's environment already says which to
// use; `dri_dir` is where render nodes appear. Changes the environment, so it runs before any
// thread starts.
void prefer_cpu_drawing_without_gpu(const std::filesystem::path& dri_dir = "/dev/dri");

// The folder of the application's resources: <prefix>/lib/<package> for an installed package
// (the executable in <prefix>/bin), else the executable's own folder; none when the running
// executable cannot be found.
std::optional<std::filesystem::path> resource_dir_of(const std::string& package_name);
// Whether `dri_dir` holds a render node (renderD<n>).
bool has_render_node(const std::filesystem::path& dri_dir);

}  // namespace norvex::app::shell
