#include "app/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "app/shell/bridge_scripts.hpp"
#include "app/shell/byte_range.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace norvex::app::shell {

namespace {

using appconfig::kAppOrigin;

std::string g_take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

std::string uri_scheme(std::string_view uri) {
    auto c = uri.find(':');
    return c == std::string_view::npos ? std::string{} : base::ascii_lower(uri.substr(0, c));
}

bool is_app_origin_uri(std::string_view uri) {
    return uri == kAppOrigin || (uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
                                 (uri[kAppOrigin.size()] == '/' || uri[kAppOrigin.size()] == '?' ||
                                  uri[kAppOrigin.size()] == '#'));
}

std::string_view mime_for_path(const std::filesystem::path& p) {
    auto ext = base::ascii_lower(p.extension().string());
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".txt") return "text/plain";
    return "application/octet-stream";
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view h, std::uint64_t size) {
    h = base::trim(h);
    if (h.substr(0, 6) != "bytes=" || size == 0) return std::nullopt;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
        s = base::trim(s);
        if (s.empty() || s.size() > 18) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    };
    auto a = h.substr(0, dash), b = h.substr(dash + 1);
    if (base::trim(a).empty()) {
        auto n = num(b);
        if (!n || *n == 0) return std::nullopt;
        auto len = std::min(*n, size);
        return std::pair{size - len, size - 1};
    }
    auto start = num(a);
    if (!start || *start >= size) return std::nullopt;
    if (base::trim(b).empty()) return std::pair{*start, size - 1};
    auto end = num(b);
    if (!end || *end < *start) return std::nullopt;
    return std::pair{*start, std::min(*end, size - 1)};
}

struct MenuState {
    GtkWidget* menu = nullptr;
    Json items;
    std::string chosen;
    Responder popup;
};

struct Shell::Impl {
    Shell* self = nullptr;
    ShellOptions options;
    std::unique_ptr<base::rt::WorkerPool> pool;
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::map<std::string, SchemeHandler> schemes;
    CommandHandler commands;
    std::function<void(Shell&)> setup;
    std::function<void(Shell&)> second_instance;
    std::function<void(Shell&)> exit_requested;
    bool started = false;
    bool exiting = false;
    bool restart = false;
    int exit_code = 0;
    std::map<int, std::shared_ptr<MenuState>> menus;
    int next_rid = 1;

    std::mutex scope_mutex;
    std::filesystem::path app_data_dir;
    std::vector<std::filesystem::path> picked;

    // Test harness: a script run in the page once it has loaded, and a snapshot of the window.
    std::string probe_script;
    std::string probe_snapshot;
    bool probe_ran = false;

    explicit Impl(ShellOptions o)
        : options(std::move(o)), pool(std::make_unique<base::rt::WorkerPool>(options.workers)) {}

