# Not a Google Benchmark program: a node script timing the graph's layout forces beside d3's;
# run-all runs it through the wrapper written here.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench/frontend_graph CONTENT
"#!/usr/bin/env bash\nmkdir -p ${CMAKE_BINARY_DIR}/bench-work\nexec node ${CMAKE_CURRENT_SOURCE_DIR}/frontend_graph.mjs ${CMAKE_BINARY_DIR}/bench-work \"\$@\"\n" @ONLY)
file(CHMOD ${CMAKE_BINARY_DIR}/bench/frontend_graph PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
