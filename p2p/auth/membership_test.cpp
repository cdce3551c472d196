/*
 * Checks how a device's membership state is loaded from disk and saved back, with real files in a
 * temporary folder. Fixture owns the folder, the signing key and the worker pool; its write()
 * plants a state file and its load() reads one the way a starting node would. Writer takes the
 * place of the disk writer through MembershipOptions, so a test can fail, hold and count the
 * writes a save makes. Test bodies are coroutines driven on an io_context while the writes run on
 * the pool, which is why a held write does not stop the test that has to release it.
 */
#include "p2p/auth/membership.hpp"

#include <atomic>
#include <condition_variable>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "mintrel/engine.hpp"
#include "net/testing/run.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::run;
using Clock = std::chrono::steady_clock;

// The same byte gives an equal key on each call, so a test can seal with key_of(1), reopen with
// another key_of(1), and use key_of(2) as the wrong key.
StoreKey key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(b);
    return StoreKey(raw);
}

// The private half is dropped at once: the tests need only an id that is a valid Ed25519 point, as
// project and document ids must decode as one.
MemberId fresh_id() { return generate_signing_key().public_key(); }

// One device's membership folder and what it needs to load it.
struct Fixture {
    // Members are initialised in the order they are declared, so this must stay ahead of `dir`,
    // and `dir` ahead of `file`.
    norvex::testing::TempDir tmp;
    asio::io_context io;
    std::shared_ptr<base::rt::WorkerPool> pool = std::make_shared<base::rt::WorkerPool>(2);
    // Both load() and write() use this one key, so a second load() in the same fixture acts as a
    // restart of the same device.
    base::crypto::Ed25519SigningKey member = generate_signing_key();
    fs::path dir = tmp / "mintrel";
    fs::path file = dir / kStateFileName;

