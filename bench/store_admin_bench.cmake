# Graph, ORCID candidates and whole-library import on store_bench's generated library.
norvex_bench(store_admin_bench norvex_bench_support norvex_library_fixture core_service core_queries)
