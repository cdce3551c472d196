/*
 * Checks the BLAKE3 wrapper against three references: JSON test vectors, the installed b3sum
 * command, and itself, by comparing incremental, offset and parallel results with the one-shot
 * hash. Inputs are either a fixed byte pattern or output of generators with constant seeds, so a
 * failing size can be reproduced. Tests that depend on the vector file or on b3sum skip themselves
 * when it is missing.
 */
#include "base/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec/hex.hpp"
#include "base/testing/oracles.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

using norvex::base::codec::encode_hex;
using namespace norvex::base::crypto;

// Bytes count from 0 to 250 and then start over, so v[250] is 250 and v[251] is 0. The expected
// values in the vector file hold only for this input pattern.
std::vector<std::uint8_t> pattern_input(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

std::string xof_hex(const Blake3& h, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    h.finalize_xof(out);
    return encode_hex(out);
}

TEST(Blake3, OfficialVectorsInAllThreeModes) {
    auto path = norvex::testing::shared_testdata("blake3/test_vectors.json");
    if (path.empty()) GTEST_SKIP() << "missing ../shared/testdata/blake3/test_vectors.json";
    auto doc = nlohmann::json::parse(norvex::testing::read_file(path));
    const std::string key_text = doc["key"];
    // The key is used as raw characters, not hex. The copy below writes into a fixed 32-byte
    // array, so a longer text has to stop the test first.
    ASSERT_EQ(key_text.size(), 32u);
    std::array<std::uint8_t, 32> key;
    std::copy(key_text.begin(), key_text.end(), key.begin());
    const std::string context = doc["context_string"];

    for (const auto& c : doc["cases"]) {
        const std::size_t len = c["input_len"];
        SCOPED_TRACE(len);
        const auto input = pattern_input(len);
        const std::string hash = c["hash"], keyed = c["keyed_hash"], derive = c["derive_key"];

        Blake3 plain;
        plain.update(input);
        // Two hex digits make one byte, so half the string's length asks for as much output as the
        // vector records, which exercises extended output as well.
        EXPECT_EQ(xof_hex(plain, hash.size() / 2), hash);
        // The one-shot functions return 32 bytes, which correspond to the first 64 hex digits of
        // the longer expected output.
        EXPECT_EQ(encode_hex(blake3(input)), hash.substr(0, 64));

        Blake3 k = Blake3::keyed(key);
        k.update(input);
        EXPECT_EQ(xof_hex(k, keyed.size() / 2), keyed);
        EXPECT_EQ(encode_hex(blake3_keyed(key, input)), keyed.substr(0, 64));

        Blake3 d = Blake3::derive_key(context);
        d.update(input);
        EXPECT_EQ(xof_hex(d, derive.size() / 2), derive);
        EXPECT_EQ(encode_hex(blake3_derive_key(context, input)), derive.substr(0, 64));
    }
}

TEST(Blake3, IncrementalSplitsSeekAndResetAgreeWithOneShot) {
    std::mt19937_64 rng(7);
    const auto input = pattern_input(70000);
    const auto whole = blake3(input);
    for (int round = 0; round < 20; ++round) {
        Blake3 h;
        std::size_t pos = 0;
        while (pos < input.size()) {
            // A step can be 0, so empty updates are exercised too; the loop still ends because
            // later draws move pos forward. The minimum keeps the last piece within the input.
            std::size_t step = std::min<std::size_t>(input.size() - pos, rng() % 3000);
            h.update(std::span<const std::uint8_t>(input).subspan(pos, step));
            pos += step;
        }
        ASSERT_EQ(h.finalize(), whole);
    }
    // Reading the output stream at an offset gives the same bytes as reading it whole.
    Blake3 h;
    h.update(input);
    std::vector<std::uint8_t> all(200), tail(75);
    h.finalize_xof(all);
    // 125 + 75 = 200, so this read should equal the last 75 bytes of the full output. It starts
    // inside a 64-byte output block, since 125 = 64 + 61.
    h.finalize_xof(tail, 125);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.begin() + 125));
    // Reset keeps the mode: a keyed hasher stays keyed.
    std::array<std::uint8_t, 32> key{};
    key[0] = 1;
    Blake3 k = Blake3::keyed(key);
    k.update(input);
    // Everything absorbed so far must be dropped while the key stays. The comparison below fails
    // if either the 70000 bytes survive or the hasher falls back to unkeyed mode.
    k.reset();
    k.update(std::span<const std::uint8_t>(input).first(10));
    EXPECT_EQ(k.finalize(), blake3_keyed(key, std::span<const std::uint8_t>(input).first(10)));
}

