#pragma once

// Private to app/shell: context menus the page asks for, built as GTK menus over the window.
// A menu is a resource the page holds by id from "plugin:menu|new" until
// "plugin:resources|close".

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "app/shell/shell.hpp"

namespace norvex::app::shell {

struct MenuState {
    GtkWidget* menu = nullptr;
    Json items;
    std::string chosen;
    Responder popup;
};

class NativeMenus {
public:
    explicit NativeMenus(Shell::Impl& shell) : shell_(shell) {}
    NativeMenus(const NativeMenus&) = delete;
    NativeMenus& operator=(const NativeMenus&) = delete;

    // All main thread. "plugin:menu|new": keeps the items, answers the menu's id.
    void create(const Json& args, const Responder& r);
    // "plugin:menu|popup": shows the menu at x, y of the window; answers the chosen item's id,
    // or null when it closes without a choice.
    void popup(const std::string& cmd, const Json& args, const Responder& r);
    // "plugin:resources|close": an open menu is closed and its popup answered null.
    void close(int rid);
    // Destroys every menu still shown and forgets them all, once the event loop has ended.
    void destroy_all();

private:
    static void on_item(GtkMenuItem* item, gpointer data);
    static void on_deactivate(GtkMenuShell*, gpointer data);

    Shell::Impl& shell_;
    std::map<int, std::shared_ptr<MenuState>> menus_;
    int next_rid_ = 1;
};

}  // namespace norvex::app::shell
