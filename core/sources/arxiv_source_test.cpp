/*
 * Runs the download against a loopback server that offers one 1000-byte archive and one 404
 * answer. After a success and again after two failures it lists the target folder, which shows
 * both the published file and any leftover.
 */
#include "core/sources/arxiv_source.hpp"

#include <gmock/gmock.h>

#include "core/error/service_error.hpp"
#include "core/sources/sources_test_support.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;

// Directory order is unspecified; the exact comparisons below hold because a single name is
// expected.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

TEST(ArxivSource, DownloadsWholeWithinTheLimitAndLeavesNothingOtherwise) {
    testing::LoopbackSources net;
    net.start();
    net.serve("/src/2401.00001v1", std::string(1000, 'x'), "application/gzip");
    net.serve("/src/2401.00404v1", "gone", "text/plain", 404);
    norvex::testing::TempDir tmp;
    const fs::path dir = tmp / "new" / "folder";
    const std::string url = "https://arxiv.test/src/2401.00001v1";

    // The limit equals the body size, the largest body still accepted, and neither level of `dir`
    // exists yet.
    fs::path got = download_arxiv_source(url, dir, "a.tar.gz", net.dir(), 1000);
    EXPECT_EQ(got, dir / "a.tar.gz");
    EXPECT_EQ(fs::file_size(got), 1000u);
    EXPECT_THAT(files_in(dir), ::testing::ElementsAre("a.tar.gz"));

    // Turns the outcome into a text, with "ok" for no error, so a download that wrongly succeeds
    // shows up as a mismatch.
    auto error_of = [&](const std::string& u, uint64_t max) {
        try {
            download_arxiv_source(u, dir, "b.tar.gz", net.dir(), max);
        } catch (const ServiceError& e) {
            return e.display();
        }
        return std::string("ok");
    };
    EXPECT_EQ(error_of(url, 999), url + " exceeds the 999 byte download limit");
    EXPECT_EQ(error_of("https://arxiv.test/src/2401.00404v1", 1000), "GET https://arxiv.test/src/2401.00404v1 -> HTTP 404");
    EXPECT_THAT(files_in(dir), ::testing::ElementsAre("a.tar.gz"));  // no part file, no b.tar.gz
    net.stop();
}

}  // namespace
}  // namespace norvex::core
