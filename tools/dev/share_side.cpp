/*
 * Turns developer command-line flags into a share runtime and recognises the requests meant for
 * sharing. Flags are first taken out of the argument list into a DevShareOptions, which later
 * fills the runtime's options. Bind addresses stay as text until the runtime is built, so a
 * malformed one throws there and not while the flags are taken.
 */
#include "tools/dev/share_side.hpp"

#include <stdexcept>

#include <asio/ip/address.hpp>

#include "base/files.hpp"
#include "net/relay/trust.hpp"
#include "server/router/path.hpp"

namespace norvex::tools {

// Returns an error message, or nullopt on success. Unknown arguments keep their order in `args`,
// which is replaced only on success, though `out` may already hold earlier flags when an error is
// returned. Repeating --p2p-bind adds addresses, while the last --relay-ca wins.
std::optional<std::string> take_dev_share_args(std::vector<std::string>& args, DevShareOptions& out) {
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Checked before either branch steps `i` forward, so reading the value can't run past the
        // end.
        if ((args[i] == "--p2p-bind" || args[i] == "--relay-ca") && i + 1 >= args.size()) {
            return args[i] + " takes a value";
        }
        if (args[i] == "--p2p-bind") {
            out.p2p_bind.push_back(args[++i]);
        } else if (args[i] == "--relay-ca") {
            out.relay_ca = args[++i];
        } else if (args[i] == "--p2p-no-direct") {
            out.direct_paths = false;
        } else {
            rest.push_back(args[i]);
        }
    }
    args = std::move(rest);
    return std::nullopt;
}

namespace {

net::DirectAddr parse_bind(const std::string& text) {
    // The last colon splits off the port because IPv6 addresses contain colons themselves:
    // "[::1]:4433" gives host "[::1]", stripped to "::1", and port 4433.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--p2p-bind wants ADDRESS:PORT, not " + text);
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    unsigned long port = 0;
    try {
        port = std::stoul(text.substr(colon + 1));
    } catch (const std::exception&) {
        // Any value above 65535 works here: it sends an unreadable port to the same error as one
        // out of range.
        port = 70000;
    }
    if (ec || port > 65535) throw std::runtime_error("--p2p-bind wants ADDRESS:PORT, not " + text);
    return net::DirectAddr(addr, static_cast<unsigned short>(port));
}

}  // namespace

std::unique_ptr<server::ShareRuntime> start_dev_share_runtime(const std::filesystem::path& data_dir,
                                                              const core::AppState& app, const DevShareOptions& options,
                                                              base::rt::Notifier* wake) {
    server::ShareRuntimeOptions o;
    o.data_dir = data_dir;
    o.app = app;
    o.wake = wake;
    o.run_loop = options.run_loop;
    if (!options.p2p_bind.empty()) {
        // Addresses given by flag replace whatever the options hold by default; without the flag
        // those defaults stay.
        o.transport.node.bind.bind.clear();
        for (const auto& b : options.p2p_bind) o.transport.node.bind.bind.push_back(parse_bind(b));
    }
    o.transport.node.bind.direct_paths = options.direct_paths;
    if (options.relay_ca) {
        // Checked as the window checks a CA file the user picks: a bad one would otherwise fail
        // the node's start with an OpenSSL error that names no file.
        std::string pem = base::read_file(*options.relay_ca);
        try {
            // The parsed result is dropped, as the call only serves to raise an error that can be
            // given the file's path. The PEM text itself is what the runtime receives.
            net::relay::parse_trusted_certificates(pem);
        } catch (const net::relay::TrustFileError& e) {
            throw std::runtime_error("--relay-ca " + options.relay_ca->string() + ": " + e.what());
        }
        o.relay_extra_trust_pem.push_back(std::move(pem));
    }
    return std::make_unique<server::ShareRuntime>(std::move(o));
}

bool is_share_request(const server::ApiRequest& req) {
    const std::string_view path = req.path;
    // The query is cut off first, so "api/share?x=1" compares as "api" and "share". Without a '?',
    // find returns npos and substr keeps the whole path.
    const auto segs = server::split_path_segments(path.substr(0, path.find('?')));
    return segs.size() >= 2 && segs[0] == "api" && segs[1] == "share";
}

}  // namespace norvex::tools
