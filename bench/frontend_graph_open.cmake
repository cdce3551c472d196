# Not a Google Benchmark program: a node script that opens the graph page of a generated
# 10,000-paper library in Chromium beside a bare cytoscape + d3-force page; run-all runs it
# through the wrapper written here.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench/frontend_graph_open CONTENT
"#!/usr/bin/env bash\nmkdir -p ${CMAKE_BINARY_DIR}/bench-work\nexec node ${CMAKE_CURRENT_SOURCE_DIR}/frontend_graph_open.mjs ${CMAKE_BINARY_DIR}/tools/norvex-dev ${CMAKE_BINARY_DIR}/bench-work \"\$@\"\n" @ONLY)
file(CHMOD ${CMAKE_BINARY_DIR}/bench/frontend_graph_open PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
