#pragma once

// What the harness's commands share: the command line, the node's key and options from a data
// directory, and printing one line at a time.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/quic/quic_endpoint.hpp"
#include "p2p/node/key_files.hpp"

namespace norvex::harness {

struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Args {
    std::string command;
    std::map<std::string, std::vector<std::string>> flags;
    std::vector<std::string> positional;

    bool has(const std::string& f) const { return flags.contains(f); }
    std::string one(const std::string& f, std::string fallback = "") const {
        auto it = flags.find(f);
        return it == flags.end() ? fallback : it->second.back();
    }
};

Args parse(int argc, char** argv);
net::DirectAddr parse_addr(const std::string& text);

// The key-store key of --dek-file (64 hex digits), if one is given.
std::optional<p2p::StoreKey> store_key(const Args& a);
// The node key of a data directory, DIR/device.key, by the key-file rule (sealed when a
// key-store key is given), made on first use in a 0700 folder.
net::SecretKey node_key(const std::filesystem::path& data, const std::optional<p2p::StoreKey>& dek);
// Bind addresses, relay, token and trusted CA from the command line.
net::quic::EndpointOptions node_options(const Args& a);

void say(const std::string& line);

int run_node(const Args& a);
int run_inspect(const Args& a);
int run_lane_server(const Args& a);
int run_library_fixture(const Args& a);
int run_flood(const Args& a);

}  // namespace norvex::harness
