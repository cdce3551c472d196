# The pass-phrase fallback of the peer-to-peer key store derives its key with Argon2id; libsodium's
# Argon2 insists on a 16-byte salt, the reference library takes any length.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
