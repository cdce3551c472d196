/*
 * Checks how the store key is obtained, first against an in-memory keyring and then, when an
 * environment flag is "1", against a real or unreachable session bus. A typical test sets the pass
 * phrase through a scoped guard, sets the fake keyring's fields, asks for a key, and compares the
 * key, the logged lines and the call counters. Temporary folders keep the salt and marker files of
 * one test from reaching another. The tests on the real bus have no such separation: they share
 * one keyring item, so each writes the item it needs or relies on what is there.
 */
#include "core/config/p2p_store_key.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/codec/hex.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/log_capture.hpp"

namespace norvex::core {
namespace {

// Keys are compared as text, and the tests rely on lower-case output: an item stored in upper case
// must come back equal to kLower.
std::string hex_of(const P2pStoreKey& key) { return base::codec::encode_hex(key.span()); }

using norvex::testing::LogCapture;

// Sets or unsets the pass phrase for its own lifetime and then puts the earlier state back, so it
// has to be declared before the calls that derive a key. The environment belongs to the whole
// process, so two of these must not overlap on different threads.
class PhraseEnv {
public:
    // A null value unsets the variable, while "" leaves it set but empty; FallbackTable needs both
    // states.
    explicit PhraseEnv(const char* value) {
        // Copied before the change below, since the pointer from getenv may not survive a setenv
        // of the same name.
        if (const char* old = std::getenv(kP2pPassphraseEnv)) saved_ = old;
        if (value != nullptr) {
            ::setenv(kP2pPassphraseEnv, value, 1);
        } else {
            ::unsetenv(kP2pPassphraseEnv);
        }
    }
    // A variable that was unset before is unset again, not left as an empty string.
    ~PhraseEnv() {
        if (saved_) {
            ::setenv(kP2pPassphraseEnv, saved_->c_str(), 1);
        } else {
            ::unsetenv(kP2pPassphraseEnv);
        }
    }

private:
    // None when the variable was not set at construction.
    std::optional<std::string> saved_;
};

// A keyring whose item and failures the test sets.
class FakeKeyring final : public P2pKeyring {
public:
    // None makes an unlocked, working keyring answer Missing, which is what a first run sees.
    std::optional<std::string> item;
    // Wins over both the lock and the item.
    std::optional<std::string> read_failure;
    // When set, store() returns it and changes neither the item nor the counter.
    std::optional<std::string> store_failure;
    // Locked until unlocked through a prompt (read_unlocking), when `unlock_succeeds`.
    bool locked = false;
    bool unlock_succeeds = false;
    // Counts accepted stores only; a refused one leaves it at 0.
    int stores = 0;
    // Counts direct read() calls only; those made through read_unlocking() are taken out again.
    int reads = 0;
    int unlocking_reads = 0;

