# norvex_embed_text(<out_var> <name> NAMESPACE <ns> FILES <file>...)
#
# Compiles text files into the program: generates <build>/generated/<module dir>/<name>.hpp
# declaring one `extern const std::string_view <stem>_<ext>` per file in namespace <ns>, and the
# matching .cpp. Add the files in <out_var> to the module's EXTRA_SOURCES; include the header as
# "<module dir>/<name>.hpp".
set(NORVEX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)

function(norvex_embed_text out name)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_BINARY_DIR}/generated/${rel})
  set(abs "")
  foreach(f IN LISTS E_FILES)
    get_filename_component(a ${f} ABSOLUTE)
    list(APPEND abs ${a})
  endforeach()
  string(REPLACE ";" "|" joined "${abs}")
  add_custom_command(
    OUTPUT ${gen}/${name}.hpp ${gen}/${name}.cpp
    COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${gen} -DNAME=${name} -DNS=${E_NAMESPACE}
            -DINCLUDE=${rel}/${name}.hpp -DFILES=${joined} -P ${NORVEX_EMBED_SCRIPT}
    DEPENDS ${abs} ${NORVEX_EMBED_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(${out} ${gen}/${name}.hpp ${gen}/${name}.cpp PARENT_SCOPE)
endfunction()
