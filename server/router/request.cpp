/*
 * Assembles the application state from one data directory, which holds the file folders and the
 * database.
 */
#include "server/router/request.hpp"

#include "core/service/app_db.hpp"

namespace norvex::server {

AppState app_state_for(const std::filesystem::path& data_dir) {
    return AppState{data_dir / "pdfs", data_dir / "vaults", std::make_shared<core::AppDb>(data_dir / "papers.db")};
}

}  // namespace norvex::server
