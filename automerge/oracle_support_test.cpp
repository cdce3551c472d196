/*
 * Implements the test helpers that compare this library with the reference implementation. The
 * oracle runs as a node child process whose output is parsed as JSON; scenario folders come from
 * it when it is available and from testdata otherwise. Our side goes through inspect_json, and
 * comparable trims the oracle's form to the fields both share.
 */
#include "automerge/oracle_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "automerge/inspect.hpp"
#include "base/testing/oracles.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::automerge::testing {

namespace fs = std::filesystem;

namespace {
fs::path oracle_dir() { return norvex::testing::source_dir() / "automerge" / "oracle"; }
}  // namespace

bool oracle_available() { return norvex::testing::node_package_oracle(oracle_dir(), "@automerge/automerge"); }

nlohmann::json oracle(const std::string& args) {
    // Stderr joins stdout so that a failure message carries node's own error text; on success the
    // combined output must therefore be JSON alone.
    std::string cmd = "node '" + (oracle_dir() / "oracle.mjs").string() + "' " + args + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) {
        ADD_FAILURE() << "cannot start node";
        return {};
    }
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    // release() hands the pipe over, so the deleter does not close it a second time, and pclose
    // gives the exit status that the deleter would discard.
    int rc = pclose(p.release());
    if (rc != 0) {
        ADD_FAILURE() << "oracle " << args << " failed: " << out.substr(0, 2000);
        return {};
    }
    return nlohmann::json::parse(out);
}

fs::path scratch_dir() {
    // One directory per process, made on first use and kept until exit, so paths handed out
    // earlier stay usable between tests.
    static norvex::testing::TempDir dir;
    return dir.path();
}

std::vector<fs::path> scenarios() {
    // Built once per process, so the oracle writes its fixtures a single time however many tests
    // ask.
    static const std::vector<fs::path> list = [] {
        fs::path root;
        if (oracle_available()) {
            root = scratch_dir() / "fixtures";
            oracle("fixtures '" + root.string() + "'");
        } else {
            root = norvex::testing::source_dir() / "testdata" / "automerge";
        }
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root)) {
            if (fs::exists(e.path() / "inspect.json")) out.push_back(e.path());
        }
        // Directory iteration has no specified order; sorting gives tests the same sequence on
        // each run.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return list;
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

nlohmann::json ours(const Document& d, const Heads* at) {
    // Parsing into plain json sorts object keys, so the order in which inspect_json wrote objects
    // and entries does not affect a comparison.
    return nlohmann::json::parse(inspect_json(d, at));
}

nlohmann::json comparable(nlohmann::json j) {
    j.erase("verified");
    // Our reads do not expose op ids of scalars; the order of the values still shows them.
    for (auto& [id, obj] : j["objects"].items()) {
        auto strip = [](nlohmann::json& vals) {
            for (auto& v : vals) {
                std::string k = v["kind"];
                // Ids of nested objects stay, because they link a value to its entry under
                // "objects".
                if (k != "map" && k != "list" && k != "text" && k != "table") v.erase("id");
            }
        };
        if (obj.contains("entries")) {
            for (auto& [k, vals] : obj["entries"].items()) strip(vals);
        }
        if (obj.contains("items")) {
            for (auto& vals : obj["items"]) strip(vals);
        }
    }
    return j;
}

}  // namespace norvex::automerge::testing
