/*
 * Runs the application from launch to exit. Start-up launches the prepare step on its own thread;
 * the first activation builds the window, waits for that step and applies the setup, while later
 * activations count as further launches. Other threads reach GTK through post_main. Once the event
 * loop ends, run winds down in a fixed order: the setup thread, the worker pool, the menus, then
 * the application object, and last a restart if one was asked for.
 */
#include "app/shell/shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/shell/file_dialogs.hpp"
#include "app/shell/shell_impl.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace norvex::app::shell {

using appconfig::kAppOrigin;

// Takes ownership of a GLib string: copies it, then frees it. Null gives an empty string.
std::string to_string_and_g_free(gchar* owned) {
    std::string out = owned ? owned : "";
    g_free(owned);
    return out;
}

bool is_app_origin_uri(std::string_view uri) {
    return uri == kAppOrigin || (uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
                                 (uri[kAppOrigin.size()] == '/' || uri[kAppOrigin.size()] == '?' ||
                                  uri[kAppOrigin.size()] == '#'));
}

// The pool size is read from the member, since the parameter has been moved from by then. This
// needs options to be declared before pool in Impl.
Shell::Impl::Impl(ShellOptions o)
    : options(std::move(o)), pool(std::make_unique<base::rt::WorkerPool>(options.workers)) {}

namespace {

// A main-loop source that runs a function once; the function is freed with the source.
gboolean run_once(gpointer fn) {
    (*static_cast<std::function<void()>*>(fn))();
    return G_SOURCE_REMOVE;
}
void free_fn(gpointer fn) { delete static_cast<std::function<void()>*>(fn); }

}  // namespace

// From another thread the function is queued for the main loop. Called on the main thread while
// the loop runs, GLib runs it at once, before this returns, so callers must not count on a delay.
void Shell::Impl::post_main(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_once, new std::function<void()>(std::move(fn)),
                               &free_fn);
}

// The code is stored first, because run reads it after the loop has ended. Without an application
// object only the code is recorded.
void Shell::Impl::quit(int code) {
    exit_code = code;
    if (app) g_application_quit(G_APPLICATION(app));
}

namespace {

// ----- the application's lifecycle -----

// Only the primary instance starts up: a second launch hands its activation over and ends.
void on_startup(GApplication*, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    // An exception thrown by prepare is kept in the future and comes out again at the get call in
    // finish_setup.
    if (impl->setup.prepare) impl->setup_prepared = std::async(std::launch::async, impl->setup.prepare);
}

// Runs once the window exists and before the event loop dispatches anything of the page's.
void finish_setup(Shell::Impl* impl) {
    try {
        // Waits for prepare, so apply can rely on its results. The future is no longer valid
        // afterwards, and run then skips its own wait.
        if (impl->setup_prepared.valid()) impl->setup_prepared.get();
        if (impl->setup.apply) impl->setup.apply(*impl->self);
    } catch (const std::exception& e) {
        base::logf("[norvex] error while running the application: setup failed: {}", e.what());
        impl->exit_code = 1;
        // The shared pointers are cleared before the window is destroyed, so code that runs during
        // or after the destruction finds null instead of a dead widget.
        GtkWidget* window = impl->window;
        impl->window = nullptr;
        impl->view = nullptr;
        if (window) gtk_widget_destroy(window);
        impl->quit(1);
    }
}

void on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    // After a failed setup an activation may still arrive before the loop ends; it must not count
    // as a second launch with no window to show.
    if (impl->exit_code != 0 && !impl->window) return;
    if (impl->started) {
        if (impl->second_instance) impl->second_instance(*impl->self);
        if (impl->probe.active()) impl->main_window.report_presented();
        return;
    }
    // Set before the window is made, so any further activation takes the branch above and cannot
    // build a second window.
    impl->started = true;
    impl->main_window.create();
    finish_setup(impl);
}

void on_shutdown(GApplication*, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    if (impl->exiting) return;
    // Set before the callback, so the exit work is not run again if shutdown is reached twice.
    impl->exiting = true;
    if (impl->exit_requested) impl->exit_requested(*impl->self);
}

}  // namespace

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->self = this; }

Shell::~Shell() = default;

void Shell::on_second_instance(std::function<void(Shell&)> cb) { impl_->second_instance = std::move(cb); }
void Shell::register_scheme(const std::string& scheme, SchemeHandler handler) {
    impl_->schemes.add(scheme, std::move(handler));
}
void Shell::set_command_handler(CommandHandler handler) { impl_->ipc.set_commands(std::move(handler)); }
void Shell::add_plugin_commands(PluginHandler handler) { impl_->ipc.add_plugin_commands(std::move(handler)); }
void Shell::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
    // The title is copied because the caller's string may be gone when the lambda runs; mutable
    // allows the callback to be moved on to the picker.
    impl_->post_main([impl = impl_.get(), title, done = std::move(done)]() mutable {
        show_folder_picker(*impl, title, std::move(done));
    });
}
void Shell::set_setup(Setup setup) { impl_->setup = std::move(setup); }
void Shell::on_exit_requested(std::function<void(Shell&)> cb) { impl_->exit_requested = std::move(cb); }
void Shell::on_page_loaded(std::function<void(Shell&)> cb) { impl_->page_loaded = std::move(cb); }
const appconfig::AppConfig& Shell::config() const { return impl_->options.config; }
base::rt::WorkerPool& Shell::pool() { return *impl_->pool; }
void Shell::post_main(std::function<void()> fn) { impl_->post_main(std::move(fn)); }
void Shell::post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    // Unlike post_main, this does not run the function inline, even with a zero delay. The delay
    // is cast to an unsigned count of milliseconds, so it must not be negative.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &run_once,
                       new std::function<void()>(std::move(fn)), &free_fn);
}
void Shell::set_app_data_dir(const std::filesystem::path& dir) { impl_->schemes.set_app_data_dir(dir); }
void Shell::emit(const std::string& event, Json payload) { impl_->ipc.emit(event, payload); }

