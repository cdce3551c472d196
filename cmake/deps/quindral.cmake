# The editor plug-in serves its two archives' members straight from the zip files.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
