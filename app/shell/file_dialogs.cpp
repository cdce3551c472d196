/*
 * Shows GTK's native file chooser without blocking: a dialog is built, a heap-allocated state is
 * tied to its "response" signal, and the function returns while the user chooses. The signal
 * handler later takes over both state and dialog, delivers the result and releases them, so the
 * code relies on one response per dialog. The page's dialogs answer through a Responder, the
 * folder picker through a callback.
 */
#include "app/shell/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/shell/shell_impl.hpp"

namespace norvex::app::shell {

namespace {

// Carries what the handler needs after show_file_dialog has returned. The shell pointer is not
// owned, so the shell has to outlive an open dialog.
struct DialogState {
    Shell::Impl* shell;
    Responder r;
    bool multiple;
};

void on_dialog_response(GtkNativeDialog* d, gint response, gpointer data) {
    // Taking ownership first frees the state on every way out, also if something below throws.
    std::unique_ptr<DialogState> st(static_cast<DialogState*>(data));
    Json out;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
        Json list = Json::array();
        for (GSList* l = files; l; l = l->next) {
            std::string p = static_cast<char*>(l->data);
            list.push_back(p);
            st->shell->schemes.allow_picked(p);
        }
        g_slist_free_full(files, g_free);
        // The shape of the answer follows the request, not the count: one file chosen with
        // `multiple` set is still a list of one.
        out = st->multiple ? list : (list.empty() ? Json() : list[0]);
    }
    // After a cancel `out` is still null, so the page's promise resolves with null instead of
    // being rejected.
    st->r.resolve(out);
    g_object_unref(d);
}

}  // namespace

void show_file_dialog(Shell::Impl& shell, bool save, const Json& args, const Responder& r) {
    const Json a = args.is_object() ? args : Json::object();
    // The settings are accepted nested under "options" or directly in the arguments.
    const Json o = a.contains("options") && a["options"].is_object() ? a["options"] : a;
    const bool directory = o.value("directory", false);
    const bool multiple = !save && o.value("multiple", false);
    const std::string title = o.value("title", save ? "Save" : "Open");
    auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(shell.window), action,
                                                          save ? "_Save" : "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    if (o.contains("defaultPath") && o["defaultPath"].is_string()) {
        std::filesystem::path p = o["defaultPath"].get<std::string>();
        if (save) {
            if (p.has_parent_path())
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), p.parent_path().c_str());
            // For saving, "/home/u/a.txt" opens folder "/home/u" with "a.txt" typed in; a bare
            // "a.txt" sets just the name.
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), p.filename().c_str());
        } else {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), p.c_str());
        }
    }
    if (o.contains("filters") && o["filters"].is_array()) {
        for (const auto& f : o["filters"]) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.value("name", "").c_str());
            if (f.contains("extensions") && f["extensions"].is_array())
                for (const auto& e : f["extensions"])
                    if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
            // The chooser takes over the new filter's floating reference, so there is nothing to
            // release here.
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
        }
    }
    auto* state = new DialogState{&shell, r, multiple};
    g_signal_connect(d, "response", G_CALLBACK(&on_dialog_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

namespace {

struct FolderState {
    std::function<void(std::optional<std::string>)> done;
};

void on_folder_response(GtkNativeDialog* d, gint response, gpointer data) {
    std::unique_ptr<FolderState> st(static_cast<FolderState*>(data));
    std::optional<std::string> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A folder without a local path, such as one on a remote mount, has no filename; its URI
        // is handed on instead.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            picked = name;
            g_free(name);
        } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(d))) {
            picked = uri;
            g_free(uri);
        }
    }
    g_object_unref(d);
    if (st->done) st->done(std::move(picked));
}

}  // namespace

void show_folder_picker(Shell::Impl& shell, const std::string& title,
                        std::function<void(std::optional<std::string>)> done) {
    // Without a window there is nothing to attach to, so the callback gets none at once, before
    // this function returns.
    if (shell.window == nullptr) {
        if (done) done(std::nullopt);
        return;
    }
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(shell.window),
                                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
    auto* state = new FolderState{std::move(done)};
    g_signal_connect(d, "response", G_CALLBACK(&on_folder_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

}  // namespace norvex::app::shell
