# The generated 100,000-paper library and the raw forms of its common reads, shared by every
# store benchmark.
add_library(norvex_library_fixture STATIC ${CMAKE_CURRENT_SOURCE_DIR}/library_fixture.cpp)
target_include_directories(norvex_library_fixture PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(norvex_library_fixture PUBLIC core_queries norvex_bench_support library_gen)
norvex_warnings(norvex_library_fixture)

# The raw statement and the A/B timer of the store benchmarks.
add_library(norvex_bench_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/bench_support.cpp)
target_include_directories(norvex_bench_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(norvex_bench_support PUBLIC base_sql benchmark::benchmark)
norvex_warnings(norvex_bench_support)

norvex_bench(store_bench norvex_bench_support norvex_library_fixture core_service core_queries)
