#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "automerge/ids.hpp"

namespace norvex::share::model {

// The identifier stored in "device_actor": trimmed of white space, an even, non-zero number of
// hexadecimal digits in either case. An empty file would give an empty actor, which every
// document would then share, so it is refused like any other unreadable content.
std::optional<automerge::ActorId> parse_device_actor(std::string_view text);

// Reads the actor of this device from the data directory, or makes a new one of 16 random
// bytes and writes it crash-safe. On a write failure it prints "device actor init failed
// (history will be per-run): …" and gives none.
std::optional<automerge::ActorId> load_or_create_device_actor(const std::filesystem::path& data_dir);

// The process-wide, write-once actor every change of this device carries: the first set wins.
void set_device_actor(automerge::ActorId actor);
std::optional<automerge::ActorId> device_actor();

}  // namespace norvex::share::model
