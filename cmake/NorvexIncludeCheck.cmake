# norvex_include_check()
#
# Writes the build's module graph to <build>/include_check/targets.tsv (one line per target:
# name, type, source folder, sources, link libraries, interface link libraries, each list
# joined by ";") and registers the CTest test `include_check`, which reads it with
# tools/lint/check_includes.py: every `#include "<folder>/…"` of a target's sources must name a
# module the target's dependencies make visible, and the store's libraries must not link the
# network or feed libraries. Call it once, after every layer has been added.

function(_norvex_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _norvex_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_norvex_prop target prop out)
  get_target_property(v ${target} ${prop})
  if(NOT v)
    set(v "")
  endif()
  string(REPLACE "\t" " " v "${v}")
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

function(norvex_include_check)
  if(NOT NORVEX_BUILD_TESTS)
    return()
  endif()
  _norvex_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(lines "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    _norvex_prop(${t} SOURCE_DIR dir)
    _norvex_prop(${t} SOURCES sources)
    _norvex_prop(${t} LINK_LIBRARIES links)
    _norvex_prop(${t} INTERFACE_LINK_LIBRARIES interface)
    string(APPEND lines "${t}\t${type}\t${dir}\t${sources}\t${links}\t${interface}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/include_check/targets.tsv "${lines}")

  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME include_check
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lint/check_includes.py
                   --source-dir ${CMAKE_SOURCE_DIR}
                   --targets ${CMAKE_BINARY_DIR}/include_check/targets.tsv
                   # The store reads and writes the library; fetching and feed parsing live in
                   # core/sources above it.
                   --no-link core_storage core_queries core_formats server_wire server_router
                   --forbidden PkgConfig::CURL CURL::libcurl pugixml::pugixml pugixml
                   --ldd $<TARGET_FILE:core_storage_test> $<TARGET_FILE:core_queries_test>
                   --ldd-forbidden libcurl libpugixml)
  set_tests_properties(include_check PROPERTIES LABELS "lint;tools")
  norvex_test_timeout(include_check 30)
endfunction()
