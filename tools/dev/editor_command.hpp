#pragma once

#include <ostream>
#include <span>
#include <string>

namespace norvex::tools {

// norvex-dev editor status|check|install|uninstall: the editor plug-in's commands on the shell's
// application data folder (XDG_DATA_HOME), against the release host the developer routing
// file (NORVEX_DEV_SOURCES) points at. Prints the command's JSON answer; install prints its
// progress events on standard error. A failure prints {"kind","message"} and exits 1.
int editor_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norvex::tools
