/*
 * Loads a 32-byte key from a file, or makes and stores one when the file does not exist, sealing
 * it if a store key is given. On disk a key is either its 32 raw bytes or a header followed by a
 * sealed body, and the loader tells them apart by the header first and the length second. A raw
 * key found while a store key is at hand is rewritten in sealed form. File errors leave as
 * P2pErrors that carry the error code, and buffers that held key bytes are wiped after use.
 */
#include "p2p/node/key_files.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "base/crypto/aead.hpp"
#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

namespace {

using base::as_text;

// Wipes a buffer that held key material when it goes away, whatever the way out.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { crypto::secure_wipe(s.data(), s.size()); }
};

[[noreturn]] void throw_io(const std::system_error& e) { throw P2pError(e.what(), e.code()); }

}  // namespace

// The result is the nonce followed by the sealed body. The nonce is drawn anew for each call, so
// sealing the same key twice gives different bytes; open_xchacha relies on this layout.
std::vector<std::uint8_t> seal_xchacha(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext) {
    auto nonce = crypto::random_array<crypto::kXChaChaNonceBytes>();
    crypto::SecretBytes<32> k(key);
    std::vector<std::uint8_t> body;
    // Leaves room for the tag, so that growing by it does not reallocate and leave a stray copy of
    // the plaintext in freed memory.
    body.reserve(plaintext.size() + crypto::kXChaChaTagBytes);
    body.assign(plaintext.begin(), plaintext.end());
    // Only a plaintext beyond the cipher's counter limit fails, which nothing here can hold.
    if (!crypto::xchacha20poly1305_seal(k.span(), nonce, {}, body)) throw P2pError("plaintext too long to seal");
    // Sized once and copied into: g++ 12 takes inserting the fixed-size nonce into an empty
    // vector, inlined, for an overflow and warns in every optimised build.
    std::vector<std::uint8_t> out(nonce.size() + body.size());
    std::copy(nonce.begin(), nonce.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(nonce.size()));
    crypto::secure_wipe(body.data(), body.size());
    return out;
}

std::optional<crypto::SecretBuffer> open_xchacha(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t> sealed) {
    // Without a full nonce the copies below would run past the input. The caller gets none for
    // this just as for a failed decryption and cannot tell the two apart.
    if (sealed.size() < crypto::kXChaChaNonceBytes) return std::nullopt;
    crypto::SecretBytes<32> k(key);
    std::array<std::uint8_t, crypto::kXChaChaNonceBytes> nonce{};
    std::copy_n(sealed.begin(), nonce.size(), nonce.begin());
    std::vector<std::uint8_t> body(sealed.begin() + static_cast<std::ptrdiff_t>(nonce.size()), sealed.end());
    const bool ok = crypto::xchacha20poly1305_open(k.span(), nonce, {}, body);
    if (!ok) {
        // The buffer is wiped on failure as well, so nothing of the attempt stays behind in freed
        // memory.
        crypto::secure_wipe(body.data(), body.size());
        return std::nullopt;
    }
    crypto::SecretBuffer out{std::span<const std::uint8_t>(body)};
    crypto::secure_wipe(body.data(), body.size());
    return out;
}

// The header is outside the sealed part and is not authenticated with it. A 32-byte key becomes 24
// bytes of nonce, 32 of ciphertext and 16 of tag, so 72 bytes follow the header.
std::vector<std::uint8_t> wrap_content_key(const StoreKey& store_key, std::span<const std::uint8_t, 32> key) {
    std::vector<std::uint8_t> out(kSealedKeyHeader.begin(), kSealedKeyHeader.end());
    auto sealed = seal_xchacha(store_key.span(), key);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

void write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    base::write_file_exclusive(path, as_text(bytes), 0600);
}

crypto::Ed25519SigningKey generate_signing_key() {
    auto seed = crypto::random_array<32>();
    auto key = crypto::Ed25519SigningKey::from_seed(seed);
    // The seed alone is enough to rebuild the signing key, so it must not linger on the stack.
    crypto::secure_wipe(seed.data(), seed.size());
    return key;
}

Key32 load_or_create_key_file(const fs::path& path, const std::optional<StoreKey>& store_key,
                              const KeyGenerator& generate) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // errno is saved at once because later calls may change it. Only ENOENT leads to a new
        // key; with another error, such as denied access, a key may well exist and must not be
        // replaced by a fresh one.
        const int err = errno;
        if (err != ENOENT) {
            throw P2pError("reading key file " + path.string() + ": " + std::generic_category().message(err),
                           std::error_code(err, std::generic_category()));
        }
        // The new key is returned only once it has been written. If writing fails the call throws,
        // so no caller goes on with a key that the next start could not load.
        Key32 key = generate();
        try {
            base::create_private_dir(path.parent_path());
            // An interrupted earlier attempt may have left a temporary copy of a key that was
            // never used; it goes before a new one is made.
            base::remove_temp_siblings(path);
            if (store_key) {
                write_private_file(path, wrap_content_key(*store_key, key.span()));
            } else {
                write_private_file(path, key.span());
            }
        } catch (const std::system_error& e) {
            throw_io(e);
        }
        return key;
    }

    std::string bytes;
    // Declared after the string, so it is destroyed before it and wipes memory that is still
    // owned. It is in place before the read, which covers each return and throw below.
    WipeOnExit wipe{bytes};
    try {
        bytes = base::read_file(path);
    } catch (const std::system_error& e) {
        throw_io(e);
    }
    const auto raw = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());

    // The length test has to come first, since first() is undefined beyond the end of the span. It
    // lets through files at least as long as the header.
    if (bytes.size() > kSealedKeyHeader.size() - 1 && as_text(raw.first(kSealedKeyHeader.size())) == kSealedKeyHeader) {
        if (!store_key) throw P2pError::of(KeyStoreError{KeyStoreError::Kind::Locked});
        auto plain = open_xchacha(store_key->span(), raw.subspan(kSealedKeyHeader.size()));
        // WrongDek also stands for a damaged or cut-off body, because open_xchacha reports these
        // alike.
        if (!plain) throw P2pError::of(KeyStoreError{KeyStoreError::Kind::WrongDek});
        if (plain->size() != 32) throw P2pError("decrypted key file " + path.string() + " is not 32 bytes");
        return Key32(std::span<const std::uint8_t, 32>(plain->data(), 32));
    }
    if (bytes.size() == 32) {
        Key32 key(std::span<const std::uint8_t, 32>(raw.data(), 32));
        // The plain file is replaced by a sealed one on this load, and later loads then need the
        // store key. If the rewrite fails the call throws, even though the key itself was read.
        if (store_key) {
            auto sealed = wrap_content_key(*store_key, key.span());
            try {
                // A crash leaves the plain file or the sealed one, never a mix.
                base::remove_temp_siblings(path);
                base::write_file_atomic(path, as_text(sealed), 0600);
            } catch (const std::system_error& e) {
                throw_io(e);
            }
        }
        return key;
    }
    // A file of another length, an empty one included, is an error and is left as it is; a new key
    // is made only where no file exists.
    throw P2pError("key file " + path.string() + " is not 32 bytes");
}

}  // namespace norvex::p2p
