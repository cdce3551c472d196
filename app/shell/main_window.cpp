/*
 * Builds the application's window and web view, then controls what the view may show. The scheme
 * handlers and the IPC bridge are installed before the first load. The signal handlers connected
 * to the view receive this object as user data, so it must outlive the view. Navigation passes two
 * gates: the policy handler settles a request before it loads, and the load handler brings the
 * application back if a foreign page was committed anyway. The load handler also starts the
 * page-loaded callback and the probe, whose steps follow one another through asynchronous
 * callbacks and report on standard output.
 */
#include "app/shell/main_window.hpp"

#include <cstdio>
#include <string>

#include "app/shell/shell_impl.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace norvex::app::shell {

namespace {

using appconfig::kAppOrigin;

std::string uri_scheme(std::string_view uri) {
    auto c = uri.find(':');
    return c == std::string_view::npos ? std::string{} : base::ascii_lower(uri.substr(0, c));
}

}  // namespace

void MainWindow::create() {
    const auto& wc = shell_.options.config.main_window();
    GtkWidget* window = gtk_application_window_new(shell_.app);
    shell_.window = window;
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(wc.width), static_cast<int>(wc.height));
    // One bound is enough to set the hint. The absent one becomes 0, which sets no minimum in that
    // direction: a min_width of 800 alone gives 800 by 0.
    if (wc.min_width || wc.min_height) {
        GdkGeometry g{};
        g.min_width = static_cast<int>(wc.min_width.value_or(0));
        g.min_height = static_cast<int>(wc.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
    const auto& icon = appconfig::default_window_icon();
    // The pixbuf borrows the icon's bytes instead of copying them, and no destroy function is
    // given, so the bytes must stay valid as long as GTK uses the pixbuf. Rows hold four bytes a
    // pixel (RGBA, eight bits each) without padding.
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, appconfig::kIconSize,
                                              appconfig::kIconSize, appconfig::kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pix);
    g_object_unref(pix);

    // A view takes its context and content manager only at construction, so both are made and
    // filled first. The page's first request then already finds the schemes and the message
    // handler.
    WebKitWebContext* ctx = webkit_web_context_new();
    shell_.schemes.install(ctx);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    shell_.ipc.install(ucm);

    WebKitWebView* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    shell_.view = view;
    // The view holds its own references from here on; these two calls drop the ones from creation.
    g_object_unref(ctx);
    g_object_unref(ucm);
    WebKitSettings* st = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(st, !wc.javascript_disabled);
    // Setting the variable to anything, even an empty value, turns this on. The same variable lets
    // the engine's context menu through.
    webkit_settings_set_enable_developer_extras(st, g_getenv("NORVEX_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_back_forward_navigation_gestures(st, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
    if (g_getenv("NORVEX_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(st, TRUE);
    // Connected before the load below, so that the first navigation already passes through the
    // policy handler.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&MainWindow::on_builtin_context_menu), this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The load is asynchronous: its signals arrive from the event loop, after create has returned
    // and on_activate has gone on to finish_setup.
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/").c_str());
    if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (wc.visible) gtk_widget_show_all(window);
}

// Does nothing before create, or once a failed setup has cleared the window pointer. The show call
// also brings back a window that was hidden rather than minimised, as on_snapshot leaves it.
void MainWindow::focus() {
    if (!shell_.window) return;
    GtkWindow* w = GTK_WINDOW(shell_.window);
    gtk_window_deiconify(w);
    gtk_widget_show(shell_.window);
    gtk_window_present(w);
}

// Translates the web view's top-left corner into window coordinates. With an offset of {0, 40},
// the page's point (10, 20) lies at (10, 60) in the window. Without a window or a child, or when
// GTK cannot translate, the offset is {0, 0}.
std::array<int, 2> MainWindow::popup_offset() const {
    if (!shell_.window) return {0, 0};
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(shell_.window));
    if (!child) return {0, 0};
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(child, shell_.window, 0, 0, &x, &y)) return {0, 0};
    return {x, y};
}

// ----- navigation -----

gboolean MainWindow::on_builtin_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                             gpointer) {
    // The page draws its own menus; the engine's reload/inspect menu would only confuse.
    return g_getenv("NORVEX_DEVTOOLS") ? FALSE : TRUE;
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default, which lets
// the load go on. A clicked https link is therefore ignored in the view and opened outside, a
// scripted jump to https is just dropped, and a clicked mailto link falls through to the refusal
// at the end.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                      gpointer) {
    // Has to come before the cast below, since a response decision is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string scheme = uri_scheme(uri);
    const bool web = scheme == "http" || scheme == "https";
    // No second window is ever made. The address goes to the default application only if the
    // opener rules allow it and a user gesture caused the request; otherwise nothing happens.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (appconfig::opener_url_allowed(uri) && webkit_navigation_action_is_user_gesture(action))
            open_with_default_app(uri, true);
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (web) {
        // Outside pages never load in the application's window; a followed link goes to the
        // system browser.
        if (clicked) open_with_default_app(uri, true);
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    if (scheme == appconfig::kAppScheme || scheme == "about" || scheme == "data" || scheme == "blob") return FALSE;
    // These schemes may load as long as the navigation is not a followed link: a frame pointed at
    // an asset address loads, while a click on a link to the same address is refused below.
    if (!clicked && (scheme == "norvex" || scheme == "asset" || scheme == "quindral" || scheme == "texlive"))
        return FALSE;
    webkit_policy_decision_ignore(d);
    return TRUE;
}

// A reload raises these events again, so the callback and the probe each keep their own once-only
// guard. The callback comes first, so its work has begun before the probe script starts.
void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    Probe& probe = self->shell_.probe;
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED && uri && !is_app_origin_uri(uri)) {
        // The top frame belongs to the application; anything else that got committed is
        // replaced by the application again.
        base::logf("[norvex] main frame left the application origin; reloading");
        webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/").c_str());
        return;
    }
    if (event == WEBKIT_LOAD_FINISHED && uri && is_app_origin_uri(uri) && self->shell_.page_loaded) {
        // Taken out first: it runs once, and may start what outlives this call.
        auto loaded = std::move(self->shell_.page_loaded);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly for the
        // test above to fail next time.
        self->shell_.page_loaded = nullptr;
        loaded(*self->shell_.self);
    }
    if (event == WEBKIT_LOAD_FINISHED && uri && is_app_origin_uri(uri) && probe.active() && !probe.ran) {
        // Set before the script starts, so a page that reloads during the test does not start it
        // again.
        probe.ran = true;
        self->run_probe();
    }
}

