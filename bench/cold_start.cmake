# Not a Google Benchmark program: a script that times the real application's start under a
# virtual display; run-all runs it with the optimised executable of this build and the bare
# web view baseline. The baseline lives outside bench/ so run-all never starts it on its own.
add_executable(bare_webview ${CMAKE_CURRENT_SOURCE_DIR}/bare_webview.cpp)
target_link_libraries(bare_webview PRIVATE PkgConfig::WEBKIT PkgConfig::GTK3)
set_target_properties(bare_webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
norvex_warnings(bare_webview)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench/cold_start CONTENT
"#!/usr/bin/env bash\nexec ${CMAKE_CURRENT_SOURCE_DIR}/cold_start.sh ${CMAKE_BINARY_DIR}/app/norvex-app \"\${1:-7}\" ${CMAKE_BINARY_DIR}/bench-tools/bare_webview\n" @ONLY)
file(CHMOD ${CMAKE_BINARY_DIR}/bench/cold_start PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
