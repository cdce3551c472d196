#pragma once

#include <ostream>
#include <span>
#include <string>

namespace norvex::tools {

// norvex-dev journal --once: one pass of the change journal over the data directory, with this
// data directory's device actor, as the application's journal thread runs it.
int journal_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norvex::tools
