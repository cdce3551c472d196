#include "server/handlers/settings.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

namespace {

constexpr std::array<std::string_view, 2> kApiKeys = {"GEMINI_API_KEY", "OPENAI_API_KEY"};
constexpr std::string_view kRelayTokenKey = "p2p_relay_auth_token";
constexpr std::array<std::string_view, 3> kContactKeys = {"CROSSREF_MAILTO", "OPENALEX_MAILTO", "ARXIV_MAILTO"};

bool env_settable(std::string_view key) {
    for (auto k : kContactKeys) {
        if (k == key) return true;
    }
    for (auto k : kApiKeys) {
        if (k == key) return true;
    }
    return false;
}

// One key of the user's settings, written back at once; the settings layer routes a credential
// to the credential store.
void set_user_setting(const std::string& key, const Json& value) {
    core::update_user_settings([&](Json& overrides) { overrides[key] = value; });
}

// {"ok": true}, with the place the damaged settings file was moved to when a change had to set
// it aside first (display text: the path is shown, never read back).
Json patch_answer(const std::optional<std::filesystem::path>& set_aside) {
    Json out = ok_answer(true);
    if (set_aside) out["settings_file_set_aside"] = base::decode_utf8_lossy(set_aside->string());
    return out;
}

}  // namespace

Json handle_get_settings() {
    std::array<bool, kApiKeys.size()> key_in_env{};
    for (size_t i = 0; i < kApiKeys.size(); ++i) {
        auto v = core::env_value(kApiKeys[i]);
        key_in_env[i] = v && !v->empty() && base::is_valid_utf8(*v);
    }
    // A damaged file would otherwise fail every read, and the settings page with it, until the
    // user found the file by hand; it is kept whole under a stamped name (as a change does) and
    // the page reads the defaults, told where the old file went.
    const auto set_aside = core::set_aside_damaged_settings();
    const core::Settings settings = core::load_settings();

    Json out = core::default_settings();
    for (const auto& [key, value] : settings.user_overrides().items()) out[key] = value;
    for (const auto& [key, value] : settings.credentials().items()) {
        if (!settings.user_overrides().contains(key)) out[key] = value;
    }
    // The relay token is a credential with no environment fallback: the page learns only whether
    // one is kept, under a flag that takes the token's own place so the defaults' order holds.
    {
        const std::string flag = std::string(kRelayTokenKey) + "_SET";
        Json reordered = Json::object();
        for (auto it = out.begin(); it != out.end(); ++it) {
            if (it.key() == kRelayTokenKey) {
                reordered[flag] = it->is_string() && !it->get_ref<const std::string&>().empty();
            } else {
                reordered[it.key()] = std::move(*it);
            }
        }
        if (!reordered.contains(flag)) reordered[flag] = false;
        out = std::move(reordered);
    }
    if (set_aside) out["settings_file_set_aside"] = base::decode_utf8_lossy(set_aside->string());
    for (size_t i = 0; i < kApiKeys.size(); ++i) {
        const std::string key(kApiKeys[i]);
        bool stored = false;
        if (auto it = out.find(key); it != out.end()) {
            stored = it->is_string() && !it->get_ref<const std::string&>().empty();
            out.erase(it);
        }
        out[key + "_SET"] = stored || key_in_env[i];
    }
    for (auto key : kContactKeys) {
        if (auto v = core::env_value(key); v && base::is_valid_utf8(*v)) out[std::string(key)] = *v;
    }
    return out;
}

Json handle_patch_settings(const std::optional<Json>& body) {
    const auto b = wire::Body::read(body);
    // A file that cannot be read is what the user is trying to fix; reading first would refuse
    // every change, so it is set aside instead and the change starts a sound file.
    const auto set_aside = core::set_aside_damaged_settings();
    for (const auto& [key, value] : b.updates.items()) set_user_setting(key, value);
    return patch_answer(set_aside);
}

Json handle_patch_env(const std::optional<Json>& body) {
    const auto b = wire::EnvPatchBody::read(body);
    if (!env_settable(b.key)) throw RouteError(400, fmt::format("Key '{}' is not settable via this endpoint", b.key));
    // A child's environment is a list of C strings; a NUL would cut the value short there.
    if (b.value.find('\0') != std::string::npos) throw RouteError(400, "value must not contain a NUL character");
    core::set_env_override(b.key, b.value);
    const auto set_aside = core::set_aside_damaged_settings();
    set_user_setting(b.key, Json(b.value));
    return patch_answer(set_aside);
}

}  // namespace norvex::server
