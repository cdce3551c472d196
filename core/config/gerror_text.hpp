#pragma once

// The text of a GLib error the keyring calls hand back, taking ownership of it (freed here).

#include <string>

#include <glib.h>

namespace norvex::core {

inline std::string take_gerror_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace norvex::core
