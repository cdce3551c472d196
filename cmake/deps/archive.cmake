# Reading the TeX source archives of arXiv papers (tar, gzip).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The project archive is a zip file written and read through libzip.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