    void post_main(std::function<void()> fn) {
        auto* p = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                (*static_cast<std::function<void()>*>(d))();
                return G_SOURCE_REMOVE;
            },
            p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    }

    void quit(int code) {
        exit_code = code;
        if (app) g_application_quit(G_APPLICATION(app));
    }

    // ----- start-up -----

    static void on_startup(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->setup) {
            try {
                impl->setup(*impl->self);
            } catch (const std::exception& e) {
                base::logf("[norvex] error while running the application: setup failed: {}", e.what());
                impl->exit_code = 1;
                // Holding the application keeps it from activating before the quit lands.
                g_application_hold(G_APPLICATION(impl->app));
                impl->post_main([impl] { impl->quit(1); });
                impl->started = true;
                impl->window = nullptr;
                return;
            }
        }
    }

    static void on_activate(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->exit_code != 0 && !impl->window) return;
        if (impl->started) {
            if (impl->second_instance) impl->second_instance(*impl->self);
            if (!impl->probe_script.empty()) {
                std::printf("NORVEX-PROBE-FOCUSED\n");
                std::fflush(stdout);
                impl->post_main([impl] { impl->quit(0); });
            }
            return;
        }
        impl->started = true;
        impl->create_window();
    }

    static void on_shutdown(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->exiting) return;
        impl->exiting = true;
        if (impl->exit_requested) impl->exit_requested(*impl->self);
    }

    void create_window() {
        const auto& wc = options.config.main_window();
        window = gtk_application_window_new(app);
        gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(wc.width), static_cast<int>(wc.height));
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
        GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, appconfig::kIconSize,
                                                  appconfig::kIconSize, appconfig::kIconSize * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pix);
        g_object_unref(pix);

        WebKitWebContext* ctx = webkit_web_context_new();
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
        auto serve = [&](const char* scheme) {
            webkit_web_context_register_uri_scheme(ctx, scheme, &Impl::on_scheme_request, this, nullptr);
            webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
        };
        serve(std::string(appconfig::kAppScheme).c_str());
        serve("asset");
        for (const auto& [name, _] : schemes) serve(name.c_str());

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                         G_CALLBACK(&Impl::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, kBridgeWorld);
        const std::string allow_pattern = std::string(kAppOrigin) + "/*";
        const char* allow[] = {allow_pattern.c_str(), nullptr};
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            kBridgeWorld, allow, nullptr);
        WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, relay);
        webkit_user_content_manager_add_script(ucm, page);
        webkit_user_script_unref(relay);
        webkit_user_script_unref(page);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            nullptr));
        g_object_unref(ctx);
        g_object_unref(ucm);
        WebKitSettings* st = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_javascript(st, !wc.javascript_disabled);
        webkit_settings_set_enable_developer_extras(st, g_getenv("NORVEX_DEVTOOLS") != nullptr);
        webkit_settings_set_enable_back_forward_navigation_gestures(st, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
        if (g_getenv("NORVEX_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(st, TRUE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_builtin_context_menu), this);

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/").c_str());
        if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
        if (wc.visible) gtk_widget_show_all(window);
    }

    // ----- navigation -----

    static gboolean on_builtin_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                            gpointer) {
        // The page draws its own menus; the engine's reload/inspect menu would only confuse.
        return g_getenv("NORVEX_DEVTOOLS") ? FALSE : TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string scheme = uri_scheme(uri);
        const bool web = scheme == "http" || scheme == "https";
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
        if (!clicked && (scheme == "norvex" || scheme == "asset" || scheme == "quindral" || scheme == "texlive"))
            return FALSE;
        webkit_policy_decision_ignore(d);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_COMMITTED && uri && !is_app_origin_uri(uri)) {
            // The top frame belongs to the application; anything else that got committed is
            // replaced by the application again.
            base::logf("[norvex] main frame left the application origin; reloading");
            webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/").c_str());
            return;
        }
        if (event == WEBKIT_LOAD_FINISHED && uri && is_app_origin_uri(uri) && !impl->probe_script.empty() &&
            !impl->probe_ran) {
            impl->probe_ran = true;
            impl->run_probe();
        }
    }

    // ----- IPC -----

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        webkit_script_message_reply_ref(reply);
        JSCContext* jctx = jsc_value_get_context(value);
        g_object_ref(jctx);
        Responder responder([impl, reply, jctx](bool ok, Json v) {
            Json envelope = Json::object();
            envelope["ok"] = ok;
            envelope["value"] = std::move(v);
            std::string text = base::to_compact(envelope);
            impl->post_main([reply, jctx, text = std::move(text)] {
                JSCValue* s = jsc_value_new_string(jctx, text.c_str());
                webkit_script_message_reply_return_value(reply, s);
                g_object_unref(s);
                webkit_script_message_reply_unref(reply);
                g_object_unref(jctx);
            });
        });
        Caller caller;
        const char* page = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
        caller.local_origin = page && is_app_origin_uri(page);
        caller.window_label = impl->options.config.main_window().label;
        std::string name;
        Json args;
        try {
            auto text = g_take(jsc_value_to_string(value));
            auto msg = base::parse_json(text);
            name = msg.at("cmd").get<std::string>();
            args = msg.contains("args") ? msg["args"] : Json::object();
        } catch (const std::exception& e) {
            responder.reject(Json(std::string("malformed IPC message: ") + e.what()));
            return TRUE;
        }
        impl->dispatch(name, args, caller, responder);
        return TRUE;
    }

    void dispatch(const std::string& name, const Json& args, const Caller& caller, const Responder& r) {
        route_command(
            name, args, caller, r,
            [this](const std::string& n, const Json& a, const Responder& resp) { return plugin_command(n, a, resp); },
            commands);
    }

    static std::string arg_string(const std::string& cmd, const Json& args, const char* key) {
        if (!args.is_object() || !args.contains(key) || !args[key].is_string())
            throw std::runtime_error("invalid args `" + std::string(key) + "` for command `" + cmd +
                                     "`: expected a string");
        return args[key].get<std::string>();
    }

    static double arg_number(const std::string& cmd, const Json& args, const char* key) {
        if (!args.is_object() || !args.contains(key) || !args[key].is_number())
            throw std::runtime_error("invalid args `" + std::string(key) + "` for command `" + cmd +
                                     "`: expected a number");
        return args[key].get<double>();
    }

    bool plugin_command(const std::string& name, const Json& args, const Responder& r) {
        const auto& id = options.config.identity;
        if (name == "plugin:app|name") return r.resolve(Json(id.product_name)), true;
        if (name == "plugin:app|version") return r.resolve(Json(id.version)), true;
        if (name == "plugin:app|identifier") return r.resolve(Json(id.identifier)), true;
        if (name == "plugin:app|shell_version") return r.resolve(Json(id.version)), true;
        if (name == "plugin:app|supports_multiple_windows") return r.resolve(Json(false)), true;
        if (name == "plugin:opener|open_url") {
            auto url = arg_string(name, args, "url");
            if (!appconfig::opener_url_allowed(url)) return r.reject(Json("Not allowed to open url " + url)), true;
            if (auto err = open_with_default_app(url, true)) return r.reject(Json(*err)), true;
            return r.resolve(Json()), true;
        }
        if (name == "plugin:webview|set_webview_zoom") {
            webkit_web_view_set_zoom_level(view, arg_number(name, args, "value"));
            return r.resolve(Json()), true;
        }
        if (name == "plugin:event|emit") {
            self->emit(arg_string(name, args, "event"), args.value("payload", Json()));
            return r.resolve(Json()), true;
        }
        if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return r.resolve(Json()), true;
        if (name == "plugin:process|exit") {
            int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                           ? args["code"].get<int>()
                           : 0;
            r.resolve(Json());
            post_main([this, code] { quit(code); });
            return true;
        }
        if (name == "plugin:process|restart") {
            restart = true;
            r.resolve(Json());
            post_main([this] { quit(0); });
            return true;
        }
        if (name == "plugin:menu|new") return menu_new(args, r), true;
        if (name == "plugin:menu|popup") return menu_popup(name, args, r), true;
        if (name == "plugin:resources|close") {
            close_menu(static_cast<int>(arg_number(name, args, "rid")));
            return r.resolve(Json()), true;
        }
        if (name == "plugin:dialog|open" || name == "plugin:dialog|save")
            return file_dialog(name == "plugin:dialog|save", args, r), true;
        return false;
    }

    // ----- native menus -----

    void menu_new(const Json& args, const Responder& r) {
        if (!args.is_object() || !args.contains("items") || !args["items"].is_array())
            throw std::runtime_error("invalid args `items` for command `plugin:menu|new`: expected an array");
        auto st = std::make_shared<MenuState>();
        st->items = args["items"];
        int rid = next_rid++;
        menus[rid] = st;
        r.resolve(Json(rid));
    }

    static void on_menu_item(GtkMenuItem* item, gpointer data) {
        auto* st = static_cast<MenuState*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nv-id"));
        if (id) st->chosen = id;
    }

    static void on_menu_deactivate(GtkMenuShell*, gpointer data) {
        // The item's own activation arrives after the menu closes; answer once both are in.
        auto* weak = new std::weak_ptr<MenuState>(*static_cast<std::shared_ptr<MenuState>*>(data));
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer d) -> gboolean {
                if (auto st = static_cast<std::weak_ptr<MenuState>*>(d)->lock())
                    st->popup.resolve(st->chosen.empty() ? Json() : Json(st->chosen));
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer d) { delete static_cast<std::weak_ptr<MenuState>*>(d); });
    }

    void menu_popup(const std::string& name, const Json& args, const Responder& r) {
        int rid = static_cast<int>(arg_number(name, args, "rid"));
        auto it = menus.find(rid);
        if (it == menus.end()) throw std::runtime_error("unknown menu " + std::to_string(rid));
        auto st = it->second;
        if (st->menu) throw std::runtime_error("menu is already shown");
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : st->items) {
            GtkWidget* w;
            if (item.is_object() && item.value("separator", false)) {
                w = gtk_separator_menu_item_new();
            } else {
                const std::string text = item.value("text", "");
                if (item.contains("checked") && item["checked"].is_boolean()) {
                    w = gtk_check_menu_item_new_with_label(text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item["checked"].get<bool>());
                } else {
                    w = gtk_menu_item_new_with_label(text.c_str());
                }
                gtk_widget_set_sensitive(w, item.value("enabled", true));
                g_object_set_data_full(G_OBJECT(w), "nv-id", g_strdup(item.value("id", "").c_str()), g_free);
                g_signal_connect(w, "activate", G_CALLBACK(&Impl::on_menu_item), st.get());
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        st->menu = menu;
        st->popup = r;
        auto* holder = new std::shared_ptr<MenuState>(st);
        g_signal_connect_data(menu, "deactivate", G_CALLBACK(&Impl::on_menu_deactivate), holder,
                              [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<MenuState>*>(d); },
                              GConnectFlags{});
        gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
        gtk_widget_show_all(menu);
        GdkRectangle rect{static_cast<int>(arg_number(name, args, "x")), static_cast<int>(arg_number(name, args, "y")),
                          1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(window), &rect, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, nullptr);
    }

    void close_menu(int rid) {
        auto it = menus.find(rid);
        if (it == menus.end()) return;
        auto st = it->second;
        menus.erase(it);
        if (st->menu) {
            gtk_menu_popdown(GTK_MENU(st->menu));
            gtk_widget_destroy(st->menu);
            st->menu = nullptr;
        }
        st->popup.resolve(Json());
    }

    // ----- file dialogs -----

    struct DialogState {
        Impl* impl;
        Responder r;
        bool multiple;
    };

    static void on_dialog_response(GtkNativeDialog* d, gint response, gpointer data) {
        std::unique_ptr<DialogState> st(static_cast<DialogState*>(data));
        Json out;
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            Json list = Json::array();
            for (GSList* l = files; l; l = l->next) {
                std::string p = static_cast<char*>(l->data);
                list.push_back(p);
                std::lock_guard lock(st->impl->scope_mutex);
                st->impl->picked.emplace_back(p);
            }
            g_slist_free_full(files, g_free);
            out = st->multiple ? list : (list.empty() ? Json() : list[0]);
        }
        st->r.resolve(out);
        g_object_unref(d);
    }

    void file_dialog(bool save, const Json& args, const Responder& r) {
        const Json a = args.is_object() ? args : Json::object();
        const Json o = a.contains("options") && a["options"].is_object() ? a["options"] : a;
        const bool directory = o.value("directory", false);
        const bool multiple = !save && o.value("multiple", false);
        const std::string title = o.value("title", save ? "Save" : "Open");
        auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), action,
                                                              save ? "_Save" : "_Open", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
        if (o.contains("defaultPath") && o["defaultPath"].is_string()) {
            std::filesystem::path p = o["defaultPath"].get<std::string>();
            if (save) {
                if (p.has_parent_path())
                    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), p.parent_path().c_str());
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
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
            }
        }
        auto* state = new DialogState{this, r, multiple};
        g_signal_connect(d, "response", G_CALLBACK(&Impl::on_dialog_response), state);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    }

    // ----- URI schemes -----

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        SchemeRequest req;
        req.uri = webkit_uri_scheme_request_get_uri(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        req.method = method ? method : "GET";
        req.origin = std::string(kAppOrigin);
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, h);
            const char *k, *v;
            while (soup_message_headers_iter_next(&it, &k, &v)) req.headers.emplace_back(k, v);
        }
        g_object_ref(request);
        const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
        // The probe harness sees the registered schemes' answers as the web view gets them; the
        // page itself may not read most of their headers across origins.
        const bool report = !impl->probe_script.empty() && impl->schemes.count(scheme) != 0;
        SchemeResponder responder([impl, request, report, uri = req.uri](SchemeResponse resp) {
            impl->post_main([request, resp = std::move(resp), report, uri]() mutable {
                if (report) report_scheme_answer(uri, resp);
                finish_scheme(request, std::move(resp));
            });
        });
        if (scheme == appconfig::kAppScheme) {
            impl->pool->post([impl, uri = req.uri, responder] {
                auto r = appconfig::serve_app_asset(*impl->options.assets, uri, impl->options.policy);
                responder.complete({r.status, std::move(r.headers), std::move(r.body)});
            });
            return;
        }
        if (scheme == "asset") {
            impl->pool->post([impl, req = std::move(req), responder]() mutable {
                responder.complete(impl->serve_asset_file(req));
            });
            return;
        }
        auto it = impl->schemes.find(scheme);
        if (it == impl->schemes.end()) {
            responder.complete({404, {}, {}});
            return;
        }
        it->second(std::move(req), responder);
    }

    static void report_scheme_answer(const std::string& uri, const SchemeResponse& resp) {
        Json headers = Json::array();
        for (const auto& [k, v] : resp.headers) headers.push_back(Json::array({k, v}));
        Json line{{"uri", uri}, {"status", resp.status}, {"headers", std::move(headers)}, {"size", resp.body.size()}};
        std::printf("NORVEX-PROBE-SCHEME %s\n", base::to_compact(line).c_str());
        std::fflush(stdout);
    }

    static void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse resp) {
        const std::size_t n = resp.body.size();
        auto* body = new std::string(std::move(resp.body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), n, [](gpointer p) { delete static_cast<std::string*>(p); },
                                                   body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(n));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [k, v] : resp.headers) {
            if (base::ascii_iequals(k, "Content-Type")) webkit_uri_scheme_response_set_content_type(r, v.c_str());
            soup_message_headers_append(h, k.c_str(), v.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(r, h);
        webkit_uri_scheme_request_finish_with_response(request, r);
        g_object_unref(r);
        g_object_unref(request);
    }

    SchemeResponse serve_asset_file(const SchemeRequest& req) {
        SchemeResponse resp;
        resp.headers.emplace_back("Access-Control-Allow-Origin", req.origin);
        std::string_view rest = req.uri;
        constexpr std::string_view prefix = "asset://localhost/";
        if (rest.substr(0, prefix.size()) != prefix) return resp.status = 404, resp;
        rest.remove_prefix(prefix.size());
        rest = rest.substr(0, rest.find_first_of("?#"));
        std::filesystem::path path = base::percent_decode(rest);
        bool allowed;
        {
            std::lock_guard lock(scope_mutex);
            allowed = !app_data_dir.empty() && appconfig::asset_path_allowed(path, app_data_dir, picked);
        }
        if (!allowed) return resp.status = 403, resp;
        std::string bytes;
        try {
            bytes = base::read_file(path);
        } catch (const std::exception&) {
            return resp.status = 404, resp;
        }
        resp.headers.emplace_back("Content-Type", std::string(mime_for_path(path)));
        resp.headers.emplace_back("Accept-Ranges", "bytes");
        if (const auto* range = req.header("Range")) {
            auto r = parse_byte_range(*range, bytes.size());
            if (!r) {
                resp.status = 416;
                resp.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
                return resp;
            }
            resp.status = 206;
            resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                                           std::to_string(r->second) + "/" +
                                                           std::to_string(bytes.size()));
            resp.body = bytes.substr(r->first, r->second - r->first + 1);
            return resp;
        }
        resp.body = std::move(bytes);
        return resp;
    }

    // ----- test harness -----

    void run_probe() {
        webkit_web_view_call_async_javascript_function(view, probe_script.c_str(), -1, nullptr, nullptr,
                                                       "norvex-probe.js", nullptr, &Impl::on_probe_done, this);
    }

    static void on_probe_done(GObject* src, GAsyncResult* res, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        std::string out;
        if (!v) {
            out = base::to_compact(Json{{"error", err ? err->message : "unknown"}});
            if (err) g_error_free(err);
        } else {
            out = g_take(jsc_value_to_json(v, 0));
            g_object_unref(v);
        }
        std::printf("NORVEX-PROBE %s\n", out.c_str());
        std::fflush(stdout);
        if (impl->probe_snapshot.empty()) return;
        webkit_web_view_get_snapshot(impl->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     &Impl::on_snapshot, impl);
    }

    static void on_snapshot(GObject* src, GAsyncResult* res, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        GError* err = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!s) {
            std::printf("NORVEX-PROBE-SNAPSHOT error %s\n", err ? err->message : "unknown");
            if (err) g_error_free(err);
        } else {
            auto st = cairo_surface_write_to_png(s, impl->probe_snapshot.c_str());
            std::printf("NORVEX-PROBE-SNAPSHOT %s\n", st == CAIRO_STATUS_SUCCESS ? "saved" : cairo_status_to_string(st));
            cairo_surface_destroy(s);
        }
        std::fflush(stdout);
    }
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->self = this; }

