// The baseline of the cold-start measurement: a bare GTK window with a web view on a tiny
// inline page, reporting like the application's probe once two frames are painted. What the
// application spends beyond this is its own start-up and front end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body style=\"background:#0f0f1a\"><nav data-testid=\"sidebar\">norVex</nav></body></html>";
constexpr const char* kProbe =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "return { painted_ms: Math.round(performance.now()) };";

void on_probe_done(GObject* src, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!v) {
        std::printf("NORVEX-PROBE {\"error\":\"%s\"}\n", err ? err->message : "unknown");
        if (err) g_error_free(err);
    } else {
        char* json = jsc_value_to_json(v, 0);
        std::printf("NORVEX-PROBE %s\n", json);
        g_free(json);
        g_object_unref(v);
    }
    std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(view, kProbe, -1, nullptr, nullptr, nullptr, nullptr,
                                                   &on_probe_done, nullptr);
}

void on_activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    GtkApplication* app = gtk_application_new("org.norvex.BareWebViewBench", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(&on_activate), nullptr);
    const int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
