/*
 * Keeps one automerge actor id per data directory as hex text and holds the process's chosen id in
 * memory. Loading parses the stored text and falls back to a random id, which is written before it
 * is returned. Publishing is a separate step: a caller passes the loaded id to set_device_actor,
 * and readers then get a copy taken under the same mutex.
 */
#include "share/model/device_actor.hpp"

#include <mutex>

#include "base/codec/hex.hpp"
#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/data_layout.hpp"

namespace norvex::share::model {

namespace {
std::mutex g_mutex;
std::optional<automerge::ActorId> g_actor;
}  // namespace

std::optional<automerge::ActorId> parse_device_actor(std::string_view text) {
    auto t = base::trim(text);
    if (t.empty()) return std::nullopt;
    try {
        return automerge::ActorId::from_bytes(base::codec::decode_hex_pairs(t));
    } catch (const std::exception&) {
        // Text that fails to decode gives the same empty result as blank text, so the loader
        // replaces such a file.
        return std::nullopt;
    }
}

std::optional<automerge::ActorId> load_or_create_device_actor(const std::filesystem::path& data_dir) {
    const auto file = data_dir / core::data_layout::kDeviceActorFile;
    try {
        if (auto actor = parse_device_actor(base::read_file(file))) return actor;
    } catch (const std::exception&) {
        // unreadable or missing: a new identifier follows
    }
    auto actor = automerge::ActorId::random();
    try {
        base::create_dirs(data_dir, 0700);
        base::write_file_atomic(file, base::codec::encode_hex(actor.bytes()), 0600);
    } catch (const std::exception& e) {
        base::logf("device actor init failed (history will be per-run): {}", e.what());
        // An id that could not be stored is withheld, since the next run could not find it again.
        return std::nullopt;
    }
    return actor;
}

void set_device_actor(automerge::ActorId actor) {
    std::lock_guard lock(g_mutex);
    if (!g_actor) g_actor = std::move(actor);
}

std::optional<automerge::ActorId> device_actor() {
    std::lock_guard lock(g_mutex);
    return g_actor;
}

}  // namespace norvex::share::model