Shell::~Shell() = default;

void Shell::on_second_instance(std::function<void(Shell&)> cb) { impl_->second_instance = std::move(cb); }
void Shell::register_scheme(const std::string& scheme, SchemeHandler handler) {
    impl_->schemes[scheme] = std::move(handler);
}
void Shell::set_command_handler(CommandHandler handler) { impl_->commands = std::move(handler); }
void Shell::set_setup(std::function<void(Shell&)> setup) { impl_->setup = std::move(setup); }
void Shell::on_exit_requested(std::function<void(Shell&)> cb) { impl_->exit_requested = std::move(cb); }
const appconfig::AppConfig& Shell::config() const { return impl_->options.config; }
base::rt::WorkerPool& Shell::pool() { return *impl_->pool; }
void Shell::post_main(std::function<void()> fn) { impl_->post_main(std::move(fn)); }

void Shell::set_app_data_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(impl_->scope_mutex);
    impl_->app_data_dir = dir;
}

void Shell::emit(const std::string& event, Json payload) {
    std::string script = "window.__NORVEX_INTERNALS__ && window.__NORVEX_INTERNALS__.__emit(" +
                         base::to_compact(Json(event)) + "," + base::to_compact(payload) + ");";
    impl_->post_main([impl = impl_.get(), script = std::move(script)] {
        if (impl->view)
            webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
}

void Shell::request_exit(int code) {
    impl_->post_main([impl = impl_.get(), code] { impl->quit(code); });
}

void Shell::focus_main_window() {
    if (!impl_->window) return;
    GtkWindow* w = GTK_WINDOW(impl_->window);
    gtk_window_deiconify(w);
    gtk_widget_show(impl_->window);
    gtk_window_present(w);
}

std::array<int, 2> Shell::menu_popup_offset() {
    if (!impl_->window) return {0, 0};
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(impl_->window));
    if (!child) return {0, 0};
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(child, impl_->window, 0, 0, &x, &y)) return {0, 0};
    return {x, y};
}

