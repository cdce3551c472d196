#include "p2p/node/key_files.hpp"

#include <csignal>
#include <filesystem>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/testing/child.hpp"
#include "base/testing/temp_dir.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {
namespace {

namespace fs = std::filesystem;
using base::crypto::SecretBytes;

Key32 key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(b);
    return Key32(raw);
}

std::string bytes_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

void put(const fs::path& p, std::string_view bytes) { base::write_file_atomic(p, bytes, 0600); }

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The key a rule run gives, or the failure's text.
struct Outcome {
    std::optional<Key32> key;
    std::string error;
    const KeyStoreError* store = nullptr;
    std::optional<KeyStoreError> store_copy;
};

Outcome load(const fs::path& p, const std::optional<StoreKey>& dek, std::uint8_t fresh = 0x77) {
    Outcome o;
    try {
        o.key = load_or_create_key_file(p, dek, [&] { return key_of(fresh); });
    } catch (const P2pError& e) {
        o.error = e.what();
        if (auto* k = e.find<KeyStoreError>()) o.store_copy = *k;
    }
    return o;
}

TEST(Sealing, SealsAndRefusesEveryDamagedBlob) {
    const auto key = key_of(1);
    const std::string text = "what the device keeps";
    const auto plain = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto sealed = seal_xchacha(key.span(), plain);
    ASSERT_EQ(sealed.size(), text.size() + 40);
    EXPECT_NE(seal_xchacha(key.span(), plain), sealed);  // a fresh nonce every time
    auto opened = open_xchacha(key.span(), sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(bytes_text(opened->span()), text);
    // Every bit of nonce, ciphertext and tag counts.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (int bit = 0; bit < 8; bit += 7) {
            auto bad = sealed;
            bad[i] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_FALSE(open_xchacha(key.span(), bad)) << "byte " << i;
        }
    }
    EXPECT_FALSE(open_xchacha(key_of(2).span(), sealed));
    for (std::size_t n : {0u, 23u, 24u, 39u}) {
        EXPECT_FALSE(open_xchacha(key.span(), std::span(sealed).first(n))) << n;
    }
    auto empty = seal_xchacha(key.span(), {});
    EXPECT_EQ(empty.size(), 40u);
    auto back = open_xchacha(key.span(), empty);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
}

TEST(KeyFiles, TheRuleForEachFileContent) {
    norvex::testing::TempDir dir;
    const StoreKey dek = key_of(0xd1);
    const auto device = key_of(0x42);
    const auto sealed = wrap_content_key(dek, device.span());
    ASSERT_EQ(sealed.size(), kSealedKeyFileSize);
    EXPECT_EQ(bytes_text(std::span(sealed).first(17)), kSealedKeyHeader);
    std::string header_then_junk(kSealedKeyHeader);
    header_then_junk.resize(32, 'x');

    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        bool with_dek;
        std::optional<std::uint8_t> key;  // every byte of the key given
        std::string error;                // or the failure's text ("%" stands for the path)
        std::optional<KeyStoreError::Kind> store;
        std::optional<std::size_t> size_after;  // the file's size afterwards
    };
    const std::vector<Case> cases = {
        {"new, plain", std::nullopt, false, 0x77, "", std::nullopt, 32},
        {"new, sealed", std::nullopt, true, 0x77, "", std::nullopt, 89},
        {"plain, no key-store key", std::string(32, '\x42'), false, 0x42, "", std::nullopt, 32},
        {"plain upgraded", std::string(32, '\x42'), true, 0x42, "", std::nullopt, 89},
        {"sealed", bytes_text(sealed), true, 0x42, "", std::nullopt, 89},
        {"sealed, no key-store key", bytes_text(sealed), false, std::nullopt,
         "key store is encrypted; a DEK is required", KeyStoreError::Kind::Locked, 89},
        {"32 bytes that begin with the header, with a key", header_then_junk, true, std::nullopt,
         "key store did not decrypt: wrong DEK or corrupted file", KeyStoreError::Kind::WrongDek, 32},
        {"32 bytes that begin with the header, without", header_then_junk, false, std::nullopt,
         "key store is encrypted; a DEK is required", KeyStoreError::Kind::Locked, 32},
        {"empty", std::string(), false, std::nullopt, "key file % is not 32 bytes", std::nullopt, 0},
        {"33 bytes", std::string(33, 'k'), true, std::nullopt, "key file % is not 32 bytes", std::nullopt, 33},
        {"16 bytes of the header", std::string(kSealedKeyHeader.substr(0, 16)), true, std::nullopt,
         "key file % is not 32 bytes", std::nullopt, 16},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / ("k" + std::to_string(n++)) / "device.key";
        if (c.file) {
            base::create_private_dir(path.parent_path());
            put(path, *c.file);
        }
        auto o = load(path, c.with_dek ? std::optional<StoreKey>(dek) : std::nullopt);
        if (c.key) {
            ASSERT_TRUE(o.key) << o.error;
            EXPECT_TRUE(*o.key == key_of(*c.key));
            // Loading again gives the same key, in whatever form the file now has.
            auto again = load(path, c.with_dek ? std::optional<StoreKey>(dek) : std::nullopt, 0x99);
            ASSERT_TRUE(again.key) << again.error;
            EXPECT_TRUE(*again.key == key_of(*c.key));
        } else {
            std::string want = c.error;
            if (auto at = want.find('%'); at != std::string::npos) want.replace(at, 1, path.string());
            EXPECT_EQ(o.error, want);
            EXPECT_EQ(o.store_copy ? std::optional(o.store_copy->kind) : std::nullopt, c.store);
        }
        if (c.size_after) {
            EXPECT_EQ(fs::file_size(path), *c.size_after);
        }
        if (fs::exists(path)) {
            EXPECT_EQ(mode_of(path) & 077, 0u);
        }
        EXPECT_EQ(mode_of(path.parent_path()), 0700u);
        // Nothing is left beside the key file.
        EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    }
}

