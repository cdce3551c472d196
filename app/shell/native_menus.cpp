/*
 * Keeps the page's context menus as records under numeric ids and turns a record into GTK widgets
 * only when it is popped up. The item handler notes the choice in the shared MenuState, and the
 * deactivate handler answers the page from an idle callback. A record's menu pointer stays set
 * after the menu has closed, so an id can be shown once and is then only good for closing.
 */
#include "app/shell/native_menus.hpp"

#include <stdexcept>

#include "app/shell/ipc_bridge.hpp"
#include "app/shell/shell_impl.hpp"

namespace norvex::app::shell {

// Only the array itself is checked here; the items' fields are read in popup. Ids count up from 1
// and are not reused, so a late close cannot hit a newer menu.
void NativeMenus::create(const Json& args, const Responder& r) {
    if (!args.is_object() || !args.contains("items") || !args["items"].is_array())
        throw std::runtime_error("invalid args `items` for command `plugin:menu|new`: expected an array");
    auto st = std::make_shared<MenuState>();
    st->items = args["items"];
    int rid = next_rid_++;
    menus_[rid] = st;
    r.resolve(Json(rid));
}

void NativeMenus::on_item(GtkMenuItem* item, gpointer data) {
    auto* st = static_cast<MenuState*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nv-id"));
    if (id) st->chosen = id;
}

// The queued answer holds only a weak reference, so it does not keep alive a record that close
// drops in the meantime. If an item with id "copy" is picked, the idle callback finds it in chosen
// and answers "copy"; after Escape chosen is empty and the answer is null.
void NativeMenus::on_deactivate(GtkMenuShell*, gpointer data) {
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

void NativeMenus::popup(const std::string& cmd, const Json& args, const Responder& r) {
    int rid = static_cast<int>(command_arg_number(cmd, args, "rid"));
    auto it = menus_.find(rid);
    if (it == menus_.end()) throw std::runtime_error("unknown menu " + std::to_string(rid));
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
                // Ticking an item emits "activate", so this must come before on_item is connected,
                // or the initial tick would be recorded as the user's choice.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item["checked"].get<bool>());
            } else {
                w = gtk_menu_item_new_with_label(text.c_str());
            }
            gtk_widget_set_sensitive(w, item.value("enabled", true));
            // The item owns this copy of the id. An item without an id stores an empty one, so
            // picking it answers null, just like dismissing the menu.
            g_object_set_data_full(G_OBJECT(w), "nv-id", g_strdup(item.value("id", "").c_str()), g_free);
            g_signal_connect(w, "activate", G_CALLBACK(&NativeMenus::on_item), st.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    st->menu = menu;
    st->popup = r;
    // Owned by the signal connection, this reference keeps the state alive as long as the menu can
    // call back; on_item relies on that, as it gets a bare pointer.
    auto* holder = new std::shared_ptr<MenuState>(st);
    g_signal_connect_data(menu, "deactivate", G_CALLBACK(&NativeMenus::on_deactivate), holder,
                          [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<MenuState>*>(d); },
                          GConnectFlags{});
    GtkWidget* window = shell_.window;
    gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
    gtk_widget_show_all(menu);
    // A one-pixel rectangle in window coordinates; with both gravities north-west, the menu's
    // top-left corner lands on that point.
    GdkRectangle rect{static_cast<int>(command_arg_number(cmd, args, "x")),
                      static_cast<int>(command_arg_number(cmd, args, "y")), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(window), &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
}

void NativeMenus::close(int rid) {
    auto it = menus_.find(rid);
    if (it == menus_.end()) return;
    // Held locally, because erasing the entry and destroying the widget release the other
    // references while the state is still needed below.
    auto st = it->second;
    menus_.erase(it);
    if (st->menu) {
        gtk_menu_popdown(GTK_MENU(st->menu));
        gtk_widget_destroy(st->menu);
        st->menu = nullptr;
    }
    st->popup.resolve(Json());
}

// Popups still waiting get no answer, as the event loop that would serve the page has ended.
void NativeMenus::destroy_all() {
    for (auto& [rid, st] : menus_)
        if (st->menu) gtk_widget_destroy(st->menu);
    menus_.clear();
}

}  // namespace norvex::app::shell
