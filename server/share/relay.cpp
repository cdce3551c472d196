#include "server/share/relay.hpp"

#include <chrono>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config/config.hpp"
#include "core/formats/url.hpp"
#include "server/wire/share_errors.hpp"

namespace norvex::server {

namespace {
// Opening the node includes its start-up refresh; the bound only keeps a wedged loop from
// hanging the caller forever.
constexpr std::chrono::seconds kOpenDeadline{120};
}  // namespace

RelaySettings read_relay_settings() {
    std::optional<core::Settings> settings;
    try {
        settings = core::load_settings();
    } catch (const std::exception&) {
        return {};
    }
    auto get = [&](const char* key) -> std::optional<base::Json> {
        const base::Json* v = settings->get(key);
        if (v == nullptr) return std::nullopt;
        return *v;
    };
    const auto only_v = get("p2p_relay_only");
    const bool only = only_v && only_v->is_boolean() && only_v->get<bool>();
    const RelaySettings none{only ? RelaySettings::Refuse : RelaySettings::Default, {}};
    const auto url_v = get("p2p_relay_url");
    if (!url_v || !url_v->is_string() || url_v->get<std::string>().empty()) return none;
    const std::string url = url_v->get<std::string>();
    std::string reason;
    const auto parsed = core::parse_url(url, &reason);
    if (parsed && parsed->scheme != "https") reason = "the relay must be reached over https";
    const auto relay_url = parsed && parsed->scheme == "https" ? net::RelayUrl::parse(url) : std::nullopt;
    if (!relay_url) {
        if (reason.empty()) reason = "not an absolute URL";
        base::logf("warning: invalid p2p_relay_url {}: parsing relay url: {}", url, reason);
        return none;
    }
    RelaySettings out{RelaySettings::Custom, {}};
    out.relay.url = *relay_url;
    if (const auto tok = get("p2p_relay_auth_token"); tok && tok->is_string() && !tok->get<std::string>().empty()) {
        out.relay.token = net::RelayToken(tok->get<std::string>());
    }
    return out;
}

TransportHandle open_transport_for(ShareState& state, const RelaySettings& settings,
                                   const std::optional<core::P2pStoreKey>& key) {
    if (state.node_io == nullptr) throw RouteError(503, "share transport not initialized");
    net::RelayConfig relay;
    if (settings.kind == RelaySettings::Custom) {
        relay.url = settings.relay.url;
        relay.token = settings.relay.token;
    }
    relay.extra_trust_pem = state.relay_extra_trust_pem;
    std::optional<p2p::StoreKey> store_key;
    if (key) store_key = p2p::StoreKey(key->span());
    asio::io_context& io = *state.node_io;
    return run_on_node<TransportHandle>(
        state, kOpenDeadline, "share node bind timed out",
        [&io, dir = state.share_dir, p2p = state.p2p_dir, relay = std::move(relay), store_key,
         options = state.transport_options]() mutable -> asio::awaitable<TransportHandle> {
            co_return co_await p2p::transport::open_share_transport(io, dir, p2p, std::move(relay), store_key, options);
        });
}

bool bind_share_node(ShareState& state, const std::optional<core::P2pStoreKey>& key) {
    base::create_dirs(state.share_dir, 0777);
    const RelaySettings settings = read_relay_settings();
    if (settings.kind == RelaySettings::Refuse) {
        base::log_line(
            "warning: \"only use this relay\" is on but no valid custom relay is configured; refusing to fall back to "
            "the public relay, sharing is disabled");
        return false;
    }
    try {
        auto t = open_transport_for(state, settings, key);
        std::lock_guard lock(state.transport_mutex);
        state.transport = std::move(t);
        return true;
    } catch (const std::exception& e) {
        base::logf("warning: share node bind failed, sharing (plain and e2ee) and background sync disabled: {}",
                   e.what());
        return false;
    }
}

base::Json relay_reconnect(ShareState& state, const std::function<void()>& start_background_sync) {
    const RelaySettings settings = read_relay_settings();
    if (settings.kind == RelaySettings::Refuse) {
        try {
            take_share_transport(state);
        } catch (const share::model::ShareError& e) {
            throw route_error_from_share_error(e);
        }
        throw RouteError(400,
                         "\"Only use this relay\" is on but no valid relay is configured; refusing to fall back to "
                         "the public relay");
    }
    std::optional<core::P2pStoreKey> key;
    try {
        key = core::load_p2p_store_key(state.p2p_dir / p2p::kMembershipDirName);
    } catch (const std::exception&) {
        key.reset();
    }
    {
        std::lock_guard lock(state.transport_mutex);
        TransportHandle old = std::move(state.transport);
        state.transport.reset();
        if (old) {
            try {
                run_on_node<void>(state, p2p::transport::kShutdownDeadline + std::chrono::seconds(1),
                                  "share transport shutdown timed out", [old]() -> asio::awaitable<void> {
                                      co_await p2p::transport::shutdown_share_transport(*old);
                                  });
            } catch (const share::model::ShareError& e) {
                throw route_error_from_share_error(e);
            }
        }
        TransportHandle fresh;
        try {
            fresh = open_transport_for(state, settings, key);
        } catch (const share::model::ShareError& e) {
            throw route_error_from_share_error(e);
        }
        {
            std::lock_guard hook(state.hook_mutex);
            if (state.transport_hook) state.transport_hook(*fresh);
        }
        state.transport = std::move(fresh);
    }
    bool expected = false;
    if (state.sync_started.compare_exchange_strong(expected, true)) start_background_sync();
    base::Json o = base::Json::object();
    o["ok"] = true;
    return o;
}

}  // namespace norvex::server