TEST(KeyFiles, OnlyAMissingFileMakesANewKey) {
    norvex::testing::TempDir dir;
    // A directory where the key file should be cannot be read: that is an error, and no key
    // is made in its place.
    const auto path = dir / "device.key";
    fs::create_directory(path);
    auto o = load(path, std::nullopt);
    EXPECT_FALSE(o.key);
    EXPECT_NE(o.error.find("device.key"), std::string::npos) << o.error;
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(KeyFiles, AnInterruptedWriteNeverLeavesAShortKeyFile) {
    norvex::testing::TempDir dir;
    const auto path = dir / "keys" / "device.key";
    // A write cut off after 10 bytes (the file size limit stands in for a crash or a full
    // disk mid-write): the key file must not exist afterwards, or it would hold a broken key
    // that every later start refuses.
    EXPECT_FALSE(norvex::testing::ran_in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {10, 10};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        (void)load_or_create_key_file(path, std::nullopt, [] { return key_of(5); });
    }));
    EXPECT_FALSE(fs::exists(path));
    // The next start makes the key, and the leftovers of the interrupted one are gone.
    auto o = load(path, std::nullopt, 6);
    ASSERT_TRUE(o.key) << o.error;
    EXPECT_TRUE(*o.key == key_of(6));
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(KeyFiles, LeftoversOfACrashAreClearedAndNeverTakenForTheKey) {
    norvex::testing::TempDir dir;
    const auto path = dir / "device.key";
    // Crash windows of the exclusive write: a temporary copy written but not linked, and one
    // linked but not yet removed.
    base::write_file_atomic(dir / ".device.key.tmp-AAAAAA", std::string(7, 'p'), 0600);
    auto first = load(path, std::nullopt, 1);
    ASSERT_TRUE(first.key) << first.error;
    ASSERT_EQ(::link(path.c_str(), (dir / ".device.key.tmp-BBBBBB").c_str()), 0);
    // The upgrade to the sealed form, interrupted before its rename: the plain file stands.
    base::write_file_atomic(dir / ".device.key.tmp-CCCCCC", std::string(89, 's'), 0600);
    const StoreKey dek = key_of(3);
    auto second = load(path, dek, 2);
    ASSERT_TRUE(second.key) << second.error;
    EXPECT_TRUE(*second.key == key_of(1));
    EXPECT_EQ(fs::file_size(path), kSealedKeyFileSize);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(KeyFiles, PrivateFilesAreNewOr0600AndNeverReplaceOne) {
    norvex::testing::TempDir dir;
    const auto path = dir / "secret";
    const std::uint8_t first[] = {1, 2, 3};
    write_private_file(path, first);
    EXPECT_EQ(mode_of(path), 0600u);
    const std::uint8_t second[] = {9};
    EXPECT_THROW(write_private_file(path, second), std::system_error);
    EXPECT_EQ(base::read_file(path), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(KeyFiles, SigningKeysAreFresh) {
    auto a = generate_signing_key();
    auto b = generate_signing_key();
    EXPECT_NE(a.public_key(), b.public_key());
}

}  // namespace
}  // namespace norvex::p2p
