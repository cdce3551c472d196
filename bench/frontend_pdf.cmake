# Not a Google Benchmark program: a node script that drives Chromium against norvex-dev serve
# on a generated 200-page PDF; run-all runs it through the wrapper written here.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench/frontend_pdf CONTENT
"#!/usr/bin/env bash\nmkdir -p ${CMAKE_BINARY_DIR}/bench-work\nexec node ${CMAKE_CURRENT_SOURCE_DIR}/frontend_pdf.mjs ${CMAKE_BINARY_DIR}/tools/norvex-dev ${CMAKE_BINARY_DIR}/core/pdf/testing/norvex-pdf-fixture ${CMAKE_BINARY_DIR}/bench-work \"\$@\"\n" @ONLY)
file(CHMOD ${CMAKE_BINARY_DIR}/bench/frontend_pdf PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