std::optional<std::filesystem::path> Shell::resource_dir() const {
    auto exe = base::current_executable();
    if (!exe) return std::nullopt;
    auto dir = exe->parent_path();
    // An installed package keeps its resources under <prefix>/lib/<package>; a build tree keeps
    // them beside the executable.
    auto installed = dir.parent_path() / "lib" / impl_->options.config.package.package_name;
    std::error_code ec;
    if (dir.filename() == "bin" && std::filesystem::is_directory(installed, ec)) return installed;
    return dir;
}

int Shell::run(int argc, char** argv) {
    const auto& id = impl_->options.config.identity.identifier;
    if (const char* p = g_getenv("NORVEX_SHELL_PROBE")) {
        try {
            impl_->probe_script = base::read_file(p);
        } catch (const std::exception& e) {
            base::logf("[norvex] probe script unreadable: {}", e.what());
            return 2;
        }
        if (const char* s = g_getenv("NORVEX_SHELL_PROBE_SNAPSHOT")) impl_->probe_snapshot = s;
    }
    impl_->app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::on_startup), impl_.get());
    g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
    g_signal_connect(impl_->app, "shutdown", G_CALLBACK(&Impl::on_shutdown), impl_.get());
    int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
    // Commands and scheme requests still in flight finish before the caller's state goes away.
    impl_->pool.reset();
    for (auto& [rid, st] : impl_->menus)
        if (st->menu) gtk_widget_destroy(st->menu);
    impl_->menus.clear();
    g_object_unref(impl_->app);
    impl_->app = nullptr;
    impl_->window = nullptr;
    impl_->view = nullptr;
    if (impl_->restart) {
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        if (auto exe = base::current_executable()) ::execv(exe->c_str(), args.data());
        base::logf("[norvex] restart failed: {}", std::strerror(errno));
        return 1;
    }
    return status != 0 ? status : impl_->exit_code;
}

std::optional<std::string> open_with_default_app(const std::string& target, bool is_uri) {
    std::string uri = target;
    if (!is_uri) {
        GFile* f = g_file_new_for_path(target.c_str());
        uri = g_take(g_file_get_uri(f));
        g_object_unref(f);
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return msg;
    }
    return std::nullopt;
}

}  // namespace norvex::app::shell
