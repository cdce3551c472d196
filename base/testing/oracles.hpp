#pragma once

// Tests that need the published vectors beside the checkout (../shared/testdata) or a test
// oracle (b3sum, the reference document library under node) skip without them on a bare
// checkout, but must not pass quietly where they are meant to run.

#include <string>

namespace norvex::testing {

// Whether this run must have the vectors and the oracles: NORVEX_REQUIRE_ORACLES=1, which
// `make test` and CI export.
bool oracles_required();

// Reports a missing vector file or oracle (`what` names it): a failure of the current test when
// they are required, nothing otherwise. The caller skips either way, so a required run shows a
// failed test, never a quiet skip. shared_testdata (temp_dir.hpp) reports through it.
void note_missing_oracle(const std::string& what);

}  // namespace norvex::testing
