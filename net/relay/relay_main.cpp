// norvex-relay: forwards the peer-to-peer endpoint's datagrams between nodes that cannot reach
// each other directly.
//
//   norvex-relay --listen ADDR:PORT --cert CERT.pem --key KEY.pem
//                (--token-file FILE | --allow-open)
//                [--max-clients N] [--rate BYTES_PER_SECOND] [--queue-packets N]
//
// Prints "listening on ADDR:PORT" once it accepts connections, and runs until SIGINT or SIGTERM.
// The token file holds one token per line; tokens never appear in any output.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/crypto/secret.hpp"
#include "net/relay/server.hpp"

namespace {

using norvex::net::RelayToken;
namespace relay = norvex::net::relay;

// Exits with status 2, which tells a wrong invocation from the status 1 of a failure at run time.
// Being noreturn, it lets the parsers below end in a call to it without returning a value.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "norvex-relay: %s\n"
                 "usage: norvex-relay --listen ADDR:PORT --cert CERT.pem --key KEY.pem\n"
                 "                    (--token-file FILE | --allow-open)\n"
                 "                    [--max-clients N] [--rate BYTES_PER_SECOND] [--queue-packets N]\n",
                 why.c_str());
    std::exit(2);
}

asio::ip::tcp::endpoint parse_listen(const std::string& text) {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:4433"
    // splits into "[::1]" and "4433". The brackets are then removed because make_address does not
    // accept them.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) usage("--listen needs ADDR:PORT");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    asio::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) usage("--listen needs an IP address");
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(text.substr(colon + 1), &used);
        // stoul stops at the first character that is no digit, so "443x" would pass as 443 without
        // comparing used with the length. The exception thrown here lands in the same handler as
        // stoul's own, for example for an empty port.
        if (used != text.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
        usage("--listen has an invalid port");
    }
    return {addr, static_cast<unsigned short>(port)};
}

unsigned long long parse_number(const std::string& flag, const std::string& text) {
    try {
        std::size_t used = 0;
        auto v = std::stoull(text, &used);
        // Refuses trailing text: "10k" parses as 10 with used at 2, but the text has 3 characters.
        if (used != text.size()) throw std::invalid_argument(flag);
        return v;
    } catch (const std::exception&) {
        usage(flag + " needs a number");
    }
}

// One token per line; blank lines are skipped and line ends (also "\r\n") are not part of a
// token. The file's content is never echoed, not even in errors.
std::vector<RelayToken> read_tokens(const std::string& path) {
    std::string text = norvex::base::read_file(path);
    std::vector<RelayToken> tokens;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a line end; pos then becomes size + 1 and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        // Spaces and tabs are cut from the end alone, so leading ones stay part of the token.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) tokens.emplace_back(line);
        pos = end + 1;
    }
    // The lines above are views into text, so the wipe has to come after the last of them has been
    // used.
    norvex::base::crypto::secure_wipe(text.data(), text.size());
    return tokens;
}

}  // namespace

// Checks the whole command line before it opens a file or a socket, then runs the server on this
// one thread until a signal arrives. A repeated option replaces its earlier value.
int main(int argc, char** argv) {
    relay::ServerOptions opts;
    std::string cert_path;
    std::string key_path;
    std::string token_path;
    bool listen_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on to the value, so the loop does not take it for an option. Whatever follows is
        // accepted, even if it begins with "--".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--listen") {
            opts.listen = parse_listen(value());
            listen_given = true;
        } else if (arg == "--cert") {
            cert_path = value();
        } else if (arg == "--key") {
            key_path = value();
        } else if (arg == "--token-file") {
            token_path = value();
        } else if (arg == "--allow-open") {
            opts.allow_open = true;
        } else if (arg == "--max-clients") {
            opts.max_clients = parse_number(arg, value());
        } else if (arg == "--rate") {
            opts.rate = parse_number(arg, value());
        } else if (arg == "--queue-packets") {
            opts.queue_packets = parse_number(arg, value());
        } else {
            usage("unknown option " + arg);
        }
    }
    if (!listen_given || cert_path.empty() || key_path.empty()) {
        usage("--listen, --cert and --key are required");
    }
    // Exactly one of the two must be given. With neither, both sides are true; with both, both are
    // false; either way they are equal and usage() ends the program. A token file alone compares
    // false with true and passes.
    if (token_path.empty() == !opts.allow_open) {
        usage("give either --token-file or --allow-open");
    }
    try {
        opts.cert_pem = norvex::base::read_file(cert_path);
        opts.key_pem = norvex::base::read_file(key_path);
        if (!token_path.empty()) {
            opts.tokens = read_tokens(token_path);
            // A file with nothing but blank lines counts as a mistake in the setup, so it ends
            // with status 2 like a wrong option.
            if (opts.tokens.empty()) {
                std::fprintf(stderr, "norvex-relay: the token file holds no token\n");
                return 2;
            }
        }
        asio::io_context io;
        // opts is moved from here and must not be read afterwards.
        auto server = relay::Server::start(io, std::move(opts));
        // The address comes from the server and not from the option, because with port 0 the
        // system picks the port.
        auto at = server->local_endpoint();
        std::string addr = at.address().is_v6()
                               ? fmt::format("[{}]:{}", at.address().to_string(), at.port())
                               : fmt::format("{}:{}", at.address().to_string(), at.port());
        // endl flushes, so a process that waits for this line through a pipe gets it at once.
        std::cout << "listening on " << addr << std::endl;
        // Must outlive io.run(), since destroying the set cancels the wait.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const asio::error_code& ec, int) {
            // An error means the wait was cancelled, not that a signal came.
            if (ec) return;
            server->stop();
            // Makes io.run() return even if handlers are still pending, and main then ends with
            // status 0.
            io.stop();
        });
        io.run();
        return 0;
    } catch (const std::exception& e) {
        // Unreadable files and a server that fails to start end up here, with status 1.
        std::fprintf(stderr, "norvex-relay: %s\n", e.what());
        return 1;
    }
}
