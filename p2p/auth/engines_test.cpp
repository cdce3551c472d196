// Two devices' membership states with real engines in one process, talking only through the
// byte forms that travel between devices: member codes, event lists and encrypted contents.

#include <gtest/gtest.h>

#include "base/codec/record.hpp"
#include "base/crypto/random.hpp"
#include "base/testing/temp_dir.hpp"
#include "mintrel/engine.hpp"
#include "mintrel/engine_harness.hpp"
#include "net/testing/run.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/node/error.hpp"

// ASSERT_* returns from the function it is in, which a coroutine cannot: this ends the coroutine.
#define CO_ASSERT(cond)                                  \
    if (!(cond)) {                                       \
        ADD_FAILURE() << "assertion failed: " << #cond; \
        co_return;                                       \
    }

namespace norvex::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::run;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Device {
    norvex::testing::TempDir tmp;
    base::crypto::Ed25519SigningKey member = generate_signing_key();
    std::shared_ptr<MembershipAuth> auth;
    int writes = 0;
    bool fail_writes = false;

    asio::awaitable<void> open(asio::io_context& io, std::shared_ptr<base::rt::WorkerPool> pool) {
        MembershipOptions o;
        o.retry_pauses = {1ms, 1ms};
        o.write_state = [this](const fs::path& dir, std::span<const std::uint8_t> content) {
            if (fail_writes) throw std::system_error(std::make_error_code(std::errc::io_error), "writing state.bin");
            ++writes;
            write_state_file(dir, content);
        };
        auth = co_await load_membership_state(io.get_executor(), std::move(pool), tmp / "mintrel", std::nullopt, member,
                                              std::move(o));
    }
};

// The membership ids of a project made on `owner`: a group, and a document under it.
asio::awaitable<ProjectAuth> make_project(Device& owner, const std::string& id) {
    auto ids = co_await owner.auth->with_engine([](mintrel::Mintrel& m) {
        auto group = m.generate_group({});
        // A first content head: a document made without one never reaches a member's engine.
        auto doc = m.generate_doc({mintrel::Agent::group(group->id(), group)}, {base::crypto::random_array<32>()});
        return ProjectAuth{group->id().bytes, doc->id().bytes};
    });
    co_await add_project_auth(owner.auth, id, ids);
    co_return ids;
}

// Every event `from` holds for `to`, through the list's byte form, taken in by `to` after
// `from`'s card, as a session would carry them.
asio::awaitable<void> hand_events(Device& from, Device& to) {
    auto card = co_await local_contact_card_bytes(from.auth);
    co_await receive_contact_card_bytes(to.auth, card);
    const auto to_id = to.auth->member_id();
    auto collect = [to_id](mintrel::Mintrel& m) {
        return mintrel::harness::encode_events(mintrel::harness::events_for(m, mintrel::Identifier{to_id}, nullptr));
    };
    auto bytes = co_await from.auth->with_engine(std::move(collect));
    auto ingest = [bytes](mintrel::Mintrel& m) {
        auto r = m.ingest_unsorted_static_events(mintrel::harness::decode_events(bytes));
        return r.stuck.size();
    };
    auto left = co_await to.auth->with_engine(std::move(ingest));
    EXPECT_EQ(left, 0u);
    co_await save_membership_state(to.auth);
}

std::optional<ContentKeyError::Kind> decrypt_failure(asio::io_context& io, Device& d, const std::string& id,
                                                     const Bytes& sealed) {
    std::optional<ContentKeyError::Kind> out;
    run(io, [&]() -> asio::awaitable<void> {
        try {
            co_await decrypt_content_for_doc(d.auth, id, sealed);
        } catch (const P2pError& e) {
            if (auto* k = e.find<ContentKeyError>()) out = k->kind;
        }
    }());
    return out;
}

