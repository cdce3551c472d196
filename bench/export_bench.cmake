# The text exports of 100,000 papers beside a plain JSON dump of the same rows, and the BibTeX
# import of 20,000 entries beside python3-bibtexparser reading the same file.
norvex_bench(export_bench core_export core_queries core_storage)
