// A node set up against a real relay (TLS with a private CA, tokens) over loopback: what the
// reconnect answers and the status route shows for each way the relay can take it, the relay CA
// kept through its route, and a node whose sealed keys cannot be opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "net/relay/server.hpp"
#include "net/relay/test_ca.hpp"
#include "net/relay/trust.hpp"
#include "p2p/engine/start.hpp"
#include "p2p/node/key_files.hpp"
#include "server/share/share_test_devices.hpp"

namespace norvex::server {
namespace {

using namespace share_test;

class RelayedNode : public ::testing::Test {
protected:
    norvex::testing::TempDir dir;
    Loop node_loop;
    Loop relay_loop;
    net::relay::TestCertificate cert = net::relay::make_test_certificate({"127.0.0.1"});
    std::shared_ptr<net::relay::Server> relay;
    std::unique_ptr<ShareState> st;
    AppState app;

    void SetUp() override {
        ::setenv("NORVEX_DATA_DIR", dir.path().c_str(), 1);
        net::relay::ServerOptions o;
        o.cert_pem = cert.cert_pem;
        o.key_pem = cert.key_pem;
        o.tokens.emplace_back("relay-token-5c1e");
        std::promise<std::shared_ptr<net::relay::Server>> started;
        asio::post(relay_loop.io, [&] { started.set_value(net::relay::Server::start(relay_loop.io, std::move(o))); });
        relay = started.get_future().get();
        st = std::make_unique<ShareState>(dir.path() / "share", &node_loop.io);
        st->p2p_dir = dir.path() / "p2p";
        st->transport_options.node.bind.bind = {net::DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
        st->obtain_store_key = [](bool) { return core::P2pKeyOutcome{}; };
    }
    void TearDown() override {
        try {
            take_share_transport(*st);
        } catch (const std::exception&) {
        }
        std::promise<void> stopped;
        asio::post(relay_loop.io, [&] {
            relay->stop();
            stopped.set_value();
        });
        stopped.get_future().wait();
        ::unsetenv("NORVEX_DATA_DIR");
    }
    std::string relay_url() const { return fmt::format("https://127.0.0.1:{}/", relay->local_endpoint().port()); }
    void settings(const Json& s) { base::write_file_atomic(dir.path() / "user_settings.json", base::to_compact(s), 0600); }
    RouteResult call(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
        return handle_share_route(ApiRequest{method, path, std::move(body)}, app, *st, [] {});
    }
};

TEST_F(RelayedNode, TheReconnectAndTheStatusSayWhatTheRelayMadeOfTheNode) {
    base::write_file_atomic(dir.path() / "ca.pem", cert.ca_pem);
    const auto stranger = net::relay::make_test_certificate({"127.0.0.1"});
    base::write_file_atomic(dir.path() / "stranger.pem", stranger.ca_pem);
    struct Case {
        const char* what;
        std::string url;
        const char* token;
        const char* ca;  // file chosen for the relay CA, none: no CA kept
        const char* state;
        const char* detail_has;
    } cases[] = {
        {"the relay's CA and its token", relay_url(), "relay-token-5c1e", "ca.pem", "accepted", ""},
        {"no CA kept: the certificate cannot be trusted", relay_url(), "relay-token-5c1e", nullptr, "unreachable",
         "certificate verify failed"},
        {"another CA", relay_url(), "relay-token-5c1e", "stranger.pem", "unreachable", "certificate verify failed"},
        {"a wrong token", relay_url(), "not-the-token", "ca.pem", "refused", "unauthorized"},
        {"nothing listening there", "https://127.0.0.1:1/", "relay-token-5c1e", "ca.pem", "unreachable", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings(Json{{"p2p_relay_url", c.url}, {"p2p_relay_auth_token", c.token}});
        if (c.ca != nullptr) {
            const auto kept = call("POST", "/api/share/relay/ca", Json{{"path", (dir.path() / c.ca).string()}});
            ASSERT_TRUE(kept.ok()) << answer(kept);
        } else {
            ASSERT_TRUE(call("DELETE", "/api/share/relay/ca").ok());
        }
        const auto r = call("POST", "/api/share/relay/reconnect");
        ASSERT_TRUE(r.ok()) << answer(r);
        // The answer waits for the relay's first word; a machine slow enough to still owe it
        // says "connecting", never another verdict.
        const Json& relay_state = r.value()["relay"];
        if (relay_state["state"] != "connecting") {
            EXPECT_EQ(relay_state["state"], c.state) << relay_state;
            EXPECT_NE(relay_state["detail"].get<std::string>().find(c.detail_has), std::string::npos) << relay_state;
        }
        RouteResult status = call("GET", "/api/share/status");
        for (int i = 0; i < 600 && status.ok() && status.value()["relay"]["state"] == "connecting"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            status = call("GET", "/api/share/status");
        }
        ASSERT_TRUE(status.ok()) << answer(status);
        EXPECT_EQ(status.value()["sharing"], "on");
        EXPECT_EQ(status.value()["relay"]["url"], c.url);
        EXPECT_EQ(status.value()["relay"]["state"], c.state) << status.value();
        EXPECT_NE(status.value()["relay"]["detail"].get<std::string>().find(c.detail_has), std::string::npos);
        // The token reaches no answer.
        EXPECT_EQ(status.compact().find(c.token), std::string::npos);
        EXPECT_EQ(r.compact().find(c.token), std::string::npos);
    }
    // Without a relay the answer is the plain one, and the status says there is none.
    settings(Json::object());
    EXPECT_EQ(answer(call("POST", "/api/share/relay/reconnect")), "ok {\"ok\":true}");
    const auto none = call("GET", "/api/share/status");
    EXPECT_EQ(none.value()["relay"]["configured"], false);
    EXPECT_EQ(none.value()["relay"]["state"], "none");
}

TEST_F(RelayedNode, OnlyACertificateFileIsKeptAsTheRelayCa) {
    base::write_file_atomic(dir.path() / "ca.pem", cert.ca_pem);
    base::write_file_atomic(dir.path() / "key.pem", cert.key_pem, 0600);
    base::write_file_atomic(dir.path() / "both.pem", cert.cert_pem + cert.key_pem, 0600);
    base::write_file_atomic(dir.path() / "notes.txt", "relay at 127.0.0.1\n");
    const fs::path kept = dir.path() / kRelayCaFileName;
    struct Case {
        const char* what;
        Json body;
        const char* error_has;  // none: kept
    } cases[] = {
        {"no path", Json::object(), "`path`"},
        {"a relative path", Json{{"path", "ca.pem"}}, "full path"},
        {"a missing file", Json{{"path", (dir.path() / "gone.pem").string()}}, "does not exist"},
        {"a folder", Json{{"path", dir.path().string()}}, "not a file"},
        {"the relay's key", Json{{"path", (dir.path() / "key.pem").string()}}, "private key"},
        {"certificate and key in one", Json{{"path", (dir.path() / "both.pem").string()}}, "private key"},
        {"a text file", Json{{"path", (dir.path() / "notes.txt").string()}}, "no PEM certificate"},
        {"the CA", Json{{"path", (dir.path() / "ca.pem").string()}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = call("POST", "/api/share/relay/ca", c.body);
        if (c.error_has != nullptr) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().status, 400);
            EXPECT_NE(r.error().detail.find(c.error_has), std::string::npos) << r.error().detail;
            EXPECT_FALSE(fs::exists(kept)) << "a refused file was kept";
            continue;
        }
        ASSERT_TRUE(r.ok()) << answer(r);
        EXPECT_EQ(r.value()["relay_ca"]["certificates"].size(), 1u);
    }
    EXPECT_EQ(base::read_file(kept), cert.ca_pem);
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    const auto status = call("GET", "/api/share/status");
    EXPECT_EQ(status.value()["relay_ca"]["certificates"][0]["sha256"],
              net::relay::parse_trusted_certificates(cert.ca_pem)[0].sha256);
    // A kept file damaged by hand is shown as such and not used.
    base::write_file_atomic(kept, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    EXPECT_NE(call("GET", "/api/share/status").value()["relay_ca"]["problem"], nullptr);
    settings(Json{{"p2p_relay_url", relay_url()}});
    EXPECT_TRUE(read_relay_settings().trust_pem.empty());
    EXPECT_FALSE(read_relay_settings().ca_problem.empty());
    EXPECT_EQ(answer(call("DELETE", "/api/share/relay/ca")), "ok {\"removed\":true}");
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(call("GET", "/api/share/status").value()["relay_ca"], nullptr);
}

// A store sealed under the keyring's key, with the keyring locked at start-up: the node stays
// off and says why and what to do, touches none of the sealed files, and comes up once the
// user's reconnect gets the key (the keyring unlocked at its prompt).
TEST_F(RelayedNode, SealedKeysWithoutTheirKeyLeaveSharingOffWithTheReasonAndLoseNothing) {
    settings(Json::object());
    const auto made = base::crypto::random_array<32>();
    const core::P2pStoreKey key{std::span<const std::uint8_t, 32>(made)};
    auto from_keyring = [&key] {
        core::P2pKeyOutcome o;
        o.key = key;
        o.source = core::P2pKeySource::Keyring;
        return o;
    };
    ASSERT_TRUE(bind_share_node(*st, from_keyring));
    auto self_id = [&] { return share::model::hex_id32(p2p::transport::e2ee_local_id(*current_share_transport(*st))); };
    const std::string member = self_id();
    const auto node = current_share_transport(*st)->endpoint()->node_id();
    take_share_transport(*st);
    const fs::path device_key = st->p2p_dir / p2p::transport::kDeviceKeyFileName;
    const std::string sealed = base::read_file(device_key);
    ASSERT_EQ(sealed.rfind(p2p::kSealedKeyHeader, 0), 0u);
    EXPECT_EQ(core::read_p2p_key_source(st->p2p_dir / p2p::kMembershipDirName), core::P2pKeySource::Keyring);
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(st->p2p_dir)) {
            if (e.is_regular_file()) files[e.path().string()] = base::read_file(e.path());
        }
        return files;
    };
    const auto before = snapshot();

    core::P2pKeyOutcome locked;
    locked.problem = "the keyring that holds p2p-dek is locked";
    EXPECT_FALSE(bind_share_node(*st, [&] { return locked; }));
    const auto off = call("GET", "/api/share/status");
    ASSERT_TRUE(off.ok()) << answer(off);
    EXPECT_EQ(off.value()["sharing"], "off");
    EXPECT_EQ(off.value()["off"]["code"], "key_unavailable");
    EXPECT_NE(off.value()["off"]["message"].get<std::string>().find("is locked"), std::string::npos) << off.value();
    EXPECT_NE(off.value()["off"]["action"].get<std::string>().find("Unlock your keyring"), std::string::npos);
    EXPECT_EQ(answer(call("GET", "/api/share/member_code")), "503 share transport not initialized");

    // A wrong key (another pass phrase, say) is told apart from a missing one.
    const auto other = base::crypto::random_array<32>();
    EXPECT_FALSE(bind_share_node(*st, std::optional<core::P2pStoreKey>(core::P2pStoreKey{std::span<const std::uint8_t, 32>(other)})));
    EXPECT_EQ(call("GET", "/api/share/status").value()["off"]["code"], "key_wrong");
    EXPECT_EQ(snapshot(), before) << "a bind without the right key changed the sealed files";

    // The reconnect is the user's: it may prompt, and the unlocked keyring gives the key.
    bool prompted = false;
    st->obtain_store_key = [&](bool may_prompt) {
        prompted = may_prompt;
        return may_prompt ? from_keyring() : locked;
    };
    const auto back = call("POST", "/api/share/relay/reconnect");
    ASSERT_TRUE(back.ok()) << answer(back);
    EXPECT_TRUE(prompted);
    EXPECT_EQ(call("GET", "/api/share/status").value()["off"], nullptr);
    // The same device: its node and member identities came back, not new ones.
    EXPECT_EQ(self_id(), member);
    EXPECT_EQ(current_share_transport(*st)->endpoint()->node_id(), node);
}

}  // namespace
}  // namespace norvex::server
