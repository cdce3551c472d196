/*
 * Starts, restarts and reports on the node that carries sharing, and on the relay it goes through.
 * Settings are read into a relay choice, a store key is obtained and tried against the sealed
 * device key, and only then is the node opened on its own io_context while the caller waits.
 * Success publishes the handle under transport_mutex; a failure leaves a code, message and action
 * under off_mutex for the status report. Where both locks are needed, transport_mutex is taken
 * first. A CA file kept in the data directory is read afresh whenever settings or status are read,
 * so a changed file reaches the node at its next open.
 */
#include "server/share/relay.hpp"

#include <chrono>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/formats/url.hpp"
#include "net/relay/trust.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/key_files.hpp"
#include "server/wire/share_errors.hpp"

namespace norvex::server {

namespace fs = std::filesystem;
using base::Json;

namespace {
// Opening the node includes its start-up refresh; the bound only keeps a wedged loop from
// hanging the caller forever.
constexpr std::chrono::seconds kOpenDeadline{120};
// The relay client gives up on one attempt after ten seconds; a reconnect waits a little longer
// for that first answer, so "accepted" or the reason it was not is what the user sees.
constexpr std::chrono::milliseconds kRelayAnswerWait{12'000};

fs::path relay_ca_path() { return core::data_dir() / kRelayCaFileName; }

Json ca_json(const std::vector<net::relay::TrustedCertificate>& certs) {
    Json list = Json::array();
    for (const auto& c : certs) {
        Json one = Json::object();
        // A subject comes from the certificate and can hold any bytes, while JSON text has to be
        // valid UTF-8, so bad sequences are replaced instead of making the output fail.
        one["subject"] = base::decode_utf8_lossy(c.subject);
        one["sha256"] = c.sha256;
        one["not_after"] = c.not_after;
        one["is_ca"] = c.is_ca;
        list.push_back(std::move(one));
    }
    Json o = Json::object();
    o["certificates"] = std::move(list);
    return o;
}

// The kept CA file, checked again at every read: it may have been changed by hand.
struct KeptCa {
    // Three states matter: not present means no file was found; present with an empty problem
    // means pem and certs are usable; present with a problem means the file exists but pem and
    // certs are empty.
    bool present = false;
    std::string pem;
    std::vector<net::relay::TrustedCertificate> certs;
    std::string problem;
};

// Never throws for a bad file: size, read and parse failures all end up in the problem text, so a
// damaged CA file cannot stop settings or status from being read.
KeptCa read_kept_ca() {
    KeptCa out;
    const fs::path path = relay_ca_path();
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined also gives false and is treated
    // like a missing file.
    if (!fs::exists(path, ec)) return out;
    out.present = true;
    try {
        // The size is checked before reading so that an oversized file is never loaded; a file of
        // exactly the limit is still accepted. The throw goes to the handler just below.
        if (fs::file_size(path) > net::relay::kMaxTrustFileBytes) throw net::relay::TrustFileError("the file is too large");
        out.pem = base::read_file(path);
        out.certs = net::relay::parse_trusted_certificates(out.pem);
    } catch (const std::exception& e) {
        // The read may have succeeded before parsing failed, so pem can already be filled here.
        // Clearing it keeps unparsed text from being handed on as trust material.
        out.pem.clear();
        out.certs.clear();
        out.problem = e.what();
    }
    return out;
}

// Replaces any earlier reason. It takes off_mutex itself, so a caller must not already hold that
// lock; holding transport_mutex is fine.
void set_off(ShareState& state, std::string code, std::string message, std::string action) {
    std::lock_guard lock(state.off_mutex);
    state.sharing_off = ShareState::SharingOff{std::move(code), std::move(message), std::move(action)};
}

void clear_off(ShareState& state) {
    std::lock_guard lock(state.off_mutex);
    state.sharing_off.reset();
}

constexpr const char* kRelayOnlyMessage =
    "Sharing is off: \"Only use this relay\" is on, but no usable relay address (https://…) is set.";
constexpr const char* kRelayOnlyAction =
    "Enter the relay's https:// address in Settings → Sharing, or turn \"Only use this relay\" off, then press "
    "Save & Reconnect.";

// The device key is the first sealed file the node opens; looking at it first tells a store
// that needs a key it does not have (or has the wrong one) from any other failure, before the
// node is started and while nothing has been touched.
std::optional<std::string> sealed_store_problem(const fs::path& p2p_dir, const std::optional<core::P2pStoreKey>& key) {
    std::string raw;
    try {
        raw = base::read_file(p2p_dir / p2p::transport::kDeviceKeyFileName);
    } catch (const std::exception&) {
        // A missing or unreadable device key, as on a first start, is not a key problem; opening
        // the node will create it or report its own error.
        return std::nullopt;
    }
    // Only a file that starts with the seal header and has at least one byte after it counts as
    // sealed. Anything else needs no store key, so it passes even when no key could be had.
    if (raw.size() <= p2p::kSealedKeyHeader.size() || raw.compare(0, p2p::kSealedKeyHeader.size(), p2p::kSealedKeyHeader) != 0) {
        return std::nullopt;
    }
    if (!key) return "key_unavailable";
    // The header is a plain marker in front of the sealed data, so it is cut off before the open
    // is tried.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()).subspan(p2p::kSealedKeyHeader.size());
    if (!p2p::open_xchacha(key->span(), bytes)) return "key_wrong";
    return std::nullopt;
}

// Turns the code from sealed_store_problem into advice. For a wrong key the message names where
// the tried key came from; for an absent key the action depends on the source recorded at an
// earlier successful open, with advice covering both sources when none is recorded.
void note_key_problem(ShareState& state, const std::string& code, const core::P2pKeyOutcome& outcome) {
    const auto sealed_with = core::read_p2p_key_source(state.p2p_dir / p2p::kMembershipDirName);
    constexpr const char* kNothingLost = " Nothing is lost meanwhile: your shares and this device's keys stay as they are.";
    if (code == "key_wrong") {
        set_off(state, code,
                fmt::format("Sharing is off: the key from {} does not open this device's sealed sharing keys.",
                            outcome.source == core::P2pKeySource::Passphrase ? "NORVEX_P2P_PASSPHRASE" : "the keyring"),
                std::string("Start norVex with the keyring or the NORVEX_P2P_PASSPHRASE that sealed them, then press "
                            "Retry.") +
                    kNothingLost);
        return;
    }
    std::string action;
    if (sealed_with == core::P2pKeySource::Passphrase) {
        action = "Start norVex again with NORVEX_P2P_PASSPHRASE set to the pass phrase they were sealed with.";
    } else if (sealed_with == core::P2pKeySource::Keyring) {
        action = "Unlock your keyring, or press Retry and unlock it when your desktop asks.";
    } else {
        action = "Unlock your keyring, or press Retry and unlock it when your desktop asks; if they were sealed with a "
                 "pass phrase, start norVex with NORVEX_P2P_PASSPHRASE set to it instead.";
    }
    set_off(state, code,
            fmt::format("Sharing is off: this device's sharing keys are sealed, and the key that opens them could not be "
                        "had ({}).",
                        outcome.problem.empty() ? "no key" : outcome.problem),
            action + kNothingLost);
}

// Called only after the node has opened, so the record names a source whose key really worked. An
// outcome without a source leaves the earlier record alone, and a failed write is only logged
// because sharing already runs by then.
void remember_key_source(ShareState& state, const core::P2pKeyOutcome& outcome) {
    if (outcome.source == core::P2pKeySource::None) return;
    try {
        core::write_p2p_key_source(state.p2p_dir / p2p::kMembershipDirName, outcome.source);
    } catch (const std::exception& e) {
        base::logf("warning: could not note where the p2p key store's key comes from: {}", e.what());
    }
}

// A function set in the state takes precedence over the standard lookup. Exceptions become an
// outcome without a key that carries the reason, since a store that is not sealed can still be
// opened without one.
core::P2pKeyOutcome obtain_key(ShareState& state, bool may_prompt) {
    try {
        if (state.obtain_store_key) return state.obtain_store_key(may_prompt);
        return core::obtain_p2p_store_key(state.p2p_dir / p2p::kMembershipDirName, may_prompt);
    } catch (const std::exception& e) {
        core::P2pKeyOutcome none;
        none.problem = e.what();
        return none;
    }
}

// Polls the endpoint every 50 ms until there is an answer or the limit has passed, then returns
// the latest status either way. The status is read before the clock, so a limit of zero still
// gives one reading and never sleeps.
asio::awaitable<net::RelayStatus> first_relay_answer(std::shared_ptr<net::Endpoint> endpoint,
                                                     std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        net::RelayStatus status = endpoint->relay_status();
        // While connecting, a non-empty detail tells why the last attempt failed, and that is
        // answer enough to stop waiting.
        const bool answered = status.state != net::RelayStatus::State::Connecting || !status.detail.empty();
        if (answered || std::chrono::steady_clock::now() >= until) co_return status;
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

net::RelayStatus relay_status_of(ShareState& state, const TransportHandle& transport, std::chrono::milliseconds wait) {
    auto endpoint = transport->endpoint();
    if (!endpoint) return {};
    // The outer wait is five seconds longer than the poll, 17 s for a 12 s wait and 5 s for a zero
    // wait, so the coroutine normally ends by itself before the caller gives up.
    return run_on_node<net::RelayStatus>(state, wait + std::chrono::seconds(5), "relay status timed out",
                                         [endpoint, wait]() { return first_relay_answer(endpoint, wait); });
}

}  // namespace

// Reduces the stored settings to one of three kinds. A valid https address gives Custom whether or
// not the relay-only switch is on; without one, the switch decides between Refuse and Default.
// Values of the wrong JSON type count as not set.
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
    // The result for every case without a usable address, fixed before the address is looked at so
    // that an empty and an invalid one end the same way. With the switch on it is Refuse, and
    // callers must then not open a node.
    const RelaySettings none{only ? RelaySettings::Refuse : RelaySettings::Default, {}, {}, {}};
    const auto url_v = get("p2p_relay_url");
    if (!url_v || !url_v->is_string() || url_v->get<std::string>().empty()) return none;
    const std::string url = url_v->get<std::string>();
    std::string reason;
    const auto parsed = core::parse_url(url, &reason);
    if (parsed && parsed->scheme != "https") reason = "the relay must be reached over https";
    const auto relay_url = parsed && parsed->scheme == "https" ? net::RelayUrl::parse(url) : std::nullopt;
    if (!relay_url) {
        // Reached when the general URL parser accepted the address but RelayUrl did not, which
        // leaves no reason behind.
        if (reason.empty()) reason = "not an absolute URL";
        base::logf("warning: invalid p2p_relay_url {}: parsing relay url: {}", url, reason);
        return none;
    }
    RelaySettings out{RelaySettings::Custom, {}, {}, {}};
    // Custom always comes with a url; share_status dereferences it on the strength of the kind
    // alone.
    out.relay.url = *relay_url;
    if (const auto tok = get("p2p_relay_auth_token"); tok && tok->is_string() && !tok->get<std::string>().empty()) {
        out.relay.token = net::RelayToken(tok->get<std::string>());
    }
    const KeptCa ca = read_kept_ca();
    if (!ca.problem.empty()) {
        // A bad CA file does not change the kind: the relay is still used, without that file's
        // certificates, and the problem travels along so that relay_reconnect can show it.
        out.ca_problem = ca.problem;
        base::logf("warning: {} is not used: {}", kRelayCaFileName, ca.problem);
    } else if (ca.present) {
        out.trust_pem.push_back(ca.pem);
    }
    return out;
}

// Builds the node's configuration and waits up to kOpenDeadline for it to open. It does not look
// for Refuse, which would be treated like Default here, so callers have to turn that case away
// first.
TransportHandle open_transport_for(ShareState& state, const RelaySettings& settings,
                                   const std::optional<core::P2pStoreKey>& key) {
    if (state.node_io == nullptr) throw RouteError(503, "share transport not initialized");
    net::RelayConfig relay;
    if (settings.kind == RelaySettings::Custom) {
        relay.url = settings.relay.url;
        relay.token = settings.relay.token;
        relay.extra_trust_pem = settings.trust_pem;
    }
    // Certificates from the state are added for the default relay too, after the kept CA if there
    // is one.
    relay.extra_trust_pem.insert(relay.extra_trust_pem.end(), state.relay_extra_trust_pem.begin(),
                                 state.relay_extra_trust_pem.end());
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

// Reports failure by returning false with a reason in sharing_off, so that the rest of the program
// can run without sharing. The key is asked for only after the relay settings have been accepted.
bool bind_share_node(ShareState& state, const std::function<core::P2pKeyOutcome()>& obtain) {
    base::create_dirs(state.share_dir, 0777);
    const RelaySettings settings = read_relay_settings();
    if (settings.kind == RelaySettings::Refuse) {
        base::log_line(
            "warning: \"only use this relay\" is on but no valid custom relay is configured; refusing to go on with "
            "direct connections only, sharing is disabled");
        set_off(state, "relay_only", kRelayOnlyMessage, kRelayOnlyAction);
        return false;
    }
    core::P2pKeyOutcome outcome;
    try {
        outcome = obtain();
    } catch (const std::exception& e) {
        // Without a key the work goes on: sealed_store_problem decides whether one was needed, and
        // this text then appears in its message.
        outcome.problem = e.what();
    }
    try {
        if (auto problem = sealed_store_problem(state.p2p_dir, outcome.key)) {
            note_key_problem(state, *problem, outcome);
            // note_key_problem has already stored the exact reason; the throw just joins the
            // common failure path below, which logs it and returns false.
            throw share::model::ShareError::io_message(
                p2p::KeyStoreError{*problem == "key_wrong" ? p2p::KeyStoreError::Kind::WrongDek
                                                           : p2p::KeyStoreError::Kind::Locked}
                    .text());
        }
        auto t = open_transport_for(state, settings, outcome.key);
        remember_key_source(state, outcome);
        // Locked only now, after the slow open, so that other users of the transport are not held
        // up meanwhile. clear_off takes off_mutex inside this lock, the same order as in
        // relay_reconnect.
        std::lock_guard lock(state.transport_mutex);
        state.transport = std::move(t);
        clear_off(state);
        return true;
    } catch (const std::exception& e) {
        base::logf("warning: share node bind failed, sharing (plain and e2ee) and background sync disabled: {}",
                   e.what());
        std::lock_guard lock(state.off_mutex);
        // A reason already noted, such as a wrong key, says more than the general one and is kept.
        if (!state.sharing_off) {
            state.sharing_off = ShareState::SharingOff{
                "node_failed", fmt::format("Sharing is off: the sharing node could not start: {}", e.what()),
                "Press Retry. If it fails again, the message above says what is in the way."};
        }
        return false;
    }
}

// For callers that already hold a key or know there is none. The outcome's source stays at its
// default, as the key alone does not tell where it came from.
bool bind_share_node(ShareState& state, const std::optional<core::P2pStoreKey>& key) {
    return bind_share_node(state, [&key] {
        core::P2pKeyOutcome o;
        if (key) o.key = *key;
        return o;
    });
}

// Stops the running node, opens a new one with the current settings and reports the relay's first
// answer. Unlike bind_share_node it throws on failure, because a caller is waiting for the result,
// and it notes the reason for later status calls as well.
base::Json relay_reconnect(ShareState& state, const std::function<void()>& start_background_sync) {
    const RelaySettings settings = read_relay_settings();
    if (settings.kind == RelaySettings::Refuse) {
        try {
            // The running node is taken down too: it may have been opened before the relay-only
            // switch was turned on and would otherwise go on under the old settings.
            take_share_transport(state);
        } catch (const share::model::ShareError& e) {
            throw route_error_from_share_error(e);
        }
        set_off(state, "relay_only", kRelayOnlyMessage, kRelayOnlyAction);
        throw RouteError(400,
                         "\"Only use this relay\" is on but no valid relay is configured; sharing stays off rather "
                         "than go on with direct connections only");
    }
    // The user pressed the button: a locked keyring may ask to be unlocked now.
    const core::P2pKeyOutcome outcome = obtain_key(state, true);
    TransportHandle bound;
    {
        // Held through both shutdown and reopening, so two reconnects cannot overlap and have two
        // nodes at work on the same directories.
        std::lock_guard lock(state.transport_mutex);
        TransportHandle old = std::move(state.transport);
        // From here until the new handle is stored the state has no transport, so each exception
        // on the way leaves sharing reported as off.
        state.transport.reset();
        if (old) {
            try {
                // One second more than the shutdown's own deadline, which lets that deadline act
                // first. If the old node does not stop, no new one is opened beside it.
                run_on_node<void>(state, p2p::transport::kShutdownDeadline + std::chrono::seconds(1),
                                  "share transport shutdown timed out", [old]() -> asio::awaitable<void> {
                                      co_await p2p::transport::shutdown_share_transport(*old);
                                  });
            } catch (const share::model::ShareError& e) {
                set_off(state, "node_failed", fmt::format("Sharing is off: the sharing node did not stop: {}", e.what()),
                        "Press Retry, or restart norVex.");
                throw route_error_from_share_error(e);
            }
        }
        if (auto problem = sealed_store_problem(state.p2p_dir, outcome.key)) {
            note_key_problem(state, *problem, outcome);
            // note_key_problem has released off_mutex by now, so it can be taken again to read
            // back the stored text. The error returned to the caller then says the same as a later
            // status call.
            std::lock_guard off(state.off_mutex);
            throw route_error_from_share_error(
                share::model::ShareError::io_message(state.sharing_off->message + " " + state.sharing_off->action));
        }
        TransportHandle fresh;
        try {
            fresh = open_transport_for(state, settings, outcome.key);
        } catch (const share::model::ShareError& e) {
            set_off(state, "node_failed", fmt::format("Sharing is off: the sharing node could not start: {}", e.what()),
                    "Press Retry. If it fails again, the message above says what is in the way.");
            throw route_error_from_share_error(e);
        }
        remember_key_source(state, outcome);
        {
            // The hook gets the new transport before it is published, so whatever it sets up is in
            // place before others can take the handle from the state.
            std::lock_guard hook(state.hook_mutex);
            if (state.transport_hook) state.transport_hook(*fresh);
        }
        state.transport = fresh;
        bound = std::move(fresh);
        clear_off(state);
    }
    bool expected = false;
    // The exchange succeeds for one caller only, so repeated reconnects do not start a second
    // sync. This matters when the first bind failed and sharing comes up here for the first time.
    if (state.sync_started.compare_exchange_strong(expected, true)) start_background_sync();
    base::Json o = base::Json::object();
    o["ok"] = true;
    if (settings.kind == RelaySettings::Custom) {
        // Waits on the local handle after transport_mutex is released; otherwise a slow relay
        // would block other users of the transport for up to twelve seconds.
        Json relay = relay_status_json(relay_status_of(state, bound, kRelayAnswerWait));
        if (!settings.ca_problem.empty()) relay["ca_problem"] = settings.ca_problem;
        o["relay"] = std::move(relay);
    }
    return o;
}

// Gives the state names shown to the user. Connecting splits in two: with an empty detail it is
// "connecting", with a reason such as a timeout it is "unreachable", although the client is still
// trying.
Json relay_status_json(const net::RelayStatus& status) {
    using State = net::RelayStatus::State;
    Json o = Json::object();
    switch (status.state) {
        case State::None: o["state"] = "none"; break;
        case State::Connected: o["state"] = "accepted"; break;
        case State::Refused: o["state"] = "refused"; break;
        // The client tries again with a backoff; a reason means the last attempt failed.
        case State::Connecting: o["state"] = status.detail.empty() ? "connecting" : "unreachable"; break;
    }
    o["detail"] = base::decode_utf8_lossy(status.detail);
    return o;
}

Json share_status(ShareState& state) {
    const RelaySettings settings = read_relay_settings();
    const TransportHandle transport = current_share_transport(state);
    Json o = Json::object();
    o["sharing"] = transport ? "on" : "off";
    {
        std::lock_guard lock(state.off_mutex);
        // A reason is given only while there is no transport, and "off" is null otherwise, so a
        // reason left from an earlier failure is not shown beside running sharing.
        if (!transport && state.sharing_off) {
            Json off = Json::object();
            off["code"] = state.sharing_off->code;
            off["message"] = base::decode_utf8_lossy(state.sharing_off->message);
            off["action"] = base::decode_utf8_lossy(state.sharing_off->action);
            o["off"] = std::move(off);
        } else {
            o["off"] = nullptr;
        }
    }
    Json relay = Json::object();
    relay["configured"] = settings.kind == RelaySettings::Custom;
    relay["url"] = settings.kind == RelaySettings::Custom ? Json(settings.relay.url->text) : Json(nullptr);
    if (transport) {
        // Merges state and detail into the object that already holds configured and url. The zero
        // wait takes the status as it stands, so this call does not sit out a connection attempt.
        relay.update(relay_status_json(relay_status_of(state, transport, std::chrono::milliseconds(0))));
    } else {
        relay["state"] = "off";
        relay["detail"] = "";
    }
    o["relay"] = std::move(relay);
    // Reported whatever the relay kind, so a CA file kept from earlier stays visible when no
    // custom relay is set. If it has a problem, the certificate list is empty and the problem is
    // given.
    const KeptCa ca = read_kept_ca();
    if (!ca.present) {
        o["relay_ca"] = nullptr;
    } else {
        Json c = ca_json(ca.certs);
        c["problem"] = ca.problem.empty() ? Json(nullptr) : Json(base::decode_utf8_lossy(ca.problem));
        o["relay_ca"] = std::move(c);
    }
    return o;
}

// Checks the chosen file fully before keeping a copy, so a rejected choice leaves the earlier CA
// in place. Faults of the request or the file give 400, a failed write 500. The running node is
// not touched; the new CA counts from the next open with a custom relay.
Json set_relay_ca(const std::optional<Json>& body) {
    if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string()) {
        throw RouteError(400, "missing field `path`");
    }
    const fs::path path((*body)["path"].get<std::string>());
    // A relative path would be resolved against this process's working directory, which the caller
    // has no way of knowing.
    if (!path.is_absolute()) throw RouteError(400, "the certificate file must be given by its full path");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw RouteError(400, "the certificate file does not exist or is not a file");
    const auto size = fs::file_size(path, ec);
    if (ec || size > net::relay::kMaxTrustFileBytes) {
        throw RouteError(400, "the chosen file is not a CA certificate: the file is larger than a certificate file");
    }
    std::string pem;
    try {
        pem = base::read_file(path);
    } catch (const std::exception& e) {
        throw RouteError(400, fmt::format("the certificate file could not be read: {}", e.what()));
    }
    std::vector<net::relay::TrustedCertificate> certs;
    try {
        certs = net::relay::parse_trusted_certificates(pem);
    } catch (const net::relay::TrustFileError& e) {
        throw RouteError(400, fmt::format("the chosen file is not a CA certificate: {}", e.what()));
    }
    try {
        // The text is stored as read, and the atomic write means that read_kept_ca finds either
        // the old file or the new one, never a half-written mix.
        base::write_file_atomic(relay_ca_path(), pem, 0644);
    } catch (const std::system_error& e) {
        throw RouteError(500, fmt::format("could not keep the relay's CA certificate: {}", e.what()));
    }
    Json o = Json::object();
    o["ok"] = true;
    o["relay_ca"] = ca_json(certs);
    return o;
}

Json remove_relay_ca() {
    std::error_code ec;
    // A file that is already gone is no error: remove returns false without setting ec, and the
    // answer is "removed": false.
    const bool removed = fs::remove(relay_ca_path(), ec);
    if (ec) throw RouteError(500, fmt::format("could not remove the relay's CA certificate: {}", ec.message()));
    Json o = Json::object();
    o["removed"] = removed;
    return o;
}

}  // namespace norvex::server
