#pragma once

// The release host on loopback HTTPS: the latest-release record, its manifest asset and the
// two archives, with knobs a test turns to make the host misbehave one way at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/http/testing/loopback_server.hpp"

namespace norvex::plugin_quindral::testing {

struct ZipMember {
    std::string name;
    std::string bytes;
    enum Method { Deflate, Store, Bzip2 } method = Deflate;
    bool encrypted = false;
};

// A zip archive of the members, in order.
std::string make_zip(const std::vector<ZipMember>& members);

// The host names the client is configured with.
std::vector<std::string> release_hosts();

struct Release {
    std::string editor_zip;
    std::string texlive_zip;
    // Served from this file instead, streamed (large releases for the benchmark); its size and
    // digest go into the manifest.
    std::optional<std::string> texlive_file;
    std::string plugin_version = "1.0.0";
    unsigned schema_version = 1;
    unsigned bridge_protocol = 1;
    // Stated in the manifest; the real size and digest unless set.
    std::optional<std::uint64_t> editor_size, texlive_size;
    std::optional<std::string> editor_sha, texlive_sha;
    std::optional<std::string> editor_url, texlive_url;
    std::string extra_manifest_text;  // appended inside the object (", \"x\": 1")

    std::string manifest_text() const;
};

// The SHA-256 of a file in hexadecimal, read in pieces.
std::string file_sha256(const std::string& path);

// What the host does; every member has the ordinary behaviour as its default.
struct Scenario {
    std::optional<std::string> manifest_override;  // served instead of the manifest
    bool manifest_chunked = false;                 // no Content-Length for the manifest
    std::optional<std::string> manifest_asset_url;
    std::string manifest_asset_name = "manifest.json";
    int release_redirects = 0;          // /repos/… answered with a redirect to /repositories/…, then hops
    std::optional<std::string> release_redirect_target;  // a single redirect to this URL instead
    int texlive_status = 200;
    std::size_t artifact_extra_bytes = 0;  // appended to the editor archive's body
    bool stall_artifacts = false;          // send the head, then nothing
};

class ReleaseHost {
public:
    ReleaseHost();
    ~ReleaseHost();
    void start();
    base::http::Routing routing() const { return server_.routing(); }

    void set(Release release, Scenario scenario = {});
    // Requests seen, "GET <path>" in order.
    std::vector<std::string> requests() const;
    // Called on the server's thread when an artifact body is about to be sent.
    std::function<void()> on_artifact;

private:
    void install_routes();
    norvex::testing::LoopbackHttpsServer server_;
    mutable std::mutex mutex_;
    Release release_;
    Scenario scenario_;
    std::vector<std::string> requests_;
    std::atomic<bool> stopping_{false};
};

}  // namespace norvex::plugin_quindral::testing
