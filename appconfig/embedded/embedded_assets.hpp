#pragma once

#include "appconfig/assets.hpp"

namespace norvex::appconfig {

// The front end built into this executable.
const AssetTable& embedded_asset_table();

}  // namespace norvex::appconfig
