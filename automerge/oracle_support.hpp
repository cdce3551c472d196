#pragma once

// Test support: runs the reference implementation under node and finds the fixture scenarios.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automerge/document.hpp"

namespace norvex::automerge::testing {

// Whether node and the reference package are here; when not, a run that requires the oracles
// fails the test that asked (base/testing: note_missing_oracle).
bool oracle_available();
// Runs `node oracle.mjs <args>` and parses its one line of JSON; fails the test on error.
nlohmann::json oracle(const std::string& args);

// Scenario folders: freshly written by the oracle when node is here, otherwise the copies
// checked into testdata/automerge.
std::vector<std::filesystem::path> scenarios();

std::vector<uint8_t> read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& b);
std::filesystem::path scratch_dir();

// Our inspect JSON, or the oracle's with the fields we do not compare removed.
nlohmann::json ours(const Document& d, const Heads* at = nullptr);
nlohmann::json comparable(nlohmann::json oracle_inspect);

}  // namespace norvex::automerge::testing
