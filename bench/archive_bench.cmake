# The project archive of 1,000 papers with 2 MB PDFs each, written and read back, beside `zip -r`
# packing the same PDF folder.
norvex_bench(archive_bench norvex_bench_support core_export core_queries core_storage)
