/*
 * Checks how failures read, how they are found again through a chain of causes, and what happens
 * to exceptions that come from outside the layer. The first three tests work on error values
 * directly: their two texts, the search by type, and the conversion of network, record and system
 * errors. The last one runs throwing jobs on a worker pool and looks at what reaches the awaiting
 * coroutine.
 */
#include "p2p/node/error.hpp"

#include <gtest/gtest.h>

#include "base/codec/record.hpp"
#include "net/core/error.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/test_support.hpp"

namespace norvex::p2p {
namespace {

TEST(P2pError, TypedFailuresReadAsTheirTexts) {
    using CK = ContentKeyError::Kind;
    struct Case {
        std::string text;
        std::string diagnostic;
        std::string want_text;
        std::string want_diagnostic;
    };
    // Both renderings are taken here, while the typed value is still at hand, so values of
    // different types fit in one table of strings.
    auto row = [](const auto& v, std::string t, std::string d) { return Case{v.text(), v.diagnostic(), t, d}; };
    const std::vector<Case> cases = {
        row(HostError{HostError::Kind::Refused, nullptr}, "host refused: share unknown or access denied", "Refused"),
        row(HostUnreachable{"no route"}, "could not reach the host: no route", "HostUnreachable(\"no route\")"),
        row(HostTicketError{}, "stored host ticket is unreadable; rejoin the share", "Unreadable"),
        row(ContentKeyError{CK::UnknownProject, {}}, "unknown project", "UnknownProject"),
        row(ContentKeyError{CK::KeyNotFound, {}}, "no key for this content's epoch", "KeyNotFound"),
        row(ContentKeyError{CK::Other, "bad tag"}, "decrypt failed: bad tag", "Other(\"bad tag\")"),
        row(ContentKeyError{CK::Other, ""}, "decrypt failed: ", "Other(\"\")"),
        row(BlobFetchError{BlobFetchError::Kind::Decrypt, {CK::KeyNotFound, {}}},
            "decrypting blob: no key for this content's epoch", "Decrypt(KeyNotFound)"),
        row(BlobFetchError{BlobFetchError::Kind::TooLarge, {}}, "blob exceeds the byte cap", "TooLarge"),
        row(LastReader{}, "role change would remove the project's last reader", "LastReader"),
        row(KeyStoreError{KeyStoreError::Kind::Locked}, "key store is encrypted; a DEK is required", "Locked"),
        row(KeyStoreError{KeyStoreError::Kind::WrongDek}, "key store did not decrypt: wrong DEK or corrupted file",
            "WrongDek"),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.want_text);
        EXPECT_EQ(c.diagnostic, c.want_diagnostic);
    }
    // HostError's Other kind has no text of its own and passes on that of the error it points to.
    // The extra parentheses below keep the preprocessor from splitting the macro argument at the
    // comma inside the braces.
    auto other = std::make_shared<const P2pError>("dial failed");
    EXPECT_EQ((HostError{HostError::Kind::Other, other}.text()), "dial failed");
}

TEST(P2pError, ATypedValueIsFoundThroughTheCausesAndOnlyByItsType) {
    auto unreachable = P2pError::of(HostUnreachable{"timed out"});
    // Three levels: two plain contexts above the typed error. what() joins all three, while
    // message() gives the outermost text alone.
    auto outer = P2pError::context("syncing with host", P2pError::context("dialing", unreachable));
    EXPECT_STREQ(outer.what(), "syncing with host: dialing: could not reach the host: timed out");
    EXPECT_EQ(outer.message(), "syncing with host");
    ASSERT_NE(outer.find<HostUnreachable>(), nullptr);
    EXPECT_EQ(outer.find<HostUnreachable>()->reason, "timed out");
    // payload() looks at this one error and does not follow the causes, so the value that find()
    // reached two levels down is not seen here.
    EXPECT_EQ(outer.payload<HostUnreachable>(), nullptr);

    auto last_reader = P2pError::context("changing role", P2pError::of(LastReader{}));
    auto blob = P2pError::of(BlobFetchError{BlobFetchError::Kind::TooLarge, {}});
    // A chain that carries some other typed value, or a lone error that does, must give null and
    // not a value of the wrong type.
    EXPECT_EQ(last_reader.find<HostUnreachable>(), nullptr);
    EXPECT_EQ(blob.find<HostUnreachable>(), nullptr);
    EXPECT_NE(last_reader.find<LastReader>(), nullptr);
}

TEST(P2pError, ForeignCausesKeepTheirType) {
    auto from_net = P2pError::context("reading frame length",
                                      std::make_exception_ptr(net::NetError::finished_early(5, 8)));
    ASSERT_NE(from_net.find<net::NetError>(), nullptr);
    EXPECT_EQ(from_net.find<net::NetError>()->kind(), net::NetError::Kind::FinishedEarly);

    try {
        // With no input at all, the first read already runs out of data, which gives a real
        // RecordError to convert.
        base::codec::RecordReader r(std::span<const std::uint8_t>{});
        (void)r.bytes();
        FAIL();
    } catch (...) {
        auto e = P2pError::from(std::current_exception());
        EXPECT_STREQ(e.what(), "Hit the end of buffer, expected more data");
        EXPECT_NE(e.find<base::codec::RecordError>(), nullptr);
    }
    // What is kept as the typed value is the std::error_code, not the std::system_error around it,
    // so the search below asks for the code.
    auto io = P2pError::from(std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write x")));
    ASSERT_NE(io.find<std::error_code>(), nullptr);
    EXPECT_EQ(*io.find<std::error_code>(), std::errc::no_space_on_device);
}

TEST(Blocking, AFaultInAJobIsAFailedTaskAndTheLayersOwnErrorsPassUnchanged) {
    asio::io_context io;
    base::rt::WorkerPool pool(1);
    // The closure is a temporary that lives until run() returns, so the coroutine may use its
    // captured references throughout.
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto own = co_await testing::p2p_error_of(run_blocking(pool, []() -> int { throw P2pError("own"); }));
        EXPECT_TRUE(own && own->message() == "own");
        auto fault = co_await testing::p2p_error_of(run_blocking(pool, [] { throw std::logic_error("oops"); }));
        // GoogleTest's ASSERT macros contain a plain return, which a coroutine may not have, hence
        // a separate macro here.
        P2P_CO_ASSERT(fault.has_value());
        P2P_CO_ASSERT(fault->find<share::model::TaskFailure>() != nullptr);
        // The phrase is 26 characters long, so finding it at size - 26 means that the message ends
        // with it, whatever stands in front.
        EXPECT_EQ(fault->message().find("panicked with message oops"), fault->message().size() - 26);
        // Stays false if nothing is thrown or the code differs, so a job that wrongly succeeds
        // fails the test too. Unlike the logic_error above, a system_error is expected with its
        // own type.
        bool io_passed = false;
        try {
            co_await run_blocking(pool, [] { throw std::system_error(EIO, std::generic_category(), "disk"); });
        } catch (const std::system_error& e) {
            io_passed = e.code() == std::errc::io_error;
        }
        EXPECT_TRUE(io_passed);
        const int four = co_await run_blocking(pool, [] { return 4; });
        EXPECT_EQ(four, 4);
    }());
}

}  // namespace
}  // namespace norvex::p2p
