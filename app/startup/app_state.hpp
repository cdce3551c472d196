#pragma once

#include <filesystem>

#include "core/service/app_db.hpp"

namespace norvex::app {

// The state every `api` call and scheme request works on, created once by the setup step. The
// two folders are named here but made by whoever first stores a file in them.
struct AppState {
    std::filesystem::path pdf_dir;
    std::filesystem::path vault_dir;
    core::AppDb db;

    explicit AppState(const std::filesystem::path& data_dir, std::filesystem::path db_file)
        : pdf_dir(data_dir / "pdfs"), vault_dir(data_dir / "vaults"), db(std::move(db_file)) {}
};

}  // namespace norvex::app
