#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace norvex::app {

// This device's actor identifier as the raw bytes kept in "device_actor" (not the document
// format's automerge::ActorId class).
using DeviceActorBytes = std::vector<std::uint8_t>;

// The identifier stored in "device_actor": trimmed of white space, an even, non-zero number of
// hexadecimal digits in either case. An empty file would give an empty actor, which every
// document would then share, so it is refused like any other unreadable content.
std::optional<DeviceActorBytes> parse_device_actor(std::string_view text);

// Reads the actor of this device from the data directory, or makes a new one of 16 random
// bytes and writes it crash-safe. On a write failure it prints "device actor init failed
// (history will be per-run): …" and gives none.
std::optional<DeviceActorBytes> load_or_create_device_actor(const std::filesystem::path& data_dir);

// The process-wide, write-once actor: the first successful set wins.
void set_device_actor(DeviceActorBytes actor);
std::optional<DeviceActorBytes> device_actor();

}  // namespace norvex::app