    // The order matters: a locked keyring answers Failed even when it holds no item, so a caller
    // cannot mistake it for an empty one and make a new key.
    Read read() override {
        ++reads;
        if (read_failure) return {Read::Failed, *read_failure};
        if (locked) return {Read::Failed, "the keyring that holds p2p-dek is locked"};
        if (!item) return {Read::Missing, {}};
        return {Read::Text, *item};
    }
    // Stands for a prompt that the user confirms or cancels. When it is cancelled the lock stays,
    // and read() reports it as usual.
    Read read_unlocking() override {
        ++unlocking_reads;
        if (locked && unlock_succeeds) locked = false;
        // Cancels the increment inside read(): from 0 the counter goes to -1 and back to 0, while
        // unlocking_reads becomes 1.
        --reads;
        return read();
    }
    std::optional<std::string> store(std::string_view secret) override {
        if (store_failure) return store_failure;
        ++stores;
        item = std::string(secret);
        return std::nullopt;
    }
};

// 64 digits that include the letters a to f, so the upper-case form is really a different text.
const std::string kLower = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST(P2pStoreKeyParse, AcceptsOnlySixtyFourHexDigits) {
    std::string upper = kLower;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The rows ending in "g0", " 0" and "+1" have 62 + 2 = 64 characters, so only the check of the
    // digits can refuse them; the rows with 63 and 65 digits test the length alone.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {kLower, true},
        {upper, true},
        {kLower.substr(0, 63), false},
        {kLower + "0", false},
        {kLower.substr(0, 62) + "g0", false},
        {kLower.substr(0, 62) + " 0", false},
        {kLower.substr(0, 62) + "+1", false},   // a sign would pass a lenient number reader
        {kLower.substr(0, 61) + "\xc3\xa9", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto key = parse_store_key(c.text);
        EXPECT_EQ(key.has_value(), c.ok) << c.text;
        // Both accepted rows must give the same bytes, whatever the case of the digits.
        if (key) {
            EXPECT_EQ(hex_of(*key), kLower);
        }
    }
}

// An empty keyring with no failure set is the first run: the read answers Missing, and the new key
// is stored before it is returned.
TEST(P2pStoreKeyLoad, FirstRunCreatesLowerCaseItemAndLaterRunsReadIt) {
    norvex::testing::TempDir dir;
    FakeKeyring ring;
    auto first = load_p2p_store_key(&ring, "", dir.path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(ring.item);
    EXPECT_EQ(*ring.item, hex_of(*first));
    // Checked apart from the comparison above, which would also hold if both sides were in upper
    // case.
    EXPECT_EQ(ring.item->find_first_not_of("0123456789abcdef"), std::string::npos);
    auto second = load_p2p_store_key(&ring, "", dir.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(hex_of(*second), hex_of(*first));
    // Still one store after two loads, so the second load read the item and did not write it
    // again.
    EXPECT_EQ(ring.stores, 1);
}

// The pass phrase is set on purpose: if a malformed item were treated like an unreachable keyring,
// the fallback would give a key here and the test would fail.
TEST(P2pStoreKeyLoad, MalformedItemGivesNoKeyEvenWithAPhraseAndStaysAsItWas) {
    norvex::testing::TempDir dir;
    PhraseEnv phrase("correct horse");
    FakeKeyring ring;
    ring.item = kLower.substr(0, 63);
    LogCapture log;
    EXPECT_FALSE(load_p2p_store_key(&ring, "", dir.path()));
    EXPECT_EQ(*ring.item, kLower.substr(0, 63));
    // Overwriting the item would destroy what may be a damaged but recoverable key.
    EXPECT_EQ(ring.stores, 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "warning: keychain p2p-dek entry is malformed, p2p key store stays plaintext");
}

// Covers the two ways into the fallback. Either the read fails outright, or it answers Missing and
// the keyring then refuses the new item; the outcome must depend only on the pass phrase.
TEST(P2pStoreKeyLoad, FallbackTable) {
    struct Case {
        const char* name;
        const char* phrase;  // nullptr: unset
        bool read_fails;
        bool store_fails;
        bool key;
        std::size_t warnings;
    } cases[] = {
        {"store unreachable, phrase set", "correct horse", true, false, true, 0},
        {"store unreachable, phrase unset", nullptr, true, false, false, 1},
        // A key derived from an empty phrase and public constants would seal nothing.
        {"store unreachable, empty phrase", "", true, false, false, 1},
        {"store refuses the new item, phrase set", "correct horse", false, true, true, 0},
        {"store refuses the new item, phrase unset", nullptr, false, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvex::testing::TempDir dir;
        PhraseEnv phrase(c.phrase);
        FakeKeyring ring;
        if (c.read_fails) ring.read_failure = "bus gone";
        if (c.store_fails) ring.store_failure = "collection locked";
        LogCapture log;
        auto key = load_p2p_store_key(&ring, "", dir.path());
        EXPECT_EQ(key.has_value(), c.key);
        ASSERT_EQ(log.lines().size(), c.warnings);
        if (c.warnings == 1) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(log.lines()[0].rfind("warning: OS keychain unavailable, p2p key store stays plaintext: ", 0), 0u)
                << log.lines()[0];
            // The reason passed in is empty, so the text after the prefix has to come from the
            // keyring call that failed.
            EXPECT_NE(log.lines()[0].find(c.read_fails ? "bus gone" : "collection locked"), std::string::npos);
        }
    }
}

// The first call creates the salt file and the second must reuse it. The other folder gets a salt
// of its own, so the same phrase gives another key there.
TEST(P2pStoreKeyLoad, PhraseKeyIsStablePerInstallationAndDiffersBetweenThem) {
    norvex::testing::TempDir one;
    norvex::testing::TempDir two;
    PhraseEnv phrase("correct horse");
    auto a1 = p2p_key_from_passphrase("no bus", one.path());
    auto a2 = p2p_key_from_passphrase("no bus", one.path());
    auto b = p2p_key_from_passphrase("no bus", two.path());
    ASSERT_TRUE(a1 && a2 && b);
    EXPECT_EQ(hex_of(*a1), hex_of(*a2));
    EXPECT_NE(hex_of(*a1), hex_of(*b));
    struct stat st {};
    ASSERT_EQ(::stat((one.path() / kP2pSaltFileName).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::file_size(one.path() / kP2pSaltFileName), 16u);
}

// Replacing a salt of the wrong length would silently give a different key, which could not open a
// store sealed earlier. The call must therefore fail and leave the file as it is.
TEST(P2pStoreKeyLoad, DamagedSaltIsADerivationFailureNotANewKey) {
    norvex::testing::TempDir dir;
    PhraseEnv phrase("correct horse");
    // 5 bytes where 16 are expected.
    base::write_file_atomic(dir.path() / kP2pSaltFileName, "short", 0600);
    LogCapture log;
    EXPECT_FALSE(p2p_key_from_passphrase("no bus", dir.path()));
    // Two warnings are expected in this order: why the derivation failed, then why the keyring was
    // not used, with the reason passed in above.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].rfind("warning: NORVEX_P2P_PASSPHRASE derivation failed, p2p key store stays plaintext: ", 0),
              0u);
    EXPECT_EQ(log.lines()[1], "warning: OS keychain unavailable, p2p key store stays plaintext: no bus");
    EXPECT_EQ(base::read_file(dir.path() / kP2pSaltFileName), "short");
}

// Once a store is sealed, only the source that sealed it is asked: the other could only give a
// key that does not open it, or (a new keyring item) replace nothing but confuse every later run.
TEST(P2pStoreKeyLoad, TheSourceThatSealedTheStoreIsTheOnlyOneAsked) {
    struct Case {
        const char* name;
        std::optional<P2pKeySource> sealed_with;
        bool item;        // the keyring holds kLower
        bool locked;
        bool may_prompt;
        bool unlock_succeeds;
        const char* phrase;
        P2pKeySource got;  // None: no key
        // A part of the expected problem. The empty text is found in every string, so rows that
        // get a key are checked for an empty problem separately.
        const char* problem_has;
        // How many new items the keyring may receive; only the unmarked run with an empty keyring
        // makes one.
        int stores;
    } cases[] = {
        {"keyring-sealed, keyring locked, phrase set: no pass-phrase key", P2pKeySource::Keyring, true, true, false,
         false, "correct horse", P2pKeySource::None, "locked", 0},
        {"keyring-sealed, locked, the user unlocks when asked", P2pKeySource::Keyring, true, true, true, true, nullptr,
         P2pKeySource::Keyring, "", 0},
        {"keyring-sealed, locked, the unlock is cancelled", P2pKeySource::Keyring, true, true, true, false, nullptr,
         P2pKeySource::None, "locked", 0},
        {"keyring-sealed, the item is gone: no new key is made", P2pKeySource::Keyring, false, false, false, false,
         "correct horse", P2pKeySource::None, "no p2p-dek item", 0},
        {"phrase-sealed, the keyring holds an item: the phrase wins", P2pKeySource::Passphrase, true, false, false,
         false, "correct horse", P2pKeySource::Passphrase, "", 0},
        {"phrase-sealed, an empty keyring gets no item", P2pKeySource::Passphrase, false, false, false, false,
         "correct horse", P2pKeySource::Passphrase, "", 0},
        {"phrase-sealed, phrase unset", P2pKeySource::Passphrase, true, false, false, false, nullptr,
         P2pKeySource::None, "NORVEX_P2P_PASSPHRASE", 0},
        {"not known, keyring locked, phrase set: the fallback as ever", std::nullopt, true, true, false, false,
         "correct horse", P2pKeySource::Passphrase, "", 0},
        {"not known, empty keyring: a new item", std::nullopt, false, false, false, false, nullptr,
         P2pKeySource::Keyring, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvex::testing::TempDir dir;
        PhraseEnv phrase(c.phrase);
        FakeKeyring ring;
        if (c.item) ring.item = kLower;
        ring.locked = c.locked;
        ring.unlock_succeeds = c.unlock_succeeds;
        LogCapture log;
        P2pKeyRequest request;
        request.may_prompt = c.may_prompt;
        request.sealed_with = c.sealed_with;
        const auto out = obtain_p2p_store_key(&ring, "", dir.path(), request);
        EXPECT_EQ(out.source, c.got);
        EXPECT_EQ(out.key.has_value(), c.got != P2pKeySource::None);
        // Without a preset item the key is newly made, so there is no known value to compare it
        // with.
        if (c.got == P2pKeySource::Keyring && c.item) {
            EXPECT_EQ(hex_of(*out.key), kLower);
        }
        EXPECT_NE(out.problem.find(c.problem_has), std::string::npos) << out.problem;
        if (c.got != P2pKeySource::None) {
            EXPECT_TRUE(out.problem.empty()) << out.problem;
        }
        EXPECT_EQ(ring.stores, c.stores);
        EXPECT_EQ(ring.unlocking_reads > 0, c.may_prompt) << "only a request that may prompt unlocks";
        // For a store sealed with the pass phrase the keyring must not even be read, whatever it
        // holds.
        if (c.sealed_with == P2pKeySource::Passphrase) {
            EXPECT_EQ(ring.reads + ring.unlocking_reads, 0);
        }
        // No row may change an item that already exists, whether or not its key was used.
        if (c.item) {
            EXPECT_EQ(*ring.item, kLower);
        }
    }
}

// Goes from no marker, through a write for None that creates no file, to two writes of which the
// later one replaces the earlier.
TEST(P2pStoreKeyLoad, TheSourceMarkerRoundTripsAndIgnoresWhatItDoesNotKnow) {
    norvex::testing::TempDir dir;
    EXPECT_FALSE(read_p2p_key_source(dir.path()));
    write_p2p_key_source(dir.path(), P2pKeySource::None);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kP2pKeySourceFileName));
    write_p2p_key_source(dir.path(), P2pKeySource::Passphrase);
    EXPECT_EQ(read_p2p_key_source(dir.path()), P2pKeySource::Passphrase);
    write_p2p_key_source(dir.path(), P2pKeySource::Keyring);
    EXPECT_EQ(read_p2p_key_source(dir.path()), P2pKeySource::Keyring);
    // An unknown word must read as no marker, the same as a missing file.
    base::write_file_atomic(dir.path() / kP2pKeySourceFileName, "tpm\n", 0600);
    EXPECT_FALSE(read_p2p_key_source(dir.path()));
}

// The rest runs under secret_service_check.sh, which gives a real Secret Service on a private bus.
bool on_real_service() {
    const char* flag = std::getenv("NORVEX_SECRET_SERVICE_TEST");
    return flag != nullptr && std::string(flag) == "1";
}

// Returns the command's standard output without trailing line ends. If the command cannot be
// started or prints nothing the result is empty, which then fails the comparison with a key.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    // A longer line arrives in pieces of up to 255 characters, which the loop joins.
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Uses the same two attributes as put_item, so both reach the item that the code under test uses.
const char* kLookup = "secret-tool lookup service norVex username p2p-dek";
// The text goes between single quotes in a shell command, so it must not contain one. printf adds
// no line end, which would otherwise become a 65th character of the secret.
void put_item(const std::string& text) {
    ASSERT_EQ(std::system(("printf '%s' '" + text + "' | secret-tool store --label=test service norVex username p2p-dek")
                              .c_str()),
              0);
}

TEST(P2pStoreKeySecretService, CreatesReadsBackAndAcceptsUpperCase) {
    if (!on_real_service()) GTEST_SKIP() << "runs under secret_service_check.sh";
    norvex::testing::TempDir dir;
    // With no pass phrase, a key can only have come from the keyring.
    PhraseEnv phrase(nullptr);
    std::string reason;
    auto ring = open_p2p_keyring(reason);
    ASSERT_NE(ring, nullptr) << reason;
    auto made = load_p2p_store_key(dir.path());
    ASSERT_TRUE(made);
    // Reads the item with a separate tool, so the check does not rest on the code under test.
    EXPECT_EQ(run(kLookup), hex_of(*made));
    auto again = load_p2p_store_key(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(hex_of(*again), hex_of(*made));

    std::string upper = kLower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    put_item(upper);
    auto read_upper = load_p2p_store_key(dir.path());
    ASSERT_TRUE(read_upper);
    EXPECT_EQ(hex_of(*read_upper), kLower);
    // Loading must not rewrite the item in lower case.
    EXPECT_EQ(run(kLookup), upper);
}

TEST(P2pStoreKeySecretService, MalformedItemGivesNoKey) {
    if (!on_real_service()) GTEST_SKIP() << "runs under secret_service_check.sh";
    norvex::testing::TempDir dir;
    PhraseEnv phrase("correct horse");
    // Again 64 characters, so it is refused for its digits and not for its length.
    put_item(kLower.substr(0, 62) + "zz");
    LogCapture log;
    EXPECT_FALSE(load_p2p_store_key(dir.path()));
    EXPECT_EQ(run(kLookup), kLower.substr(0, 62) + "zz");
    // Leaves a well-formed item behind for whatever uses this keyring next.
    put_item(kLower);
}

// The script runs this one last, alone: it locks the keyring, which no test can unlock again
// without a person at a prompt.
TEST(P2pStoreKeyLockedKeyring, ALockedKeyringIsReportedWithoutAPromptAndKeepsItsItem) {
    const char* flag = std::getenv("NORVEX_LOCKED_KEYRING_TEST");
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "runs under secret_service_check.sh";
    norvex::testing::TempDir dir;
    PhraseEnv phrase("correct horse");
    // Stored before the lock, as a locked collection would need a prompt to take it.
    put_item(kLower);
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                          "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/aliases/default']\" "
                          ">/dev/null"),
              0);
    // The marker rules out the pass phrase, although it is set.
    write_p2p_key_source(dir.path(), P2pKeySource::Keyring);
    LogCapture log;
    const auto out = obtain_p2p_store_key(dir.path(), false);
    EXPECT_FALSE(out.key);
    EXPECT_NE(out.problem.find("locked"), std::string::npos) << out.problem;
    // Neither a pass-phrase key nor a new item stands in for the one the store was sealed with.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kP2pSaltFileName));
    // An unsealed store's first run still falls back to the pass phrase, as before.
    norvex::testing::TempDir fresh;
    // This folder has no marker, so the locked keyring counts as unavailable and the phrase is
    // used.
    const auto unsealed = obtain_p2p_store_key(fresh.path(), false);
    EXPECT_EQ(unsealed.source, P2pKeySource::Passphrase);
}

// The script runs this one alone with the session bus pointing at nothing.
TEST(P2pStoreKeyDeadBus, PhraseKeyMatchesArgon2OverTheStoredSalt) {
    const char* flag = std::getenv("NORVEX_DEAD_BUS_TEST");
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "runs under secret_service_check.sh";
    norvex::testing::TempDir dir;
    PhraseEnv phrase("correct horse battery");
    LogCapture log;
    auto key = load_p2p_store_key(dir.path());
    ASSERT_TRUE(key);
    // Using the pass phrase successfully is not worth a warning, even with the bus gone.
    EXPECT_TRUE(log.lines().empty());
    // The salt is raw bytes, so it is passed to the shell command as hexadecimal.
    const std::string salt_hex = [&] {
        const std::string salt = base::read_file(dir.path() / kP2pSaltFileName);
        return base::codec::encode_hex(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()));
    }();
    // Derives the key again with Python's Argon2: 2 passes, 19456 KiB, 1 lane, 32 bytes, version
    // 19. These numbers and the phrase must change together with derive_p2p_store_key and the
    // guard above.
    const std::string oracle = run(
        "/usr/bin/python3 -c \"import argon2.low_level as l, binascii; "
        "print(l.hash_secret_raw(b'correct horse battery', binascii.unhexlify('" +
        salt_hex + "'), 2, 19456, 1, 32, l.Type.ID, 19).hex())\"");
    EXPECT_EQ(oracle, hex_of(*key));
}

}  // namespace
}  // namespace norvex::core