// ----- test harness -----

void MainWindow::run_probe() {
    // The script is the body of an async function: it may await, and its return value is what
    // on_probe_done receives. The length -1 means null-terminated text, and the null world name
    // selects the page's own script world.
    webkit_web_view_call_async_javascript_function(shell_.view, shell_.probe.script.c_str(), -1, nullptr, nullptr,
                                                   "norvex-probe.js", nullptr, &MainWindow::on_probe_done, this);
}

// Prints one line in either case: the script's result as JSON, or an object with an "error" text
// if the call failed. A failed script does not stop the snapshot step.
void MainWindow::on_probe_done(GObject* src, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    std::string out;
    if (!v) {
        out = base::to_compact(Json{{"error", err ? err->message : "unknown"}});
        if (err) g_error_free(err);
    } else {
        out = to_string_and_g_free(jsc_value_to_json(v, 0));
        g_object_unref(v);
    }
    std::printf("NORVEX-PROBE %s\n", out.c_str());
    std::fflush(stdout);
    // Without a snapshot path the probe stops here and the window stays shown.
    if (self->shell_.probe.snapshot.empty()) return;
    webkit_web_view_get_snapshot(self->shell_.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, &MainWindow::on_snapshot, self);
}

// A snapshot that fails or cannot be saved is reported, but the window is still hidden and the
// hidden line printed, so whoever waits for that line is not held up.
void MainWindow::on_snapshot(GObject* src, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    GError* err = nullptr;
    cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!s) {
        std::printf("NORVEX-PROBE-SNAPSHOT error %s\n", err ? err->message : "unknown");
        if (err) g_error_free(err);
    } else {
        auto st = cairo_surface_write_to_png(s, self->shell_.probe.snapshot.c_str());
        std::printf("NORVEX-PROBE-SNAPSHOT %s\n", st == CAIRO_STATUS_SUCCESS ? "saved" : cairo_status_to_string(st));
        cairo_surface_destroy(s);
    }
    // Hidden, so that only a real presentation by the second launch can show it again.
    if (self->shell_.window) gtk_widget_hide(self->shell_.window);
    std::printf("NORVEX-PROBE-HIDDEN\n");
    std::fflush(stdout);
}

void MainWindow::report_presented() {
    struct Poll {
        Shell::Impl* shell;
        int left;
    };
    // Freed by the source's destroy function. Fifty checks 100 ms apart give about five seconds.
    auto* poll = new Poll{&shell_, 50};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Poll*>(data);
            GtkWidget* w = p->shell->window;
            const bool visible = w && gtk_widget_get_visible(w);
            const bool mapped = w && gtk_widget_get_mapped(w);
            const bool active = w && gtk_window_is_active(GTK_WINDOW(w));
            // The counter drops only on an unsuccessful check: the first miss takes it from 50 to
            // 49, and the fiftieth takes it to 0 and reports the state as it is.
            if (!(visible && mapped && active) && --p->left > 0) return G_SOURCE_CONTINUE;
            const Json state{{"visible", visible}, {"mapped", mapped}, {"active", active}};
            std::printf("NORVEX-PROBE-FOCUSED %s\n", base::to_compact(state).c_str());
            std::fflush(stdout);
            // Captures the shell pointer rather than the poll, which is deleted when this source
            // is removed.
            p->shell->post_main([shell = p->shell] { shell->quit(0); });
            return G_SOURCE_REMOVE;
        },
        poll, [](gpointer data) { delete static_cast<Poll*>(data); });
}

}  // namespace norvex::app::shell
