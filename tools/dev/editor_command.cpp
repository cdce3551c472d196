/*
 * Runs one editor plug-in command and maps its outcome to an exit code: 0 with the answer on out,
 * 1 with an InstallError's JSON also on out, 2 for wrong arguments.
 */
#include "tools/dev/editor_command.hpp"

#include "plugin_quindral/commands.hpp"

namespace norvex::tools {

int editor_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    namespace pq = plugin_quindral;
    if (args.size() != 1 || (args[0] != "status" && args[0] != "check" && args[0] != "install" && args[0] != "uninstall")) {
        err << "usage: norvex-dev editor status|check|install|uninstall\n";
        return 2;
    }
    pq::PluginEnv env;
    env.emit = [&err](const pq::InstallProgress& p) { err << p.to_json().dump() << "\n"; };
    pq::Quindral plugin(env, {});
    try {
        // Just `check` is renamed on the way; the other three words reach the plug-in as typed.
        out << plugin.run(args[0] == "check" ? "check_updates" : args[0]) << "\n";
        return 0;
    } catch (const pq::InstallError& e) {
        out << e.command_error().dump() << "\n";
        return 1;
    }
}

}  // namespace norvex::tools