    asio::awaitable<std::shared_ptr<MembershipAuth>> load(std::optional<StoreKey> key = std::nullopt,
                                                          MembershipOptions o = {}) {
        co_return co_await load_membership_state(io.get_executor(), pool, dir, std::move(key), member, std::move(o));
    }
    // The error of a load, or "" when it loads.
    std::string load_error(std::optional<StoreKey> key = std::nullopt, const KeyStoreError** store = nullptr) {
        std::string out;
        // The exception is gone once its handler ends, so its KeyStoreError is copied here, where
        // the pointer given to the caller stays valid after the return. The next load_error() on
        // this thread resets it, so read `*store` before calling again.
        static thread_local std::optional<KeyStoreError> kept;
        kept.reset();
        // The lambda is called in place: its closure lives until run() returns, which keeps the
        // captured references good for the whole coroutine. The test bodies rely on the same
        // thing.
        run(io, [&]() -> asio::awaitable<void> {
            try {
                co_await load(key);
            } catch (const P2pError& e) {
                out = e.what();
                if (auto* k = e.find<KeyStoreError>()) kept = *k;
            }
        }());
        if (store) *store = kept ? &*kept : nullptr;
        return out;
    }
    // A state file with this engine's archive and these projects.
    void write(const std::vector<std::pair<std::string, ProjectAuth>>& projects, std::optional<StoreKey> key = {}) {
        // Comes first because the temporary folder starts without `dir`, and the atomic write
        // needs a folder to write into.
        base::create_private_dir(dir);
        auto engine = mintrel::Mintrel::generate(member);
        // The project list goes in as given, with no check for repeated names or bad ids, so tests
        // can plant files that a normal save might not produce.
        auto bytes = encode_state_file(engine.into_archive(), projects, key);
        base::write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    std::string file_bytes() const { return base::read_file(file); }
};

TEST(MembershipState, AFirstStartCreatesTheFolderAndWritesNothingUntilASave) {
    Fixture f;
    run(f.io, [&]() -> asio::awaitable<void> {
        auto a = co_await f.load();
        EXPECT_TRUE(fs::is_directory(f.dir));
        EXPECT_FALSE(fs::exists(f.file));
        EXPECT_EQ(a->member_id(), f.member.public_key());
        // Before any save, a restart makes the engine anew under the same member id.
        auto again = co_await f.load();
        EXPECT_EQ(again->member_id(), a->member_id());
        // Nothing was changed since the load, yet this save must write, as there is no file whose
        // content could count as written.
        co_await save_membership_state(a);
        EXPECT_EQ(f.file_bytes()[0], '\x01');
        struct stat st {};
        EXPECT_EQ(::stat(f.file.c_str(), &st), 0);
        // The mask drops the file type bits of st_mode, leaving the permissions: read and write
        // for the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }());
}

TEST(MembershipState, EachFileContentLoadsOrFailsByItsRule) {
    const auto doc = fresh_id();
    const auto group = fresh_id();
    std::array<std::uint8_t, 32> off{};
    // Ed25519 keeps the sign of x in the top bit of the last byte. With 0x7f there, that bit is
    // clear and all the bits of y are set; the off-the-curve case below relies on this encoding
    // not decoding to a point.
    off.fill(0xff);
    off[31] = 0x7f;
    struct Case {
        const char* name;
        std::function<void(Fixture&)> make;
        // The byte passed to key_of() for the load; none loads without a key. The key that sealed
        // the file is chosen separately, in `make`.
        std::optional<std::uint8_t> key;
        std::string error;  // prefix; empty: loads
        // Left out, it still asserts something: that the error carries no KeyStoreError.
        std::optional<KeyStoreError::Kind> store = std::nullopt;
    };
    // Most cases call write() first even when they replace the content, because it also creates
    // the folder. Version 0 is built from std::string(1, '\0') since a literal starting with a
    // zero byte would convert to an empty string and repeat the "empty" case. In "\x03xx" and
    // "\x03half" the escape ends at a letter that is no hex digit; one such as 'a' would be
    // swallowed into it.
    const std::vector<Case> cases = {
        {"empty", [](Fixture& f) { f.write({}); base::write_file_atomic(f.file, ""); }, std::nullopt,
         "unknown state.bin format version"},
        {"version 0", [](Fixture& f) { f.write({}); base::write_file_atomic(f.file, std::string(1, '\0') + "xx"); },
         std::nullopt, "unknown state.bin format version"},
        {"version 3", [](Fixture& f) { f.write({}); base::write_file_atomic(f.file, "\x03xx"); }, std::nullopt,
         "unknown state.bin format version"},
        {"sealed, no key", [](Fixture& f) { f.write({}, key_of(1)); }, std::nullopt,
         "key store is encrypted; a DEK is required", KeyStoreError::Kind::Locked},
        {"sealed, another key", [](Fixture& f) { f.write({}, key_of(1)); }, 2,
         "key store did not decrypt: wrong DEK or corrupted file", KeyStoreError::Kind::WrongDek},
        {"sealed, cut to 20 bytes", [](Fixture& f) {
             f.write({}, key_of(1));
             // 21 bytes stay: the version byte and 20 bytes of sealed content. The load gets the
             // right key, so the cut alone causes the failure.
             base::write_file_atomic(f.file, f.file_bytes().substr(0, 21));
         },
         1, "key store did not decrypt: wrong DEK or corrupted file", KeyStoreError::Kind::WrongDek},
        {"sealed, right key", [](Fixture& f) { f.write({}, key_of(1)); }, 1, ""},
        {"payload that does not decode", [](Fixture& f) { f.write({}); base::write_file_atomic(f.file, "\x01\x05"); },
         std::nullopt, "malformed mintrel state: "},
        {"a directory in its place", [](Fixture& f) { fs::create_directories(f.file); }, std::nullopt,
         "reading mintrel state: "},
        {"a project whose document id is off the curve",
         [&](Fixture& f) { f.write({{"p", ProjectAuth{std::nullopt, off}}}); }, std::nullopt,
         "member id is not a valid Ed25519 key: "},
        {"a leftover temporary file", [&](Fixture& f) {
             f.write({{"p", ProjectAuth{group, doc}}});
             // The leftover begins with a version the loader refuses, so a load that read it in
             // place of the real file would fail this case.
             base::write_file_atomic(f.dir / kStateTempName, "\x03half");
         },
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.make(f);
        const auto before = fs::is_regular_file(f.file) ? f.file_bytes() : std::string();
        const KeyStoreError* store = nullptr;
        const auto err = f.load_error(c.key ? std::optional(key_of(*c.key)) : std::nullopt, &store);
        if (c.error.empty()) {
            EXPECT_EQ(err, "");
        } else {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The rest of some messages comes from the decoder or the system and is not pinned.
            EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        }
        EXPECT_EQ(store ? std::optional(store->kind) : std::nullopt, c.store);
        // A file that does not load is left as it was, never replaced by a fresh identity.
        if (!c.error.empty()) {
            if (fs::is_regular_file(f.file)) {
                EXPECT_EQ(f.file_bytes(), before);
            } else {
                EXPECT_TRUE(fs::is_directory(f.file));
            }
        }
    }
}

TEST(MembershipState, APlainFileIsSealedOnlyWhenAKeyIsThere) {
    Fixture f;
    const auto doc = fresh_id();
    f.write({{"p", ProjectAuth{std::nullopt, doc}}, {"q", ProjectAuth{doc, doc}}});
    // Kept to show that a load without a key leaves the file byte for byte the same.
    const auto plain = f.file_bytes();
    run(f.io, [&]() -> asio::awaitable<void> {
        auto a = co_await f.load();
        EXPECT_EQ(f.file_bytes(), plain);
        EXPECT_EQ(a->project_entries().size(), 2u);
        // The load itself seals the file: no save is called before the version byte is read back
        // as 2.
        auto sealed = co_await f.load(key_of(4));
        EXPECT_EQ(f.file_bytes()[0], '\x02');
        EXPECT_EQ(sealed->find_project("q"), (ProjectAuth{doc, doc}));
        // From now on the key is needed.
        bool locked = false;
        try {
            co_await f.load();
        } catch (const P2pError& e) {
            locked = e.find<KeyStoreError>() != nullptr;
        }
        EXPECT_TRUE(locked);
        auto again = co_await f.load(key_of(4));
        EXPECT_EQ(again->project_entries().size(), 2u);
    }());
}

TEST(MembershipState, ALaterEntryOfAnIdReplacesAnEarlierOne) {
    Fixture f;
    const auto first = fresh_id();
    const auto second = fresh_id();
    // write() encodes a list, so "p" really is in the file twice and the loader has to settle
    // which one counts.
    f.write({{"p", ProjectAuth{std::nullopt, first}}, {"p", ProjectAuth{std::nullopt, second}}});
    run(f.io, [&]() -> asio::awaitable<void> {
        auto a = co_await f.load();
        EXPECT_EQ(a->project_entries().size(), 1u);
        EXPECT_EQ(a->find_project("p")->membership_doc_id, second);
        // Both lookups must agree on a known id; for an unknown one find_project() gives an empty
        // optional, while this one throws.
        EXPECT_EQ(lookup_project_auth(*a, "p").membership_doc_id, second);
        bool unknown = false;
        try {
            lookup_project_auth(*a, "nope");
        } catch (const P2pError& e) {
            unknown = std::string(e.what()) == "unknown project nope";
        }
        EXPECT_TRUE(unknown);
    }());
}

// A writer that counts its calls, can be made to fail or to wait, and notes overlapping calls.
struct Writer {
    // Guards hold, calls, failures_left and times, which the pool's thread touches during a write.
    // Tests set failures_left and panic without it, so they must do so only while no write is
    // running.
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    int calls = 0;
    int failures_left = 0;
    bool panic = false;
    // Atomic and raised before `m` is taken, so a second call shows up even while it is stuck
    // waiting for the mutex.
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::vector<Clock::time_point> times;

    MembershipOptions options(std::array<std::chrono::milliseconds, 2> pauses = {1ms, 1ms}) {
        MembershipOptions o;
        o.retry_pauses = pauses;
        // Captures `this`, so the Writer must outlive every write started through these options;
        // the tests declare it outside the coroutine for that reason.
        o.write_state = [this](const fs::path& dir, std::span<const std::uint8_t> content) {
            int now = ++in_flight;
            int seen = most_in_flight.load();
            // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 2
            // and seen = 1, if another thread stores 2 first, the loop ends because 2 > 2 is
            // false.
            while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
            }
            std::unique_lock lock(m);
            ++calls;
            times.push_back(Clock::now());
            // The call is counted before this wait, so a test can see that a held write has begun.
            // Waiting releases `m`, which call_count() and set_hold() need.
            cv.wait(lock, [&] { return !hold; });
            const bool fail = failures_left > 0;
            // One failure is used up per call: with failures_left = 1 the first call throws and
            // the retry writes.
            if (fail) --failures_left;
            lock.unlock();
            // Lowered before either throw, or a failed call would count as running for good and
            // its retry would look like an overlap.
            --in_flight;
            if (panic) throw std::logic_error("writer broke");
            if (fail) throw std::system_error(EIO, std::generic_category(), "write state.bin.tmp");
            // The real writer does the work in the end, so a later load() can read back what was
            // saved.
            write_state_file(dir, content);
        };
        return o;
    }
    void set_hold(bool h) {
        {
            // Changing the flag under the lock keeps a writer that has just tested it, but is not
            // yet asleep, from missing the wakeup.
            std::lock_guard lock(m);
            hold = h;
        }
        cv.notify_all();
    }
    int call_count() {
        std::lock_guard lock(m);
        return calls;
    }
};

TEST(MembershipSave, RetriesAFailedWriteAndGivesTheLastError) {
    EXPECT_EQ(MembershipOptions{}.retry_pauses[0], 50ms);
    EXPECT_EQ(MembershipOptions{}.retry_pauses[1], 100ms);
    struct Case {
        const char* name;
        int failures;
        bool panic;
        int calls;
        std::string error;
    };
    // A save makes one attempt plus one after each of the two pauses. One failure therefore takes
    // 2 calls, and 100 failures stop after 3 with the last error. An exception that is no I/O
    // error is retried in the same way, but reported with another prefix.
    const std::vector<Case> cases = {
        {"once", 1, false, 2, ""},
        {"always", 100, false, 3, "writing state.bin: write state.bin.tmp: Input/output error"},
        {"the writer breaks", 0, true, 3, "persist task panicked: task "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Writer w;
        w.failures_left = c.failures;
        w.panic = c.panic;
        // The real pauses, so their lengths can be seen.
        auto opts = w.options({50ms, 100ms});
        run(f.io, [&]() -> asio::awaitable<void> {
            auto a = co_await f.load(std::nullopt, opts);
            std::string err;
            try {
                co_await save_membership_state(a);
            } catch (const P2pError& e) {
                err = e.what();
            }
            if (c.error.empty()) {
                EXPECT_EQ(err, "");
            } else {
                EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
            }
            // The lock must be free after a failed save too, or each later save would wait
            // forever.
            EXPECT_FALSE(a->save_lock.locked());
        }());
        // Must be an ASSERT: `times` has one entry per call, and the indexing below would run past
        // its end if there were fewer.
        ASSERT_EQ(w.call_count(), c.calls);
        if (c.calls >= 2) {
            // Only the lower bound is checked, since a busy machine can stretch a pause but not
            // shorten it.
            EXPECT_GE(w.times[1] - w.times[0], 50ms);
        }
        if (c.calls >= 3) {
            EXPECT_GE(w.times[2] - w.times[1], 100ms);
        }
    }
}

TEST(MembershipSave, TheLaterSnapshotWinsAndWritesNeverOverlap) {
    Fixture f;
    Writer w;
    run(f.io, [&]() -> asio::awaitable<void> {
        auto a = co_await f.load(std::nullopt, w.options());
        auto ex = co_await asio::this_coro::executor;
        w.set_hold(true);
        int done = 0;
        // A success adds 1 and a failure 100, so `done` reaches 2 only when both saves succeeded.
        asio::co_spawn(ex, save_membership_state(a), [&](std::exception_ptr e) { done += e ? 100 : 1; });
        // Waits until the first write is in the writer, so its snapshot is already taken and
        // cannot include the project added next.
        co_await net::testing::eventually([&] { return w.call_count() == 1; });
        // A change made while the first write is held, and its own save.
        a->insert_project_if_absent("late", ProjectAuth{std::nullopt, fresh_id()});
        asio::co_spawn(ex, save_membership_state(a), [&](std::exception_ptr e) { done += e ? 100 : 1; });
        // Time enough for the second save to reach the writer if nothing held it back.
        co_await net::testing::sleep_for(50ms);
        EXPECT_EQ(w.call_count(), 1);  // the second waits for the first
        w.set_hold(false);
        co_await net::testing::eventually([&] { return done == 2; });
        auto reloaded = co_await f.load();
        // Read from disk: were the first save's older snapshot written last, "late" would be
        // missing here.
        EXPECT_TRUE(reloaded->find_project("late").has_value());
    }());
    EXPECT_EQ(w.most_in_flight.load(), 1);
}

TEST(MembershipSave, AnAbandonedSaveStillHoldsOffTheNextWrite) {
    Fixture f;
    Writer w;
    run(f.io, [&]() -> asio::awaitable<void> {
        auto a = co_await f.load(std::nullopt, w.options());
        w.set_hold(true);
        // The caller's time limit runs out while the write is on the pool.
        auto gave_up = co_await net::within(std::chrono::milliseconds(100), save_membership_state(a));
        // An empty result means the time limit ended the wait, not that the save finished.
        EXPECT_FALSE(gave_up.has_value());
        EXPECT_EQ(w.call_count(), 1);
        // The write still running on the pool keeps the lock, not the caller that left; releasing
        // it here would let the next save write at the same time.
        EXPECT_TRUE(a->save_lock.locked());
        auto ex = co_await asio::this_coro::executor;
        bool second_done = false;
        asio::co_spawn(ex, save_membership_state(a), [&](std::exception_ptr e) { second_done = !e; });
        co_await net::testing::sleep_for(50ms);
        EXPECT_EQ(w.call_count(), 1);
        w.set_hold(false);
        co_await net::testing::eventually([&] { return second_done; });
        // The state did not change between the two saves, yet the second one writes: an abandoned
        // save does not count its content as written.
        EXPECT_EQ(w.call_count(), 2);
    }());
    EXPECT_EQ(w.most_in_flight.load(), 1);
}

TEST(MembershipSave, OnlyAChangedStateIsWrittenAndWhatWasWrittenComesBack) {
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        Fixture f;
        Writer w;
        std::optional<StoreKey> key;
        if (sealed) key = key_of(7);
        const auto doc = fresh_id();
        run(f.io, [&]() -> asio::awaitable<void> {
            auto a = co_await f.load(key, w.options());
            co_await save_membership_state(a);
            co_await save_membership_state(a);
            // The second save found the state as the first had written it and never reached the
            // writer.
            EXPECT_EQ(w.call_count(), 1);
            a->insert_project_if_absent("p", ProjectAuth{std::nullopt, doc});
            co_await save_membership_state(a);
            EXPECT_EQ(w.call_count(), 2);
            // A save that failed wrote nothing: the next one writes.
            a->insert_project_if_absent("q", ProjectAuth{doc, doc});
            // Exactly the attempts one save makes, so the count goes from 2 to 5 and the next save
            // succeeds on its first call, the sixth.
            w.failures_left = 3;
            bool failed = false;
            try {
                co_await save_membership_state(a);
            } catch (const P2pError&) {
                failed = true;
            }
            EXPECT_TRUE(failed);
            EXPECT_EQ(w.call_count(), 5);
            co_await save_membership_state(a);
            EXPECT_EQ(w.call_count(), 6);

            // After a restart the file's content counts as written; a change still is written.
            auto b = co_await f.load(key, w.options());
            EXPECT_EQ(b->find_project("q"), (ProjectAuth{doc, doc}));
            co_await save_membership_state(b);
            EXPECT_EQ(w.call_count(), 6);
            b->remove_project("p");
            co_await save_membership_state(b);
            EXPECT_EQ(w.call_count(), 7);
            // Loaded without the Writer's options, straight from the file, to show that the
            // removal reached the disk and "q" survived it.
            auto c = co_await f.load(key);
            EXPECT_FALSE(c->find_project("p").has_value());
            EXPECT_TRUE(c->find_project("q").has_value());
        }());
    }
}

TEST(MembershipSave, AStateInMemoryWritesNothing) {
    asio::io_context io;
    auto pool = std::make_shared<base::rt::WorkerPool>(1);
    run(io, [&]() -> asio::awaitable<void> {
        auto a = MembershipAuth::in_memory(io.get_executor(), pool, generate_signing_key());
        // Held until the coroutine ends, so a save that tried to take the lock would hang the
        // test.
        auto held = a->save_lock.try_lock();
        // It does not even wait for the lock.
        co_await save_membership_state(a);
        EXPECT_FALSE(a->dir.has_value());
    }());
}

TEST(ProjectMap, AddingAPresentIdFailsAndAFailedSaveTakesTheEntryBack) {
    Fixture f;
    Writer w;
    run(f.io, [&]() -> asio::awaitable<void> {
        auto a = co_await f.load(std::nullopt, w.options());
        const ProjectAuth first{std::nullopt, fresh_id()};
        co_await add_project_auth(a, "p", first);
        std::string err;
        try {
            co_await add_project_auth(a, "p", ProjectAuth{std::nullopt, fresh_id()});
        } catch (const P2pError& e) {
            err = e.what();
        }
        EXPECT_EQ(err, "project p already exists");
        // The refused add must leave the first entry as it was, not overwrite it before failing.
        EXPECT_EQ(a->find_project("p"), first);
        // More than the three attempts of a save, so the add below cannot succeed on a retry.
        w.failures_left = 100;
        err.clear();
        try {
            co_await add_project_auth(a, "q", ProjectAuth{std::nullopt, fresh_id()});
        } catch (const P2pError& e) {
            err = e.what();
        }
        EXPECT_EQ(err.rfind("writing state.bin: ", 0), 0u) << err;
        // The entry goes in before the save and must come out when that fails, or memory would
        // list a project that a restart forgets.
        EXPECT_FALSE(a->find_project("q").has_value());
    }());
}

}  // namespace
}  // namespace norvex::p2p
