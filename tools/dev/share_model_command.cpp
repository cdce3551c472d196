/*
 * Runs two developer commands that move a project between the local library and a shared-project
 * document file. Writing goes from database to model to file, and applying goes from file to model
 * to database. Both print their result to `out` and return 0, while a failure returns 2 with the
 * usage text or 1 with the exception's message.
 */
#include "tools/dev/share_model_command.hpp"

#include <cstdlib>

#include "automerge/document.hpp"
#include "base/files.hpp"
#include "core/config/config.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "share/model/bridge.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"
#include "share/model/write.hpp"

namespace norvex::tools {

namespace {

namespace sm = share::model;

// The directory is exported and created, and the device actor registered if one was obtained,
// before the database opens. Migrations run last, so callers get a connection with them applied.
base::sql::Connection open_library() {
    auto dir = core::data_dir();
    ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
    base::create_dirs(dir, 0700);
    if (auto actor = sm::load_or_create_device_actor(dir)) sm::set_device_actor(std::move(*actor));
    auto conn = core::open_db(core::db_path());
    core::run_migrations(conn);
    return conn;
}

int usage(std::ostream& err) {
    err << "usage: norvex-dev share-model write <project id> <dir> | share-model apply <file>\n";
    return 2;
}

}  // namespace

int share_model_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return usage(err);
    try {
        if (args[0] == "write" && args.size() == 3) {
            std::size_t used = 0;
            const int64_t project = std::stoll(args[1], &used);
            // std::stoll stops at the first non-digit, so "12x" gives 12 with `used` 2 against a
            // size of 3 and is refused. An id with no digits throws invalid_argument and also ends
            // in the usage text.
            if (used != args[1].size()) return usage(err);
            auto conn = open_library();
            const auto model = sm::prepare_project_for_share(conn, project);
            sm::commit_project_doc(args[2], model);
            out << sm::doc_file_path(args[2], sm::ShareId::require(model.share_id)).string() << "\n";
            return 0;
        }
        if (args[0] == "apply" && args.size() == 2) {
            const auto bytes = base::read_file(args[1]);
            const auto doc =
                automerge::Document::load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            // The document is read into a model before the library is opened, so a file that fails
            // here leaves the database untouched.
            const auto model = sm::share_call([&] { return sm::hydrate_project(doc); });
            auto conn = open_library();
            out << sm::materialize_shared_project(conn, model) << "\n";
            return 0;
        }
    } catch (const std::invalid_argument&) {
        return usage(err);
    } catch (const std::exception& e) {
        err << "norvex-dev share-model: " << e.what() << "\n";
        return 1;
    }
    return usage(err);
}

}  // namespace norvex::tools
