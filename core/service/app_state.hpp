#pragma once

#include <filesystem>
#include <memory>

#include "core/service/app_db.hpp"

namespace norvex::core {

// The state every route receives: where PDFs and editor vaults live, and the library handle.
struct AppState {
    std::filesystem::path pdf_dir;
    std::filesystem::path vault_dir;
    std::shared_ptr<AppDb> db;
};

// The application's layout under `data_dir` (data_layout.hpp): the PDF and vault folders and a
// per-operation handle on the database. Creates nothing.
AppState app_state_for(const std::filesystem::path& data_dir);

}  // namespace norvex::core
