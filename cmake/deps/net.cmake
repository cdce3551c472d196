# Peer-to-peer endpoint: QUIC from ngtcp2 with its GnuTLS crypto helper, TLS 1.3 from GnuTLS,
# and standalone Asio (header-only) for sockets, timers and coroutines.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

find_path(NORVEX_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET norvex_asio)
  add_library(norvex_asio INTERFACE)
  # Asio decides between aligned_alloc and operator new from macros that depend on what a
  # translation unit included first; mixing the two across units frees memory with the wrong
  # function. Pin one choice for every user.
  target_compile_definitions(norvex_asio INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
  target_link_libraries(norvex_asio INTERFACE Threads::Threads)
  # g++ 12 mistakes the operator new/delete pair of Asio's coroutine frames for a mismatch once
  # a coroutine is inlined into a lambda; the warning is a false positive there.
  # Asio looks for coroutines in <experimental/coroutine> under clang, which libstdc++ does not
  # have; clang's C++20 coroutines with libstdc++'s <coroutine> work (the fuzz build uses them).
  # clang 14's -fsanitize=function cannot lay out coroutine frames ("cannot represent a difference
  # across sections"), so that one check is left out there.
  target_compile_definitions(norvex_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
  if(NORVEX_SANITIZE)
    target_compile_options(norvex_asio INTERFACE
      $<$<AND:$<CXX_COMPILER_ID:Clang>,$<COMPILE_LANGUAGE:CXX>>:-fno-sanitize=function>)
  endif()
  target_compile_options(norvex_asio INTERFACE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<COMPILE_LANGUAGE:CXX>>:-Wno-mismatched-new-delete>)
endif()

# The relay's TLS over TCP: OpenSSL through Asio's ssl streams.
find_package(OpenSSL 3 REQUIRED)
