/*
 * Checks that an error built for a kind reports the expected index, message and debug text. One
 * table holds the built errors beside the values they must report, a loop compares them, and two
 * closing checks cover the alternate debug form. Because the index is the enum position and the
 * texts are passed on unchanged, reordering the kinds or rewording a message has to fail here.
 */
#include "quorrim/error.hpp"

#include <gtest/gtest.h>

namespace {

using norvex::quorrim::CgkaError;
using K = CgkaError::Kind;

TEST(CgkaError, TextsIndexesAndDebugForms) {
    // The index is written out by hand rather than taken from the loop, so a kind moved within the
    // enum shows up as a mismatch.
    struct Row {
        CgkaError error;
        int index;
        const char* display;
        const char* debug;
    };
    // A signing error brings its own text: "no key" must appear after "Signing failed: " in the
    // message, and inside SigningFailed(...) in the debug form.
    const norvex::mintrel_crypto::SigningError sign(norvex::mintrel_crypto::SigningError::Kind::SigningFailed, "no key");
    const Row rows[] = {
        {CgkaError(K::Conversion), 0, "Conversion error", "Conversion"},
        {CgkaError(K::CurrentEncrypterNotFound), 1, "Current encrypter not found", "CurrentEncrypterNotFound"},
        {CgkaError::decryption("aead::Error"), 2, "Decryption failed: aead::Error", "Decryption(\"aead::Error\")"},
        {CgkaError::derive_nonce("say \"hi\"\n"), 3, "Deriving nonce failed: say \"hi\"\n",
         "DeriveNonce(\"say \\\"hi\\\"\\n\")"},
        {CgkaError::encryption(), 4, "Encryption failed: aead::Error", "Encryption(Error)"},
        {CgkaError(K::EncryptedSecretNotFound), 5, "Encrypted secret not found", "EncryptedSecretNotFound"},
        {CgkaError(K::IdentifierNotFound), 6, "Identifier not found", "IdentifierNotFound"},
        {CgkaError(K::InvalidOperation), 7, "Invalid operation", "InvalidOperation"},
        {CgkaError(K::InvalidPathLength), 8, "Invalid path length", "InvalidPathLength"},
        {CgkaError(K::NoRootKey), 9, "No root key", "NoRootKey"},
        {CgkaError(K::NotInitialized), 10, "Cgka is not initialized", "NotInitialized"},
        {CgkaError(K::OperationNotFound), 11, "Operation not found", "OperationNotFound"},
        {CgkaError(K::OutOfOrderOperation), 12, "Operation was not received in causal order", "OutOfOrderOperation"},
        {CgkaError(K::OwnerIdentifierNotFound), 13, "Owner Identifier not found", "OwnerIdentifierNotFound"},
        {CgkaError(K::ShareKeyNotFound), 14, "ShareKey not found", "ShareKeyNotFound"},
        {CgkaError(K::SecretKeyNotFound), 15, "SecretKey not found", "SecretKeyNotFound"},
        {CgkaError(K::RemoveLastMember), 16, "Tried to remove last member from group", "RemoveLastMember"},
        {CgkaError::serialize("short"), 17, "Serialization failed: short", "Serialize(\"short\")"},
        {CgkaError(K::UnexpectedKeyConflict), 18, "Unexpected key conflict", "UnexpectedKeyConflict"},
        {CgkaError(K::UnexpectedInitialOperation), 19, "Expected CgkaOperation::Add for initial operation",
         "UnexpectedInitialOperation"},
        {CgkaError(K::UnexpectedInviteOperation), 20, "Expected CgkaOperation::Add for invite",
         "UnexpectedInviteOperation"},
        {CgkaError(K::UnknownPcsKey), 21, "Unknown PCS key", "UnknownPcsKey"},
        {CgkaError::signing(sign), 22, "Signing failed: no key", "SigningError(SigningFailed(no key))"},
    };
    for (const auto& r : rows) {
        // The message is streamed so that a failed index check tells which row it came from.
        EXPECT_EQ(r.error.index(), r.index) << r.display;
        EXPECT_STREQ(r.error.what(), r.display);
        EXPECT_EQ(r.error.debug_string(), r.debug);
    }
    // The alternate form indents the payload by four spaces and ends it with a comma.
    EXPECT_EQ(CgkaError::decryption("aead::Error").debug_string(true), "Decryption(\n    \"aead::Error\",\n)");
    // Without a payload there is nothing to indent, so both forms are the same.
    EXPECT_EQ(CgkaError(K::NoRootKey).debug_string(true), "NoRootKey");
}

}  // namespace
