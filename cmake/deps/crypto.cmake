pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# BLAKE3: a system libblake3 wins; otherwise the official C implementation that Debian ships
# inside librust-blake3-dev is compiled here from its installed location (never copied in).
pkg_check_modules(BLAKE3 QUIET IMPORTED_TARGET libblake3)
if(BLAKE3_FOUND)
  add_library(norvex_blake3 INTERFACE)
  target_link_libraries(norvex_blake3 INTERFACE PkgConfig::BLAKE3)
  # A packaged library exports no tree internals: large inputs are then hashed on one thread.
  target_compile_definitions(norvex_blake3 INTERFACE NORVEX_BLAKE3_NO_INTERNALS)
else()
  file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 NORVEX_BLAKE3_DIR)
  if(NOT NORVEX_BLAKE3_DIR OR NOT EXISTS ${NORVEX_BLAKE3_DIR}/blake3.h)
    message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
  endif()
  set(_b3 ${NORVEX_BLAKE3_DIR})
  set(_b3_srcs ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
  set(_b3_defs "")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    enable_language(ASM)
    list(APPEND _b3_srcs ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
                         ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND _b3_srcs ${_b3}/blake3_neon.c)
    list(APPEND _b3_defs BLAKE3_USE_NEON=1)
  else()
    list(APPEND _b3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  # Built before the sanitizer flags are added: the hot loops are hand-written SIMD that the
  # sanitizers cannot see into anyway, and the benchmarks need them at full speed.
  add_library(norvex_blake3 STATIC ${_b3_srcs})
  target_compile_definitions(norvex_blake3 PRIVATE ${_b3_defs})
  target_compile_options(norvex_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3>)
  target_include_directories(norvex_blake3 SYSTEM PUBLIC ${_b3})
  set_target_properties(norvex_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
