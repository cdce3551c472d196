/*
 * Runs a single journal pass over the data directory and prints the journal folder, returning 2
 * for wrong arguments and 1 when a step throws a standard exception.
 */
#include "tools/dev/journal_command.hpp"

#include "core/config/config.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "server/journal/journal.hpp"
#include "share/model/device_actor.hpp"

namespace norvex::tools {

int journal_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1 || args[0] != "--once") {
        err << "usage: norvex-dev journal --once\n";
        return 2;
    }
    try {
        const auto dir = core::data_dir();
        core::prepare_data_dir(dir);
        core::AppState state = core::app_state_for(dir);
        {
            // This connection lives just for the migrations, so the pass below starts on a schema
            // already brought up to date.
            auto conn = core::open_db(state.db->db_file());
            core::run_migrations(conn);
        }
        // Set before the pass runs; if no actor comes back, the pass still goes ahead.
        if (auto actor = share::model::load_or_create_device_actor(dir)) share::model::set_device_actor(std::move(*actor));
        const auto journal = server::journal_dir();
        server::run_journal_pass(*state.db, journal);
        out << journal.string() << "\n";
    } catch (const std::exception& e) {
        err << "norvex-dev journal: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace norvex::tools
