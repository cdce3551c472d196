/*
 * Checks the parsers and the verifier against signatures made by the minisign tool itself. Each
 * test gets key pairs from the fixture, signs small files with them and, for the refusals, edits
 * single lines of the result. Refusals by the verifier are compared word for word, while malformed
 * texts need only raise FormatError.
 */
#include "base/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/codec/base64.hpp"
#include "base/minisign/testing/test_signer.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::base::minisign {
namespace {

namespace fs = std::filesystem;

// Replaces line `n` (0-based) of a small text.
std::string with_line(const std::string& text, std::size_t n, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    // Throws when the text has no line `n`, so a mistaken index cannot leave the text unchanged.
    // The loop below ends every line with "\n", even a last one that had none.
    lines.at(n) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Line `n` must exist: when no further newline is found, npos + 1 wraps to 0 and the count starts
// again at the top.
std::string line_of(const std::string& text, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

struct MinisignTest : ::testing::Test {
    norvex::testing::TempDir tmp;
    std::optional<norvex::testing::TestSigner> ours, theirs;
    void SetUp() override {
        ours = norvex::testing::TestSigner::make(tmp.path() / "ours", "ours");
        // A skip in SetUp keeps the test body from running, so the tests may use `ours` and
        // `theirs` without checking them.
        if (!ours) GTEST_SKIP() << "minisign is missing";
        theirs = norvex::testing::TestSigner::make(tmp.path() / "theirs", "theirs");
    }
};

TEST_F(MinisignTest, SignaturesTheToolMakesVerify) {
    const PublicKey key = parse_public_key(ours->public_key_file());
    EXPECT_EQ(parse_public_key_base64(ours->public_key_base64()).key, key.key);
    // The key id the tool names in its comment line is the one we read.
    EXPECT_NE(ours->public_key_file().find(key_id_text(key.key_id)), std::string::npos) << ours->public_key_file();

    // The explicit length of 27 keeps the text after the zero byte, where a plain C string would
    // end.
    const std::string file = std::string("a release\0with a zero byte\n", 27) + std::string(100'000, 'x');
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const Signature sig = parse_signature(ours->sign_bytes(file, legacy));
        EXPECT_EQ(sig.prehashed, !legacy);
        // The default comment of the signer, read back without its "trusted comment: " prefix.
        EXPECT_EQ(sig.trusted_comment, "timestamp:0\tfile:release");
        EXPECT_EQ(verify_failure(key, sig, file), std::nullopt);
        // In pieces, as a download arrives.
        Verifier v(key, sig);
        // The 100,027 bytes go in as 24 full pieces and a last one of 1,723, which substr shortens
        // by itself.
        for (std::size_t at = 0; at < file.size(); at += 4096) v.update(std::string_view(file).substr(at, 4096));
        EXPECT_EQ(v.finish(), std::nullopt);
    }
}

TEST_F(MinisignTest, RefusalsSayWhy) {
    const PublicKey key = parse_public_key(ours->public_key_file());
    const PublicKey foreign_key = parse_public_key(theirs->public_key_file());
    const std::string file = "the package";
    const std::string good = ours->sign_bytes(file);
    const std::string foreign = theirs->sign_bytes(file);
    // Their signature under our key id: only the signature check itself can tell.
    std::vector<std::uint8_t> relabelled = base::codec::base64_decode(line_of(foreign, 1));
    // The id follows the two algorithm bytes. With it replaced, the verifier's key id comparison
    // passes and the signature check has to refuse.
    std::copy(key.key_id.begin(), key.key_id.end(), relabelled.begin() + 2);
    const std::string disguised = with_line(foreign, 1, base::codec::base64_encode(relabelled));
    struct Case {
        const char* what;
        std::string sig;
        std::string signed_file;
        std::string failure;
    };
    // Each case breaks one link of the check. In the last one both signatures carry the same
    // trusted comment, so the refusal can come only from the file signature that the comment
    // signature also covers.
    const std::vector<Case> cases = {
        {"another file", good, "the packagf", "it does not match the file"},
        {"a shorter file", good, "the packag", "it does not match the file"},
        {"another key", foreign, file,
         "it was made with another key (" + key_id_text(foreign_key.key_id) + ", not " + key_id_text(key.key_id) + ")"},
        {"another key under our id", disguised, file, "it does not match the file"},
        {"trusted comment changed", with_line(good, 2, "trusted comment: timestamp:1\tfile:other"), file,
         "its trusted comment was not signed with it"},
        {"comment signature of another signature",
         with_line(good, 3, line_of(ours->sign_bytes("other"), 3)), file, "its trusted comment was not signed with it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify_failure(key, parse_signature(c.sig), c.signed_file), c.failure);
    }
}

TEST_F(MinisignTest, MalformedTextsAreRefused) {
    const std::string good = ours->sign_bytes("x");
    std::vector<std::uint8_t> algo = base::codec::base64_decode(line_of(good, 1));
    // The length stays 74, so the text passes the size check and fails on its algorithm.
    algo[1] = 'X';
    // For "three lines" the search starts at size() - 2 to step over the final newline; it finds
    // the one before the last line, and that line is dropped. 73 bytes is one short of a signature
    // line.
    const std::vector<std::pair<const char*, std::string>> signatures = {
        {"empty", ""},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
        {"not base64", with_line(good, 1, "not*base64")},
        {"short signature", with_line(good, 1, base::codec::base64_encode(std::vector<std::uint8_t>(73, 1)))},
        {"unknown algorithm", with_line(good, 1, base::codec::base64_encode(algo))},
        {"no trusted comment", with_line(good, 2, "comment: x")},
    };
    for (const auto& [what, text] : signatures) {
        EXPECT_THROW(parse_signature(text), FormatError) << what;
    }
    // 41 bytes fails on length, while 42 bytes of 'X' has the right length and fails on the tag. A
    // signature text has four lines and is refused by the line count.
    const std::vector<std::pair<const char*, std::string>> keys = {
        {"empty", ""},
        {"key of 41 bytes", "untrusted comment: k\n" + base::codec::base64_encode(std::vector<std::uint8_t>(41, 'E')) + "\n"},
        {"not Ed", "untrusted comment: k\n" + base::codec::base64_encode(std::vector<std::uint8_t>(42, 'X')) + "\n"},
        {"a signature for a key", good},
    };
    for (const auto& [what, text] : keys) {
        EXPECT_THROW(parse_public_key(text), FormatError) << what;
    }
    // Fails in the outer base64 layer, before there is any key text to split into lines.
    EXPECT_THROW(parse_public_key_base64("***"), FormatError);
}

}  // namespace
}  // namespace norvex::base::minisign
