#pragma once

// Tests that need the published vectors beside the checkout (../shared/testdata) or a test
// oracle (a command such as b3sum or sqlite3, an npm package under node, a Python module) skip
// without them on a bare checkout, but must not pass quietly where they are meant to run. The
// look-ups below are the one way to find an oracle: each reports what it misses.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace norvex::testing {

// Whether this run must have the vectors and the oracles: NORVEX_REQUIRE_ORACLES=1, which
// `make test` and CI export.
bool oracles_required();

// Reports a missing vector file or oracle (`what` names it): a failure of the current test when
// they are required, nothing otherwise. The caller skips either way, so a required run shows a
// failed test, never a quiet skip. shared_testdata (temp_dir.hpp) reports through it.
void note_missing_oracle(const std::string& what);

// The executable `name` as found on PATH (the first one, as a shell would run it), or nothing
// after reporting "the <name> command".
std::optional<std::filesystem::path> oracle_program(const std::string& name);

// Whether node is on PATH and the npm package `package` is installed under `project`'s
// node_modules; what is missing is reported.
bool node_package_oracle(const std::filesystem::path& project, const std::string& package);

// The first python3 on PATH that imports every one of `modules` (Debian's packages install
// for the system interpreter, which a personal one earlier on PATH may hide), or nothing
// after reporting the modules.
std::optional<std::filesystem::path> python3_with_modules(std::initializer_list<std::string> modules);

}  // namespace norvex::testing
