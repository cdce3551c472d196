norvex_bench(automerge_bench norvex_automerge nlohmann_json::nlohmann_json)
target_compile_definitions(automerge_bench PRIVATE
  NORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
