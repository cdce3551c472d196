#pragma once

// Private to app/shell: the system's file chooser for the page's open and save dialogs.

#include "app/shell/shell.hpp"

namespace norvex::app::shell {

// "plugin:dialog|open" and "plugin:dialog|save", over the window: answers the chosen path (a
// list when several may be chosen), or null when cancelled. Every chosen file joins the asset
// scheme's scope. Main thread.
void show_file_dialog(Shell::Impl& shell, bool save, const Json& args, const Responder& r);

// A folder picker over the window; `done` gets the folder or none. Main thread.
void show_folder_picker(Shell::Impl& shell, const std::string& title,
                        std::function<void(std::optional<std::string>)> done);

}  // namespace norvex::app::shell
