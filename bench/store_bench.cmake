# The generated 100,000-paper library, shared by every store benchmark.
add_library(norvex_library_fixture STATIC ${CMAKE_CURRENT_SOURCE_DIR}/library_fixture.cpp)
target_include_directories(norvex_library_fixture PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(norvex_library_fixture PUBLIC core_queries)
norvex_warnings(norvex_library_fixture)

norvex_bench(store_bench norvex_library_fixture core_service core_queries)