TEST(Blake3, ParallelTreeHashingMatchesTheSequentialHasher) {
    std::mt19937_64 rng(99);
    // This is 300 full chunks plus a final one of 17 bytes, so the largest size ends in a partial
    // chunk.
    std::vector<std::uint8_t> data(300 * 1024 + 17);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::span<const std::uint8_t> all(data);
    // Sizes around chunk, batch and subtree boundaries, split down to tiny subtrees.
    for (std::size_t n : {0, 1, 1024, 1025, 2048, 3072, 4097, 65536, 65537, 131071, 200000, 300 * 1024 + 17}) {
        SCOPED_TRACE(n);
        const auto expected = blake3(all.first(n));
        for (unsigned threads : {1u, 3u, 8u}) {
            // With min_split at 2048 even a two-chunk input can be divided between threads. Three
            // threads split unevenly, one for the left subtree and two for the right.
            EXPECT_EQ(detail::blake3_parallel(all.first(n), threads, 2048), expected) << threads;
        }
        // The public overload splits only from 4 MiB upwards, so these sizes check its
        // single-threaded path.
        EXPECT_EQ(blake3_parallel(all.first(n)), expected);
    }
}

// Runs b3sum on a file and returns the first field of its output.
std::string b3sum(const std::string& args, const std::string& file) {
    // args goes in unquoted so that it can carry options and a shell redirection, while the file
    // path is quoted. Discarding stderr means a missing command simply yields empty output.
    std::string cmd = "b3sum --no-names " + args + " '" + file + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(Blake3, AgreesWithB3sumAtChunkAndTreeEdges) {
    // Even empty input has a hash, so an empty result here means the command could not be run.
    if (b3sum("", "/dev/null").empty()) {
        norvex::testing::note_missing_oracle("the b3sum command");
        GTEST_SKIP() << "b3sum is not installed";
    }
    norvex::testing::TempDir dir;
    const auto file = (dir / "input").string();
    const auto key_file = (dir / "key").string();
    std::mt19937_64 rng(42);
    std::array<std::uint8_t, 32> key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    {
        // The enclosing block makes the stream's destructor flush and close the key file before
        // b3sum opens it.
        std::ofstream k(key_file, std::ios::binary);
        k.write(reinterpret_cast<const char*>(key.data()), 32);
    }
    const std::string context = "norvex test 2024 derive context";
    // Sizes around the 64-byte block, the 1024-byte chunk and several subtree boundaries,
    // where a wrong merge of chaining values would first show.
    for (std::size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 3073, 4096, 8191,
                          8193, 16384, 16385, 65535, 65537, 1048577}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        {
            // Closed at the end of this block for the same reason; opening it again truncates what
            // the previous size left behind.
            std::ofstream f(file, std::ios::binary);
            f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(n));
        }
        EXPECT_EQ(encode_hex(blake3(data)), b3sum("", file));
        // 100 bytes reach past the first 64-byte output block. The temporary hasher lives until
        // the end of the full expression, so the reference returned by update() is still valid
        // inside xof_hex.
        EXPECT_EQ(xof_hex(Blake3().update(data), 100), b3sum("--length 100", file));
        // b3sum reads the key from standard input in keyed mode, hence the redirection from the
        // key file.
        EXPECT_EQ(encode_hex(blake3_keyed(key, data)), b3sum("--keyed <'" + key_file + "'", file));
        EXPECT_EQ(encode_hex(blake3_derive_key(context, data)),
                  b3sum("--derive-key '" + context + "'", file));
    }
}

}  // namespace
