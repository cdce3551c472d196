# Outside libraries, found once for the whole tree. Modules link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(NORVEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NORVEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
find_package(nlohmann_json 3.11 REQUIRED)
