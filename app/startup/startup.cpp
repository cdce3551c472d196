#include "app/startup/startup.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/commands/dispatcher.hpp"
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
#include "server/fulltext/full_text_worker.hpp"
#include "server/journal/journal.hpp"
#include "server/routes/groups.hpp"
#include "share/model/device_actor.hpp"

namespace norvex::app {

namespace {

struct AppContext {
    appconfig::AppConfig config;
    appconfig::Csp policy;
    std::unique_ptr<appconfig::AssetProvider> assets;
};

constexpr std::size_t kConfigStack = 8u << 20;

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

}  // namespace

SetupResult setup_app(const std::optional<std::filesystem::path>& data_dir, const std::string& data_dir_error) {
    if (!data_dir) throw std::runtime_error(data_dir_error);
    // The folder will hold the library and private keys: it is the owner's only.
    core::prepare_data_dir(*data_dir);
    if (auto actor = share::model::load_or_create_device_actor(*data_dir)) {
        share::model::set_device_actor(std::move(*actor));
    }
    auto state = std::make_unique<core::AppState>(core::app_state_for(*data_dir));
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

    auto ctx = build_context_on_big_stack();
    if (!ctx) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }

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
    CommandDispatcher dispatcher(shell.pool(), wakeups());

    shell.on_second_instance([](shell::Shell& s) { s.focus_main_window(); });
    shell.register_scheme("norvex", [&pdf_scheme](shell::SchemeRequest req, shell::SchemeResponder resp) {
        pdf_scheme(std::move(req), std::move(resp));
    });
    shell.set_command_handler([&](const std::string& name, const Json& args, const shell::Caller& caller,
                                  shell::Responder r) { return dispatcher(name, args, caller, std::move(r)); });
    shell.set_setup([&](shell::Shell& s) {
        auto result = setup_app(data_dir, data_dir_error);
        state = std::move(result.state);
        stored_pdfs = store_pdf_lookup(*state->db, state->pdf_dir);
        full_text_worker = server::spawn_full_text_worker(*state);
        server::start_journal_task(state->db, result.data_dir / core::data_layout::kJournalFolder, wakeups().journal_changed);
        s.set_app_data_dir(result.data_dir);
        // The dispatcher runs `api` on the worker pool: the route's database work never
        // reaches the main loop.
        dispatcher.add_api([&state](const ApiRequest& req) { return server::route_request(*state, req); });
        dispatcher.add_open_pdf_in_system(
            [](const std::string& path) { return shell::open_with_default_app(path, false); });
        dispatcher.add_menu_popup_offset([&s] { return s.menu_popup_offset(); });
    });
    shell.on_exit_requested([&pdf_scheme](shell::Shell&) {
        // Proxy fetches still waiting for a thread would only delay the exit.
        pdf_scheme.stop();
    });
    return shell.run(argc, argv);
}

}  // namespace norvex::app
