#pragma once

// Private to app/shell: the web view's URI schemes — the application's own origin from the
// embedded front end, "asset" for files inside the data folder or picked by the user, and the
// schemes registered by the application.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/shell.hpp"

namespace norvex::app::shell {

class UriSchemes {
public:
    explicit UriSchemes(Shell::Impl& shell) : shell_(shell) {}
    UriSchemes(const UriSchemes&) = delete;
    UriSchemes& operator=(const UriSchemes&) = delete;

    // Before the window exists.
    void add(const std::string& scheme, SchemeHandler handler);
    // Serves the application's scheme, "asset" and every added scheme on `ctx`, each as secure
    // and CORS-enabled. Main thread.
    void install(WebKitWebContext* ctx);

    // The asset scheme's scope: the folder it is rooted at ("$APPDATA") and the files the user
    // picked in a dialog. Any thread.
    void set_app_data_dir(const std::filesystem::path& dir);
    void allow_picked(const std::filesystem::path& file);

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer data);
    static void report_answer(const std::string& uri, const SchemeResponse& resp);
    static void finish(WebKitURISchemeRequest* request, SchemeResponse resp);
    SchemeResponse serve_asset_file(const SchemeRequest& req);

    Shell::Impl& shell_;
    std::map<std::string, SchemeHandler> handlers_;

    std::mutex scope_mutex_;
    std::filesystem::path app_data_dir_;
    std::vector<std::filesystem::path> picked_;
};

}  // namespace norvex::app::shell
