#pragma once

// Release files signed the way a release is: with the minisign tool and a key made for the
// test, so what the application verifies was produced independently of our own reader.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvex::testing {

struct ToolRun {
    int exit_code = -1;  // -1: did not start or did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs a program (looked up on PATH) with arguments, no shell, input from /dev/null.
ToolRun run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Whether `program` is on PATH. When it is not, the test's missing oracle is reported (a
// failure where oracles are required) and the caller skips.
bool tool_available(const std::string& program);

class TestSigner {
public:
    // A new key pair in `dir` (no password); none when the minisign tool is missing.
    static std::optional<TestSigner> make(const std::filesystem::path& dir, const std::string& name = "test");

    // The public key file's text, and that text in base64 (the configuration's form).
    const std::string& public_key_file() const { return public_file_; }
    std::string public_key_base64() const;

    // The ".sig" text of a file; `legacy` signs the file itself rather than its hash.
    std::string sign_file(const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "timestamp:0\tfile:release") const;
    std::string sign_bytes(const std::string& bytes, bool legacy = false) const;

private:
    std::filesystem::path dir_;
    std::filesystem::path secret_;
    std::string public_file_;
};

}  // namespace norvex::testing
