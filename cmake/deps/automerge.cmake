# Raw DEFLATE of saved-document columns.
pkg_check_modules(AUTOMERGE_ZLIB REQUIRED IMPORTED_TARGET zlib)
