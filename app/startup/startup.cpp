#include "app/startup/startup.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/commands/cli_shim.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/remote/commands.hpp"
#include "app/commands/fs_scope.hpp"
#include "app/commands/mcp_clients.hpp"
#include "app/commands/package_update.hpp"
#include "app/protocol/pdf_scheme.hpp"
#include "app/shell/shell.hpp"
#include "appconfig/embedded/embedded_assets.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/service/app_db.hpp"
#include "core/service/app_state.hpp"
#include "core/sources/pdf_proxy.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "plugin_quindral/commands.hpp"
#include "server/fulltext/full_text_worker.hpp"
#include "server/handlers/import_export.hpp"
#include "server/journal/journal.hpp"
#include "server/routes/groups.hpp"
#include "server/share/share_runtime.hpp"
#include "share/model/device_actor.hpp"

namespace norvex::app {

namespace {

struct AppContext {
    appconfig::AppConfig config;
    appconfig::Csp policy;
    std::unique_ptr<appconfig::AssetProvider> assets;
};

constexpr std::size_t kConfigStack = 8u << 20;

// How long after the page has loaded the background work waits for the page's first frame.
constexpr std::chrono::seconds kBackgroundStartLimit{5};

// The context is built on a thread of its own with a large stack, as the configuration record
// and its tables are sizeable.
std::optional<AppContext> build_context_on_big_stack() {
    struct Job {
        AppContext ctx;
        bool ok = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigStack);
    pthread_t t;
    int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->ctx.config = appconfig::make_app_config();
            j->ctx.policy = appconfig::release_csp();
            j->ctx.assets = std::make_unique<appconfig::AssetProvider>(appconfig::embedded_asset_table());
            j->ok = true;
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    pthread_join(t, nullptr);
    if (!job.ok) return std::nullopt;
    return std::move(job.ctx);
}

bool has_display() {
    auto set = [](const char* v) {
        const char* s = std::getenv(v);
        return s && *s;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

plugin_quindral::PluginEnv editor_plugin_env(shell::Shell& shell) {
    plugin_quindral::PluginEnv env;
    env.emit = [&shell](const plugin_quindral::InstallProgress& p) {
        shell.emit(std::string(plugin_quindral::kInstallProgressEvent), p.to_json());
    };
    return env;
}

plugin_quindral::FolderPicking editor_folder_picking(shell::Shell& shell, FsScope& scope) {
    plugin_quindral::FolderPicking picking;
    // Runs on a worker thread: the dialog itself lives on the main loop, which never waits.
    picking.pick = [&shell](const std::string& title) {
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answer = promise->get_future();
        shell.pick_folder(title, [promise](std::optional<std::string> p) { promise->set_value(std::move(p)); });
        return answer.get();
    };
    picking.grant = [&scope](const std::filesystem::path& folder) { scope.grant(folder); };
    return picking;
}

shell::SchemeResponse editor_scheme_response(plugin_quindral::SchemeAnswer a) {
    shell::SchemeResponse r;
    r.status = a.status;
    r.headers = std::move(a.headers);
    if (a.body) r.body = *a.body;
    return r;
}

// The editor plug-in comes after the shell's own plug-ins: its two schemes, its five commands
// and the page's file commands for the folders it lets the user pick.
void register_editor_plugin(shell::Shell& shell, plugin_quindral::Quindral& quindral, FsScope& scope) {
    namespace pq = plugin_quindral;
    auto scheme = [&shell, &quindral](bool editor) {
        return [&shell, &quindral, editor](shell::SchemeRequest req, shell::SchemeResponder resp) {
            shell.pool().post([&quindral, editor, req = std::move(req), resp = std::move(resp)] {
                std::filesystem::path active;
                try {
                    active = pq::active_dir(quindral.env().app_data);
                } catch (const std::exception&) {
                    resp.complete(editor_scheme_response(
                        editor ? pq::SchemeAnswer{404, {}, nullptr}
                               : pq::SchemeAnswer{404, {{"Access-Control-Allow-Origin", "*"}}, nullptr}));
                    return;
                }
                const std::string path = pq::scheme_uri_path(req.uri);
                auto& server = pq::shared_archive_server();
                resp.complete(editor_scheme_response(editor ? pq::serve_editor_build(server, active, path)
                                                            : pq::serve_texlive_cache(server, active, path)));
            });
        };
    };
    shell.register_scheme("quindral", scheme(true));
    shell.register_scheme("texlive", scheme(false));
    shell.add_plugin_commands([&shell, &quindral, &scope](const std::string& name, const Json& args,
                                                          const shell::Responder& r) {
        if (FsScope::is_command(name)) {
            shell.pool().post([&scope, name, args, r] {
                try {
                    r.resolve(scope.run(name, args));
                } catch (const std::exception& e) {
                    r.reject(Json(std::string(e.what())));
                }
            });
            return true;
        }
        const auto command = pq::Quindral::command_of(name);
        if (!command) return false;
        shell.pool().post([&quindral, command = *command, r] {
            try {
                r.resolve_written(quindral.run(command));
            } catch (const pq::InstallError& e) {
                r.reject(e.command_error());
            } catch (const std::exception& e) {
                r.reject(pq::InstallError::io(e.what()).command_error());
            }
        });
        return true;
    });
}

}  // namespace

std::unique_ptr<server::ShareRuntime> start_share_runtime(const std::filesystem::path& data_dir, core::AppState& state) {
    server::ShareRuntimeOptions o;
    o.data_dir = data_dir;
    o.app = state;
    o.wake = &wakeups().library_changed;
    o.bind_in_background = true;
    return std::make_unique<server::ShareRuntime>(std::move(o));
}

void locate_pdfium(const std::optional<std::filesystem::path>& resource_dir) {
    if (std::getenv("NORVEX_PDFIUM_LIB") != nullptr || !resource_dir) return;
    const auto bundled = core::find_bundled_pdfium(*resource_dir);
    if (bundled.found) {
        ::setenv("NORVEX_PDFIUM_LIB", bundled.found->c_str(), 1);
        return;
    }
    std::fprintf(stderr, "norvex: bundled pdfium lib not found at %s or %s; PDF metadata extraction will be degraded\n",
                 bundled.first.c_str(), bundled.second.c_str());
}

SetupResult setup_app(const std::optional<std::filesystem::path>& data_dir, const std::string& data_dir_error) {
    if (!data_dir) throw std::runtime_error(data_dir_error);
    // The folder will hold the library and private keys: it is the owner's only.
    core::prepare_data_dir(*data_dir);
    if (auto actor = share::model::load_or_create_device_actor(*data_dir)) {
        share::model::set_device_actor(std::move(*actor));
    }
    auto state = std::make_unique<core::AppState>(core::app_state_for(*data_dir));
    // An import killed half-way leaves the PDFs it unpacked; nothing else would ever remove them.
    core::remove_abandoned_staging(state->pdf_dir);
    // And a killed archive import its upload, in the shared temporary folder.
    std::error_code tmp_ec;
    const auto tmp = std::filesystem::temp_directory_path(tmp_ec);
    if (!tmp_ec) server::remove_abandoned_temp_archives(tmp);
    {
        auto conn = core::open_db(state->db->db_file());
        core::run_migrations(conn);
    }
    return {*data_dir, std::move(state)};
}

int app_main(int argc, char** argv) {
    if (!has_display()) {
        std::fprintf(stderr,
                     "[norvex] no display: norVex is a desktop application and needs a graphical session "
                     "(DISPLAY or WAYLAND_DISPLAY is not set)\n");
        return 1;
    }
    // Resolve and export the data directory while this is the only thread: WebKit, GLib and the
    // HTTP client read the environment from their own threads later.
    std::optional<std::filesystem::path> data_dir;
    std::string data_dir_error;
    try {
        data_dir = core::data_dir();
        ::setenv("NORVEX_DATA_DIR", data_dir->c_str(), 1);
    } catch (const std::exception& e) {
        data_dir_error = e.what();
    }
    // Before the web view's processes start, which take their environment from this one.
    shell::prefer_cpu_drawing_without_gpu();
    // Here rather than at the end of the setup step, which runs beside the window's threads:
    // setting the environment is only safe while no other thread reads it.
    locate_pdfium(shell::resource_dir_of(appconfig::kPackageName));

    // The page draws its first frame only once it has the settings, and their first read opens
    // the Secret Service, which a new session starts on demand (seconds on a busy machine). So
    // it is asked for at once, on a thread of its own, while the window and the web view start;
    // the read remembers what it found. The settings file itself is the page's to report on.
    std::jthread credentials_ahead;
    if (data_dir) {
        credentials_ahead = std::jthread([] {
            try {
                (void)core::load_settings();
            } catch (const std::exception&) {
                // A damaged file is answered by the settings route; nothing to do here.
            }
        });
    }

    auto ctx = build_context_on_big_stack();
    if (!ctx) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }

    SidecarEnv sidecars{ctx->config.identity.identifier, running_executable};
    shell::ShellOptions opts;
    opts.config = std::move(ctx->config);
    opts.assets = ctx->assets.get();
    opts.policy = std::move(ctx->policy);
    shell::Shell shell(std::move(opts));

    // Set by the setup step, which runs before the window (and so any scheme request) exists.
    std::unique_ptr<core::AppState> state;
    PdfLookup stored_pdfs;
    // Declared after the state it reads, so it is stopped and joined before the state goes.
    std::jthread full_text_worker;
    // Stopped and joined when this function returns, before the statics a pass uses go.
    std::optional<server::JournalThread> journal;
    // Declared after the journal: it is shut down (its loop and transport) before the journal goes.
    std::unique_ptr<server::ShareRuntime> share_runtime;

    PdfSchemeServices pdf_services;
    pdf_services.lookup = [&stored_pdfs](const std::string& id, std::optional<std::int64_t> version) {
        return stored_pdfs ? stored_pdfs(id, version) : std::nullopt;
    };
    pdf_services.proxy = [](const std::string& url, std::chrono::milliseconds budget) {
        core::ProxyLimits limits;
        limits.total = budget;
        limits.mirror = std::min(limits.mirror, budget);
        core::ProxyAnswer answer = core::serve_pdf_proxy(url, limits);
        return answer.status == 200 ? pdf_scheme_response(std::move(answer.body))
                                    : status_only_response(answer.status);
    };
    PdfSchemeHandler pdf_scheme(shell.pool(), std::move(pdf_services));
    // The share node hands its endpoint to the remote commands; while it is not bound they
    // answer that there is no transport.
    remote::RemoteConnections remote_connections([&share_runtime]() -> std::shared_ptr<net::Endpoint> {
        return share_runtime ? share_runtime->endpoint_when_bound() : nullptr;
    });
    // Declared after the connections their tasks use, so they are joined first.
    remote::RemoteWorkers remote_workers;
    CommandDispatcher dispatcher(shell.pool(), wakeups());

    shell.on_second_instance([](shell::Shell& s) { s.focus_main_window(); });
    shell.register_scheme("norvex", [&pdf_scheme](shell::SchemeRequest req, shell::SchemeResponder resp) {
        pdf_scheme(std::move(req), std::move(resp));
    });
    shell.set_command_handler([&](const std::string& name, const Json& args, const shell::Caller& caller,
                                  shell::Responder r) { return dispatcher(name, args, caller, std::move(r)); });
    // The library is opened and migrated while the window and the web view are made; the
    // commands that need it are added once both are done, before the page can ask anything.
    shell::Shell::Setup setup;
    setup.prepare = [&] {
        auto result = setup_app(data_dir, data_dir_error);
        state = std::move(result.state);
        stored_pdfs = store_pdf_lookup(*state->db, state->pdf_dir);
        share_runtime = start_share_runtime(result.data_dir, *state);
    };
    setup.apply = [&](shell::Shell& s) {
        dispatcher.add_share_api([rt = share_runtime.get()](const ApiRequest& req) { return rt->handle(req); },
                                 share_runtime->pool());
        s.set_app_data_dir(*data_dir);
        // The dispatcher runs `api` on the worker pool: the route's database work never
        // reaches the main loop.
        dispatcher.add_api([&state](const ApiRequest& req) { return server::route_request(*state, req); });
        dispatcher.add_open_pdf_in_system(
            [](const std::string& path) { return shell::open_with_default_app(path, false); });
        dispatcher.add_menu_popup_offset([&s] { return s.menu_popup_offset(); });
        add_mcp_commands(dispatcher, sidecars);
        add_cli_shim_commands(dispatcher, sidecars);
        PackageUpdateConfig package_update;
        package_update.executable = running_executable;
        add_package_update_commands(dispatcher, std::move(package_update));
        remote::add_remote_commands(dispatcher, remote_connections, remote_workers);
    };
    shell.set_setup(std::move(setup));
    // The full-text worker and the journal's first pass read the library and take its lock, and
    // the window's first frame needs neither: they start once the page reports that frame drawn,
    // or a while after the page has loaded if it never does (a page that failed to start).
    bool background_started = false;
    auto start_background = [&] {
        if (background_started || !state || !data_dir) return;
        background_started = true;
        full_text_worker = server::spawn_full_text_worker(*state);
        journal.emplace(state->db, *data_dir / core::data_layout::kJournalFolder, wakeups().journal_changed);
    };
    dispatcher.add_first_frame_drawn(start_background);
    shell.on_page_loaded([&](shell::Shell& s) { s.post_main_after(kBackgroundStartLimit, start_background); });
    FsScope fs_scope;
    plugin_quindral::Quindral quindral(editor_plugin_env(shell), editor_folder_picking(shell, fs_scope));
    register_editor_plugin(shell, quindral, fs_scope);
    shell.on_exit_requested([&pdf_scheme, &share_runtime](shell::Shell&) {
        // Proxy fetches still waiting for a thread would only delay the exit.
        pdf_scheme.stop();
        // The transport is taken within its own 5-second deadline, so kv.bin's last write lands.
        if (share_runtime) share_runtime->shutdown();
    });
    return shell.run(argc, argv);
}

}  // namespace norvex::app
