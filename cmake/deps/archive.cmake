# Reading the TeX source archives of arXiv papers (tar, gzip).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