TEST(Engines, AMemberAddedByItsCodeDecryptsOnceItHoldsTheEvents) {
    asio::io_context io;
    auto pool = std::make_shared<base::rt::WorkerPool>(2);
    Device a, b;
    Bytes first, second, empty, batch_0;
    ProjectAuth project;
    run(io, [&]() -> asio::awaitable<void> {
        co_await a.open(io, pool);
        co_await b.open(io, pool);
        project = co_await make_project(a, "proj");

        // B's member code, as text, read back on A and taken in: it names B.
        const auto code = member_code_text(co_await local_contact_card_bytes(b.auth));
        auto upper = code;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(read_member_code(upper), read_member_code(code));
        const auto card = read_member_code(code);
        CO_ASSERT(card.has_value());
        EXPECT_EQ(card->size(), 130u);
        const auto named = co_await receive_contact_card_bytes(a.auth, *card);
        EXPECT_EQ(named, b.auth->member_id());

        // A adds B to the project's group as an editor, through the engine: B reaches the
        // membership document through the group.
        const auto b_id = b.auth->member_id();
        auto add = [b_id, group = *project.group_id](mintrel::Mintrel& m) {
            auto agent = m.get_agent(mintrel::Identifier{b_id});
            auto g = m.get_group(mintrel::Identifier{group});
            m.add_member(*agent, mintrel::Membered::group(g->id(), g), mintrel::Access::Edit);
        };
        co_await a.auth->with_engine(std::move(add));
        co_await save_membership_state(a.auth);
        const auto b_level = co_await check_member_access(a.auth, "proj", b_id);
        EXPECT_EQ(b_level, mintrel::Access::Edit);
        const auto stranger = generate_signing_key().public_key();
        const auto stranger_level = co_await check_member_access(a.auth, "proj", stranger);
        EXPECT_EQ(stranger_level, std::nullopt);

        const auto words = text_bytes("the same words");
        first = co_await encrypt_content_for_doc(a.auth, "proj", words);
        second = co_await encrypt_content_for_doc(a.auth, "proj", words);
        empty = co_await encrypt_content_for_doc(a.auth, "proj", {});
        // B knows the project's ids (as an invite gives them) but not yet its events.
        co_await add_project_auth(b.auth, "proj", project);
    }());
    EXPECT_NE(first, second);
    // Only the content reference differs between the two; the predecessor digest is the same.
    EXPECT_NE(std::vector(first.end() - 64, first.end() - 32), std::vector(second.end() - 64, second.end() - 32));
    EXPECT_EQ(std::vector(first.end() - 32, first.end()), std::vector(second.end() - 32, second.end()));
    EXPECT_EQ(empty.size(), 169u);
    EXPECT_EQ(decrypt_failure(io, b, "proj", first), ContentKeyError::Kind::UnknownProject);
    EXPECT_EQ(decrypt_failure(io, b, "elsewhere", first), ContentKeyError::Kind::UnknownProject);

    run(io, [&]() -> asio::awaitable<void> {
        co_await hand_events(a, b);
        const auto got_first = co_await decrypt_content_for_doc(b.auth, "proj", first);
        EXPECT_EQ(got_first, text_bytes("the same words"));
        const auto got_empty = co_await decrypt_content_for_doc(b.auth, "proj", empty);
        EXPECT_TRUE(got_empty.empty());
        // And the other way: what B seals, A opens.
        const auto from_b_text = text_bytes("from B");
        auto from_b = co_await encrypt_content_for_doc(b.auth, "proj", from_b_text);
        co_await hand_events(b, a);
        const auto got_b = co_await decrypt_content_for_doc(a.auth, "proj", from_b);
        EXPECT_EQ(got_b, from_b_text);
    }());
    auto damaged = first;
    damaged[30] ^= 1;
    EXPECT_EQ(decrypt_failure(io, b, "proj", damaged), ContentKeyError::Kind::Other);
    EXPECT_EQ(decrypt_failure(io, b, "proj", Bytes(first.begin(), first.begin() + 40)), ContentKeyError::Kind::Other);

    // Everything survives a restart of B.
    run(io, [&]() -> asio::awaitable<void> {
        auto member = b.member;
        auto restarted = co_await load_membership_state(io.get_executor(), pool, b.tmp / "mintrel", std::nullopt, member);
        const auto after = co_await decrypt_content_for_doc(restarted, "proj", first);
        EXPECT_EQ(after, text_bytes("the same words"));
    }());
}

TEST(Engines, ABatchHoldsTheLockOnceAndSavesOnce) {
    asio::io_context io;
    auto pool = std::make_shared<base::rt::WorkerPool>(2);
    Device a;
    run(io, [&]() -> asio::awaitable<void> {
        co_await a.open(io, pool);
        co_await make_project(a, "proj");
        const int before = a.writes;
        std::vector<Bytes> plain = {text_bytes("one"), text_bytes("two"), text_bytes("three")};
        auto sealed = co_await encrypt_contents_for_doc(a.auth, "proj", plain);
        // Sealing under the project's present key changes nothing state.bin holds.
        EXPECT_EQ(a.writes, before);
        CO_ASSERT(sealed.size() == 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto back = co_await decrypt_content_for_doc(a.auth, "proj", sealed[i]);
            EXPECT_EQ(back, plain[i]);
        }
        EXPECT_FALSE(a.auth->op_lock.locked());
    }());
}