void Shell::request_exit(int code) {
    impl_->post_main([impl = impl_.get(), code] { impl->quit(code); });
}

void Shell::focus_main_window() { impl_->main_window.focus(); }
std::array<int, 2> Shell::menu_popup_offset() { return impl_->main_window.popup_offset(); }

std::optional<std::filesystem::path> resource_dir_of(const std::string& package_name) {
    auto exe = base::current_executable();
    if (!exe) return std::nullopt;
    auto dir = exe->parent_path();
    // An installed package keeps its resources under <prefix>/lib/<package>; a build tree keeps
    // them beside the executable.
    auto installed = dir.parent_path() / "lib" / package_name;
    std::error_code ec;
    // Both conditions must hold: /usr/bin/tool with an existing /usr/lib/<package> gives that
    // folder, while /work/build/tool gives /work/build. The error code makes a folder that cannot
    // be examined count as absent instead of throwing.
    if (dir.filename() == "bin" && std::filesystem::is_directory(installed, ec)) return installed;
    return dir;
}

std::optional<std::filesystem::path> Shell::resource_dir() const {
    return resource_dir_of(impl_->options.config.package.package_name);
}

int Shell::run(int argc, char** argv) {
    const auto& id = impl_->options.config.identity.identifier;
    // The script is read before the application is created, so an unreadable one ends the run with
    // status 2 and no window. The snapshot path is looked at only when a script is given.
    if (const char* p = g_getenv("NORVEX_SHELL_PROBE")) {
        try {
            impl_->probe.script = base::read_file(p);
        } catch (const std::exception& e) {
            base::logf("[norvex] probe script unreadable: {}", e.what());
            return 2;
        }
        if (const char* s = g_getenv("NORVEX_SHELL_PROBE_SNAPSHOT")) impl_->probe.snapshot = s;
    }
    // The identifier is the name claimed on the session bus; a second process with the same one
    // passes its activation to the first.
    impl_->app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(impl_->app, "startup", G_CALLBACK(&on_startup), impl_.get());
    g_signal_connect(impl_->app, "activate", G_CALLBACK(&on_activate), impl_.get());
    g_signal_connect(impl_->app, "shutdown", G_CALLBACK(&on_shutdown), impl_.get());
    // Blocks until the application quits. In a second launch it returns once the activation has
    // been handed over, without start-up having run there.
    int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
    // A start-up that ended before the window was made still lets the setup's thread finish
    // before the caller's state goes away.
    if (impl_->setup_prepared.valid()) impl_->setup_prepared.wait();
    // Commands and scheme requests still in flight finish before the caller's state goes away.
    impl_->pool.reset();
    impl_->menus.destroy_all();
    g_object_unref(impl_->app);
    // With these cleared, a later quit only records its code and focusing the window does nothing.
    impl_->app = nullptr;
    impl_->window = nullptr;
    impl_->view = nullptr;
    if (impl_->restart) {
        // The new process gets the same arguments, with the null pointer that execv needs at the
        // end. A successful execv does not return, so the lines after it run only on failure.
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        if (auto exe = base::current_executable()) ::execv(exe->c_str(), args.data());
        base::logf("[norvex] restart failed: {}", std::strerror(errno));
        return 1;
    }
    // A non-zero status from GLib wins; otherwise the code given to quit is returned, so status 0
    // after quit(3) gives 3.
    return status != 0 ? status : impl_->exit_code;
}

// An entry such as renderD128 counts, card0 does not. A missing or unreadable folder gives false,
// because the error code ends the loop instead of throwing.
bool has_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

void prefer_cpu_drawing_without_gpu(const std::filesystem::path& dri_dir) {
    if (has_render_node(dri_dir)) return;
    // The last argument leaves a value the user set alone.
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    ::setenv("GDK_GL", "disable", 0);
}

std::optional<std::string> open_with_default_app(const std::string& target, bool is_uri) {
    std::string uri = target;
    if (!is_uri) {
        GFile* f = g_file_new_for_path(target.c_str());
        uri = to_string_and_g_free(g_file_get_uri(f));
        g_object_unref(f);
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        // The message is copied before the error that owns it is freed.
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return msg;
    }
    return std::nullopt;
}

}  // namespace norvex::app::shell
