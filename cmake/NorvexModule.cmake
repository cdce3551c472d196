# norvex_module(NAME <target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#               [EXTRA_SOURCES ...] [NO_CONVERSION_WARNINGS])
#
# One module per folder: every .cpp below the folder (but not below a subfolder that is a
# module of its own) goes into a static library, every *_test.cpp into one test executable
# registered with CTest and labelled by its layer and its own name. *_fuzz.cpp files become
# libFuzzer targets when NORVEX_BUILD_FUZZ is on; *_bench.cpp files are left to bench/.

set(NORVEX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion)

# norvex_test_timeout(<test> <seconds alone> [OUT <var>])
#
# A test's time limit only has to stop a hang. The suite runs beside other builds, and on a
# 2-core machine whose cores are busy with other work a test takes many times what it takes on
# a quiet one (the front end's lint: 33 s at a load of 12, past 120 s at a load of 20). So each
# limit is the test's time alone times this factor, and never below ten minutes. OUT names a
# variable that receives the limit, for tests that keep a watchdog of their own below it.
set(NORVEX_TEST_SLOWDOWN 10)
function(norvex_test_timeout test alone)
  cmake_parse_arguments(T "" "OUT" "" ${ARGN})
  math(EXPR limit "${alone} * ${NORVEX_TEST_SLOWDOWN}")
  if(limit LESS 600)
    set(limit 600)
  endif()
  set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
  if(T_OUT)
    set(${T_OUT} ${limit} PARENT_SCOPE)
  endif()
endfunction()

# Sources compiled on their own in a batched build: their file-local helpers share names with
# those of another source of the same target.
set(NORVEX_UNITY_ALONE
  app/commands/mcp_clients.cpp
  app/commands/package_update.cpp
  p2p/engine/refresh_test.cpp
  p2p/engine/session_test.cpp
  share/model/files_test.cpp
  share/model/roster_test.cpp
  share/model/write_test.cpp
  sorvane/stratree_test.cpp
  tools/p2p-harness/node_mode.cpp
)

# Marks the target's sources that NORVEX_UNITY_ALONE names; every target of ours passes through
# norvex_warnings, which calls this from the folder that defines the target.
function(_norvex_unity_alone target)
  get_target_property(sources ${target} SOURCES)
  foreach(f IN LISTS sources)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel IN_LIST NORVEX_UNITY_ALONE)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(_norvex_collect out dir pattern)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/${pattern})
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  foreach(n IN LISTS nested)
    get_filename_component(ndir ${n} DIRECTORY)
    list(FILTER found EXCLUDE REGEX "^${ndir}/")
  endforeach()
  list(FILTER found EXCLUDE REGEX "/node_modules/")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(norvex_warnings target)
  cmake_parse_arguments(W "NO_CONVERSION_WARNINGS" "" "" ${ARGN})
  set(flags ${NORVEX_WARNINGS})
  if(W_NO_CONVERSION_WARNINGS)
    list(REMOVE_ITEM flags -Wconversion)
  endif()
  if(NORVEX_WERROR)
    list(APPEND flags -Werror)
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${flags}>)
  _norvex_unity_alone(${target})
endfunction()

function(norvex_module)
  cmake_parse_arguments(M "NO_CONVERSION_WARNINGS" "NAME"
                        "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  _norvex_collect(all_cpp ${dir} "*.cpp")
  set(srcs ${all_cpp})
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench|_main)\\.cpp$")
  set(tests ${all_cpp})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(fuzzers ${all_cpp})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")

  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "/.*" "" layer "${rel}")
  set(conv "")
  if(M_NO_CONVERSION_WARNINGS)
    set(conv NO_CONVERSION_WARNINGS)
  endif()

  if(srcs OR M_EXTRA_SOURCES)
    add_library(${M_NAME} STATIC ${srcs} ${M_EXTRA_SOURCES})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    norvex_warnings(${M_NAME} ${conv})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  add_library(norvex::${M_NAME} ALIAS ${M_NAME})

  if(tests AND NORVEX_BUILD_TESTS)
    add_executable(${M_NAME}_test ${tests})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS} norvex_testing
                          GTest::gmock GTest::gtest_main)
    norvex_warnings(${M_NAME}_test ${conv})
    if(NORVEX_SANITIZE)
      # Test sources are glue around the libraries: optimising them under the sanitizers
      # doubles their compile time and buys nothing at run time.
      target_compile_options(${M_NAME}_test PRIVATE -O0)
    endif()
    add_test(NAME ${M_NAME} COMMAND ${M_NAME}_test --gtest_color=no)
    set_tests_properties(${M_NAME} PROPERTIES LABELS "${layer};${M_NAME}"
      ENVIRONMENT "NORVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR};NORVEX_BUILD_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    # The largest module suites take up to about three minutes alone under the sanitizers.
    norvex_test_timeout(${M_NAME} 180)
  endif()

  if(fuzzers AND NORVEX_BUILD_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fname} PRIVATE ${M_NAME})
    endforeach()
  endif()
endfunction()

# Adds every immediate subfolder that is a module of its own.
function(norvex_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${c} AND EXISTS ${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()
