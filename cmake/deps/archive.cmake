# The project archive is a zip file written and read through libzip.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