TEST(Engines, EncryptionNeedsTheProjectItsDocumentAndASave) {
    asio::io_context io;
    auto pool = std::make_shared<base::rt::WorkerPool>(2);
    Device a;
    auto error_of = [&](const std::string& id) {
        std::string out;
        run(io, [&]() -> asio::awaitable<void> {
            try {
                const auto x = text_bytes("x");
                co_await encrypt_content_for_doc(a.auth, id, x);
            } catch (const P2pError& e) {
                out = e.what();
            }
        }());
        return out;
    };
    run(io, [&]() -> asio::awaitable<void> {
        co_await a.open(io, pool);
        co_await make_project(a, "proj");
        // An entry whose document the engine does not hold.
        co_await add_project_auth(a.auth, "ghost", ProjectAuth{std::nullopt, generate_signing_key().public_key()});
    }());
    EXPECT_EQ(error_of("nope"), "unknown project nope");
    EXPECT_EQ(error_of("ghost"), "doc for project ghost vanished");
    // A folder that cannot take the file: the encryption fails and gives no bytes.
    fs::remove_all(a.tmp / "mintrel");
    fs::create_directories(a.tmp / "mintrel" / kStateFileName / "blocked");
    EXPECT_EQ(error_of("proj").rfind("writing state.bin: ", 0), 0u) << error_of("proj");
    EXPECT_FALSE(a.auth->op_lock.locked());
}

TEST(MemberCodes, ReadingRefusesWhatIsNotHexAndTheCardDecides) {
    EXPECT_EQ(read_member_code(""), Bytes{});
    EXPECT_EQ(read_member_code("00aB"), (Bytes{0x00, 0xab}));
    for (const char* bad : {"abc", "zz", "0g", "\xc3\xa9\xc3\xa9"}) EXPECT_FALSE(read_member_code(bad)) << bad;

    asio::io_context io;
    auto pool = std::make_shared<base::rt::WorkerPool>(1);
    Device a, b;
    run(io, [&]() -> asio::awaitable<void> {
        co_await a.open(io, pool);
        co_await b.open(io, pool);
        auto card = co_await local_contact_card_bytes(b.auth);
        // Bytes after the card are ignored.
        auto longer = card;
        longer.insert(longer.end(), {1, 2, 3});
        const auto named = co_await receive_contact_card_bytes(a.auth, longer);
        EXPECT_EQ(named, b.auth->member_id());
        std::string err;
        try {
            co_await receive_contact_card_bytes(a.auth, {});
        } catch (const P2pError& e) {
            err = e.what();
        }
        EXPECT_EQ(err, "malformed contact card: Hit the end of buffer, expected more data");
        auto forged = card;
        forged.back() ^= 1;
        err.clear();
        try {
            co_await receive_contact_card_bytes(a.auth, forged);
        } catch (const P2pError& e) {
            err = e.what();
        }
        EXPECT_EQ(err.rfind("ingesting contact card: ", 0), 0u) << err;
    }());
}

// A session brings the peer's card every time: once saved, the same card again is held already,
// but one whose save failed is saved when it comes again.
TEST(Engines, ACardWhoseSaveFailedIsSavedWhenItComesAgain) {
    asio::io_context io;
    auto pool = std::make_shared<base::rt::WorkerPool>(1);
    Device a, b, c;
    run(io, [&]() -> asio::awaitable<void> {
        co_await a.open(io, pool);
        co_await b.open(io, pool);
        co_await c.open(io, pool);
        const auto b_card = co_await local_contact_card_bytes(b.auth);
        a.fail_writes = true;
        bool failed = false;
        try {
            co_await receive_contact_card_bytes(a.auth, b_card);
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        a.fail_writes = false;
        const int before = a.writes;
        EXPECT_EQ(co_await receive_contact_card_bytes(a.auth, b_card), b.auth->member_id());
        EXPECT_EQ(a.writes, before + 1) << "the card that was never saved is saved now";
        EXPECT_EQ(co_await receive_contact_card_bytes(a.auth, b_card), b.auth->member_id());
        // Another card is news.
        EXPECT_EQ(co_await receive_contact_card_bytes(a.auth, co_await local_contact_card_bytes(c.auth)),
                  c.auth->member_id());
        EXPECT_EQ(a.writes, before + 2);
    }());
}

}  // namespace
}  // namespace norvex::p2p
