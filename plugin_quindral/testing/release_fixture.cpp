/*
 * Builds a fake release for tests: zip archives made in memory, a manifest that describes them,
 * and an HTTP host serving both together with the release record that leads to them. A test passes
 * a Release and a Scenario to set; each route handler logs its request, takes a locked copy of the
 * pair and answers from that copy. The Scenario selects redirects, a replaced or chunked manifest,
 * another status, surplus bytes or a stalled body. Optional fields left unset fall back to values
 * computed from the archives, which keeps a default release consistent.
 */
#include "plugin_quindral/testing/release_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <zip.h>

#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/json.hpp"

namespace norvex::plugin_quindral::testing {

namespace {

std::string sha_hex(const std::string& bytes) { return base::codec::encode_hex(base::crypto::sha256(bytes)); }

constexpr const char* kReleasePath = "/repos/norvex/quindral-plugin/releases/latest";

}  // namespace

std::string make_zip(const std::vector<ZipMember>& members) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (src == nullptr) throw std::runtime_error("zip source");
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("zip open");
    // zip_close gives up the archive's reference to src. This extra one keeps the written bytes
    // readable afterwards, and zip_source_free below returns it.
    zip_source_keep(src);
    for (const auto& m : members) {
        // The data is not copied, and the final 0 leaves its ownership with the caller. libzip
        // reads it during zip_close, so members must stay alive and unchanged until then.
        zip_source_t* data = zip_source_buffer(z, m.bytes.data(), m.bytes.size(), 0);
        const zip_int64_t idx = zip_file_add(z, m.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
        const auto i = static_cast<zip_uint64_t>(idx);
        const zip_int32_t method = m.method == ZipMember::Store ? ZIP_CM_STORE
                                   : m.method == ZipMember::Bzip2 ? ZIP_CM_BZIP2
                                                                  : ZIP_CM_DEFLATE;
        if (zip_set_file_compression(z, i, method, 0) != 0) throw std::runtime_error("zip compression");
        if (m.encrypted && zip_file_set_encryption(z, i, ZIP_EM_AES_256, "fixture") != 0)
            throw std::runtime_error(std::string("zip encryption: ") + zip_strerror(z));
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip close");
    std::string out;
    if (zip_source_open(src) != 0) throw std::runtime_error("zip reopen");
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

std::vector<std::string> release_hosts() {
    return {"api.releases.norvex.app", "releases.norvex.app", "dl.releases.norvex.app", "objects.releases.norvex.app"};
}

std::string file_sha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    base::crypto::Sha256 h;
    std::string buf(1 << 20, '\0');
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    }
    return base::codec::encode_hex(h.finalize());
}

std::string Release::manifest_text() const {
    // A texlive_file takes precedence over texlive_zip and must exist, as file_size throws
    // otherwise. value_or evaluates its argument in any case, so the file is hashed even when
    // texlive_sha is set.
    const bool from_file = texlive_file.has_value();
    const std::uint64_t file_size = from_file ? std::filesystem::file_size(*texlive_file) : 0;
    // Doubled braces print as single ones. extra_manifest_text lands right after the brace that
    // closes "artifacts", so it needs a leading comma to keep the JSON valid; strings are inserted
    // without escaping.
    return fmt::format(
        "{{\n  \"schemaVersion\": {},\n  \"pluginVersion\": \"{}\",\n  \"bridgeProtocol\": {},\n  \"artifacts\": {{\n"
        "    \"editorBuild\": {{\"url\": \"{}\", \"sha256\": \"{}\", \"compressedSize\": {}, \"uncompressedSize\": 1}},\n"
        "    \"texliveCache\": {{\"url\": \"{}\", \"sha256\": \"{}\", \"compressedSize\": {}, \"uncompressedSize\": 2}}\n"
        "  }}{}\n}}\n",
        schema_version, plugin_version, bridge_protocol,
        editor_url.value_or("https://dl.releases.norvex.app/files/editor-build.zip"), editor_sha.value_or(sha_hex(editor_zip)),
        editor_size.value_or(editor_zip.size()),
        texlive_url.value_or("https://objects.releases.norvex.app/files/texlive-cache.zip"),
        texlive_sha.value_or(from_file ? file_sha256(*texlive_file) : sha_hex(texlive_zip)),
        texlive_size.value_or(from_file ? file_size : texlive_zip.size()), extra_manifest_text);
}

ReleaseHost::ReleaseHost() : server_(release_hosts()) { install_routes(); }

ReleaseHost::~ReleaseHost() {
    // A stalled artifact leaves its wait loop only on this flag, so it is set before the server is
    // asked to stop.
    stopping_ = true;
    server_.stop();
}

void ReleaseHost::start() { server_.start(); }

void ReleaseHost::set(Release release, Scenario scenario) {
    // One lock covers the pair and the log, so a request sees the old pair or the new one, never a
    // mix, and the log restarts with the new scenario.
    std::lock_guard lock(mutex_);
    release_ = std::move(release);
    scenario_ = std::move(scenario);
    requests_.clear();
}

std::vector<std::string> ReleaseHost::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ReleaseHost::install_routes() {
    auto& srv = server_.server();
    auto snapshot = [this](const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        requests_.push_back("GET " + req.path);
        return std::make_pair(release_, scenario_);
    };
    auto release_record = [](const Scenario& sc) {
        base::Json assets = base::Json::array();
        // Listed ahead of the manifest: a client that takes the first asset, or matches by prefix,
        // is sent to /x, which has no route here.
        assets.push_back({{"name", "manifest.json.sig"}, {"browser_download_url", "https://dl.releases.norvex.app/x"}});
        assets.push_back({{"name", sc.manifest_asset_name},
                          {"browser_download_url",
                           sc.manifest_asset_url.value_or("https://objects.releases.norvex.app/files/manifest.json")}});
        return base::Json{{"tag_name", "v1"}, {"assets", assets}}.dump();
    };
    srv.Get(kReleasePath, [=](const httplib::Request& req, httplib::Response& res) {
        const auto [rel, sc] = snapshot(req);
        if (sc.release_redirect_target) {
            res.status = 302;
            res.set_header("Location", *sc.release_redirect_target);
            return;
        }
        // release_redirects counts all hops. With 3, this answer leads to hop/1, then hop/2 and
        // hop/3, which returns the record. The first Location is absolute and the later ones
        // relative.
        if (sc.release_redirects > 0) {
            res.status = 301;
            res.set_header("Location", "https://api.releases.norvex.app/repositories/hop/1");
            return;
        }
        res.set_content(release_record(sc), "application/json");
    });
    srv.Get(R"(/repositories/hop/(\d+))", [=](const httplib::Request& req, httplib::Response& res) {
        const auto [rel, sc] = snapshot(req);
        const int hop = std::stoi(req.matches[1]);
        if (hop < sc.release_redirects) {
            res.status = 302;
            res.set_header("Location", fmt::format("/repositories/hop/{}", hop + 1));
            return;
        }
        res.set_content(release_record(sc), "application/json");
    });
    srv.Get("/files/manifest.json", [=](const httplib::Request& req, httplib::Response& res) {
        const auto [rel, sc] = snapshot(req);
        const std::string text = sc.manifest_override.value_or(rel.manifest_text());
        if (sc.manifest_chunked) {
            // A chunked answer announces no length, so a client learns the size only as bytes
            // arrive. text is captured by value because the provider runs after the handler
            // returns; 10000 bytes go out as 4096, 4096 and 1808.
            res.set_chunked_content_provider("application/json", [text](size_t offset, httplib::DataSink& sink) {
                if (offset < text.size()) {
                    sink.write(text.data() + offset, std::min<size_t>(4096, text.size() - offset));
                } else {
                    sink.done();
                }
                return true;
            });
            return;
        }
        res.set_content(text, "application/json");
    });
    auto artifact = [=, this](bool editor) {
        return [=, this](const httplib::Request& req, httplib::Response& res) {
            const auto [rel, sc] = snapshot(req);
            // Runs after snapshot has released the lock, so the hook may call set or requests;
            // this answer keeps the copy already taken.
            if (on_artifact) on_artifact();
            if (!editor && sc.texlive_status != 200) {
                res.status = sc.texlive_status;
                return;
            }
            if (!editor && rel.texlive_file) {
                const std::string path = *rel.texlive_file;
                const auto size = static_cast<size_t>(std::filesystem::file_size(path));
                // The provider outlives the handler and must be copyable, which an ifstream is
                // not, hence the shared pointer. Each call seeks to its offset and sends at most
                // 64 KiB.
                auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
                res.set_content_provider(size, "application/zip", [in](size_t offset, size_t length, httplib::DataSink& sink) {
                    std::string buf(std::min<size_t>(length, 1 << 16), '\0');
                    in->seekg(static_cast<std::streamoff>(offset));
                    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                    sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                    return true;
                });
                return;
            }
            std::string body = editor ? rel.editor_zip : rel.texlive_zip;
            // The manifest still counts editor_zip alone, so the body exceeds the default
            // compressedSize by exactly this many bytes.
            if (editor) body.append(sc.artifact_extra_bytes, 'x');
            if (sc.stall_artifacts) {
                // The full length is announced but no body byte follows. The provider polls every
                // 20 ms until the destructor sets stopping_, then returns false to break off the
                // transfer.
                res.set_content_provider(body.size(), "application/zip", [this](size_t, size_t, httplib::DataSink&) {
                    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return false;
                });
                return;
            }
            res.set_content(std::move(body), "application/zip");
        };
    };
    srv.Get("/files/editor-build.zip", artifact(true));
    srv.Get("/files/texlive-cache.zip", artifact(false));
}

}  // namespace norvex::plugin_quindral::testing
