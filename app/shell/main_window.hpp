#pragma once

// Private to app/shell: the window "main" and its web view, kept on the application's origin,
// and the probe harness that drives the page under test.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>

#include "app/shell/shell.hpp"

namespace norvex::app::shell {

class MainWindow {
public:
    explicit MainWindow(Shell::Impl& shell) : shell_(shell) {}
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Makes the window with its web view on the application's origin, serving the URI schemes
    // and the IPC bridge. Main thread, once.
    void create();
    // Main thread.
    void focus();
    std::array<int, 2> popup_offset() const;
    // Probe harness: once the window is presented again after a second launch (shown, mapped
    // and holding the focus), or after a few seconds without, prints what it found and ends
    // the run.
    void report_presented();

private:
    static gboolean on_builtin_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                            gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

    void run_probe();
    static void on_probe_done(GObject* src, GAsyncResult* res, gpointer data);
    static void on_snapshot(GObject* src, GAsyncResult* res, gpointer data);

    Shell::Impl& shell_;
};

}  // namespace norvex::app::shell
