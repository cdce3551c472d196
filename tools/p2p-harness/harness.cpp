/*
 * Turns a command line into what the harness's commands run on: parsed arguments, socket
 * addresses, and the options a node binds with. node_options draws the rest together: store_key
 * gives the optional sealing key, node_key uses it to load or make the node's secret, and the
 * bind, relay, token and CA flags are laid on top. Arguments that fail the checks here throw
 * Usage, while file contents that fail them throw a plain runtime_error.
 */
#include "tools/p2p-harness/harness.hpp"

#include <algorithm>
#include <iostream>

#include "base/codec/hex.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/secret.hpp"
#include "base/files.hpp"

namespace norvex::harness {

namespace fs = std::filesystem;

Args parse(int argc, char** argv) {
    static const std::vector<std::string> switches = {"--no-direct", "--engine", "--tagged"};
    Args a;
    if (argc < 2) throw Usage("no command");
    a.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) != 0) {
            a.positional.push_back(s);
        } else if (std::find(switches.begin(), switches.end(), s) != switches.end()) {
            // A switch is stored with an empty value, so has() finds it and one() still has a last
            // element to return.
            a.flags[s].push_back("");
        } else {
            if (i + 1 >= argc) throw Usage(s + " needs a value");
            // The next word is taken whatever it looks like, so "--relay --tagged" makes
            // "--tagged" the relay's value. A repeated flag collects its values in order, and
            // one() returns the last.
            a.flags[s].push_back(argv[++i]);
        }
    }
    return a;
}

net::DirectAddr parse_addr(const std::string& text) {
    // The last colon divides host from port because an IPv6 host has colons of its own:
    // "[::1]:4000" splits into "[::1]" and "4000", and the brackets come off before the address is
    // parsed.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw Usage("--bind needs ADDR:PORT");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) throw Usage("--bind needs an IP address");
    return net::DirectAddr(ip, static_cast<unsigned short>(std::stoul(text.substr(colon + 1))));
}

namespace {

// A secret read from a file, trimmed of the line break an editor adds. Wiped when it goes.
base::crypto::SecretBuffer read_secret_file(const std::string& path) {
    std::string text = base::read_file(path);
    std::size_t n = text.size();
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
    base::crypto::SecretBuffer out(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), n));
    // Wipes the whole text, trimmed tail included, before the string gives its memory back.
    base::crypto::secure_wipe(text.data(), text.size());
    return out;
}

}  // namespace

std::optional<p2p::StoreKey> store_key(const Args& a) {
    if (!a.has("--dek-file")) return std::nullopt;
    auto hex = read_secret_file(a.one("--dek-file"));
    std::vector<std::uint8_t> raw;
    try {
        raw = base::codec::decode_hex_pairs(
            std::string_view(reinterpret_cast<const char*>(hex.data()), hex.size()));
    } catch (const std::exception&) {
        throw std::runtime_error("the DEK file does not hold 64 hex digits");
    }
    // 64 digits decode to 32 bytes, and the fixed-size span below must not be made over fewer.
    if (raw.size() != 32) throw std::runtime_error("the DEK file does not hold 64 hex digits");
    p2p::StoreKey key(std::span<const std::uint8_t, 32>(raw.data(), 32));
    base::crypto::secure_wipe(raw.data(), raw.size());
    return key;
}

net::SecretKey node_key(const fs::path& data, const std::optional<p2p::StoreKey>& dek) {
    base::create_private_dir(data);
    auto seed = p2p::load_or_create_key_file(data / "device.key", dek, [] {
        return p2p::Key32(base::crypto::random_array<32>());
    });
    return net::SecretKey::from_seed(seed.span());
}

net::quic::EndpointOptions node_options(const Args& a) {
    if (!a.has("--data")) throw Usage("--data is required");
    net::quic::EndpointOptions o(node_key(a.one("--data"), store_key(a)));
    if (a.has("--bind")) {
        // Addresses given with --bind replace the default ones. The flag may be repeated, so the
        // whole list is read here and not just its last value.
        o.bind.clear();
        for (const auto& b : a.flags.at("--bind")) o.bind.push_back(parse_addr(b));
    }
    o.direct_paths = !a.has("--no-direct");
    if (a.has("--relay")) {
        auto url = net::RelayUrl::parse(a.one("--relay"));
        if (!url) throw Usage("--relay is not a URL");
        o.relay.url = *url;
    }
    if (a.has("--token-file")) {
        // The token is a credential: it goes to the relay and nowhere else, not even here.
        auto token = read_secret_file(a.one("--token-file"));
        if (token.empty()) throw std::runtime_error("the token file is empty");
        o.relay.token = net::RelayToken(std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
    }
    if (a.has("--relay-ca")) o.relay.extra_trust_pem.push_back(base::read_file(a.one("--relay-ca")));
    return o;
}

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace norvex::harness
