# Outside libraries, found once for the whole tree. Modules link the imported targets.
# Each area keeps its own finds in cmake/deps/<area>.cmake so they can be added independently.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(NORVEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NORVEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(nlohmann_json 3.11 REQUIRED)

file(GLOB _norvex_dep_files ${CMAKE_SOURCE_DIR}/cmake/deps/*.cmake)
list(SORT _norvex_dep_files)
foreach(f IN LISTS _norvex_dep_files)
  include(${f})
endforeach()
