# Credentials (API keys, the relay token) live in the desktop's Secret Service.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
