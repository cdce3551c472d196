/*
 * Derives the routes' paths and database handle from one data directory.
 */
#include "core/service/app_state.hpp"

#include "core/config/data_layout.hpp"

namespace norvex::core {

AppState app_state_for(const std::filesystem::path& data_dir) {
    // Copies of this state share one AppDb, hence one lock.
    return AppState{data_dir / data_layout::kPdfFolder, data_dir / data_layout::kVaultFolder,
                    std::make_shared<AppDb>(data_dir / data_layout::kDatabaseFile)};
}

}  // namespace norvex::core
