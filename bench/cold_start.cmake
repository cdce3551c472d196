# Not a Google Benchmark program: a script that times the real application's start under a
# virtual display; run-all runs it with the optimised executable of this build.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench/cold_start CONTENT
"#!/usr/bin/env bash\nexec ${CMAKE_CURRENT_SOURCE_DIR}/cold_start.sh ${CMAKE_BINARY_DIR}/app/norvex \"\$@\"\n")
file(CHMOD ${CMAKE_BINARY_DIR}/bench/cold_start PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
