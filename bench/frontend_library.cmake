# Not a Google Benchmark program: a node script that drives Chromium against norvex-dev serve
# on generated libraries; run-all runs it through the wrapper written here.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench/frontend_library CONTENT
"#!/usr/bin/env bash\nmkdir -p ${CMAKE_BINARY_DIR}/bench-work\nexec node ${CMAKE_CURRENT_SOURCE_DIR}/frontend_library.mjs ${CMAKE_BINARY_DIR}/tools/norvex-dev ${CMAKE_BINARY_DIR}/bench-work \"\$@\"\n" @ONLY)
file(CHMOD ${CMAKE_BINARY_DIR}/bench/frontend_library PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
