#include "net/blobs/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/files.hpp"
#include "base/sql/sql.hpp"
#include "base/testing/temp_dir.hpp"
#include "net/blobs/test_support.hpp"
#include "net/testing/run.hpp"

namespace norvex::net::blobs {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using net::testing::pattern;
using net::testing::run;
using testing::names_in;

void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The index rows as hash → size, read with the store closed.
std::map<std::string, std::int64_t> index_rows(const fs::path& dir) {
    auto db = base::sql::Connection::open((dir / "blobs.db").string());
    std::map<std::string, std::int64_t> out;
    auto st = db.prepare("SELECT hash, size FROM blobs");
    while (st.step()) out[st.row().get_text(0)] = st.row().get_i64(1);
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    std::shared_ptr<BlobStore> open() { return run(io_, BlobStore::open_dir(dir_.path())); }
    void close(std::shared_ptr<BlobStore>& s) {
        run(io_, s->shutdown());
        s.reset();
    }
    template <typename T>
    T go(asio::awaitable<T> aw) {
        return run(io_, std::move(aw));
    }

    asio::io_context io_;
    norvex::testing::TempDir dir_;
};

TEST_F(StoreTest, EmptyBlobIsKnownToEveryStore) {
    EXPECT_EQ(Hash::empty().hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(Hash::of({}), Hash::empty());
    EXPECT_EQ(Hash::from_hex("AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262"), Hash::empty());
    for (const char* bad : {"", "af13", "zf1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
                            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f326200"}) {
        EXPECT_FALSE(Hash::from_hex(bad).has_value()) << bad;
    }

    auto store = open();
    EXPECT_EQ(go(store->status(Hash::empty())), BlobStatus::Complete);
    EXPECT_TRUE(go(store->get_bytes(Hash::empty())).empty());
    auto added = go(store->add_bytes({}));
    EXPECT_EQ(added.hash, Hash::empty());
    EXPECT_EQ(added.size, 0u);
    close(store);
}

TEST_F(StoreTest, SameBytesAddedTwiceOrAtOnceGiveOneFile) {
    auto store = open();
    const Bytes a = pattern(3 * 1024 * 1024 + 17, 1);
    const Bytes b = pattern(100, 2);
    auto first = go(store->add_bytes(a));
    auto again = go(store->add_bytes(a));
    EXPECT_EQ(first.hash, Hash::of(a));
    EXPECT_EQ(first.size, a.size());
    EXPECT_EQ(first.format, BlobFormat::Raw);
    EXPECT_FALSE(first.tag.empty());
    EXPECT_EQ(again.tag, first.tag);

    // Concurrent adds of one blob race to the same name.
    auto [x, y] = go([&]() -> asio::awaitable<std::tuple<AddOutcome, AddOutcome>> {
        co_return co_await (store->add_bytes(b) && store->add_bytes(b));
    }());
    EXPECT_EQ(x.hash, y.hash);

    EXPECT_EQ(names_in(dir_ / "data"), (std::set<std::string>{Hash::of(a).hex(), Hash::of(b).hex()}));
    EXPECT_TRUE(names_in(dir_ / "temp").empty());
    EXPECT_EQ(go(store->status(Hash::of(a))), BlobStatus::Complete);
    EXPECT_EQ(go(store->size_of(Hash::of(a))), a.size());
    EXPECT_EQ(go(store->get_bytes(Hash::of(a))), a);
    EXPECT_EQ(go(store->get_bytes(Hash::of(b))), b);
    close(store);
    EXPECT_EQ(index_rows(dir_.path()).size(), 2u);

    // What was added survives a reopen, under its tag.
    store = open();
    EXPECT_EQ(go(store->get_bytes(Hash::of(a))), a);
    EXPECT_EQ(go(store->add_bytes(a)).tag, first.tag);
    close(store);
}

TEST_F(StoreTest, CrashLeftoversAreRepairedAtOpen) {
    const Bytes kept = pattern(5000, 1);       // file and row: untouched
    const Bytes unindexed = pattern(6000, 2);  // file renamed into place, row never written
    const Bytes fileless = pattern(7000, 3);   // row left behind by a file removed outside
    const Bytes torn = pattern(8000, 4);       // unindexed, under its name but with other bytes
    const Bytes resized = pattern(9000, 7);    // indexed, its file replaced by other bytes
    {
        auto store = open();
        go(store->add_bytes(kept));
        go(store->add_bytes(fileless));
        go(store->add_bytes(resized));
        close(store);
    }
    write_file(dir_ / "temp" / (Hash::of(kept).hex() + "-0011223344556677.part"), pattern(10, 9));
    write_file(dir_ / "data" / Hash::of(unindexed).hex(), unindexed);
    fs::remove(dir_ / "data" / Hash::of(fileless).hex());
    write_file(dir_ / "data" / Hash::of(torn).hex(), pattern(4000, 5));
    write_file(dir_ / "data" / Hash::of(resized).hex(), pattern(100, 8));
    write_file(dir_ / "data" / "notes.txt", pattern(3, 6));

    auto store = open();
    EXPECT_TRUE(names_in(dir_ / "temp").empty());
    struct Case {
        const char* name;
        const Bytes& bytes;
        BlobStatus status;
    };
    for (const Case& c : std::vector<Case>{{"kept", kept, BlobStatus::Complete},
                                           {"unindexed", unindexed, BlobStatus::Complete},
                                           {"fileless", fileless, BlobStatus::Absent},
                                           {"torn", torn, BlobStatus::Absent},
                                           {"resized", resized, BlobStatus::Absent}}) {
        EXPECT_EQ(go(store->status(Hash::of(c.bytes))), c.status) << c.name;
        if (c.status == BlobStatus::Complete) {
            EXPECT_EQ(go(store->get_bytes(Hash::of(c.bytes))), c.bytes) << c.name;
        }
    }
    EXPECT_EQ(names_in(dir_ / "data"),
              (std::set<std::string>{Hash::of(kept).hex(), Hash::of(unindexed).hex(), "notes.txt"}));
    close(store);
    EXPECT_EQ(index_rows(dir_.path()),
              (std::map<std::string, std::int64_t>{{Hash::of(kept).hex(), 5000}, {Hash::of(unindexed).hex(), 6000}}));
}

// A data file damaged in place (bit rot, another program) keeps its size, so the index still
// takes it for the blob; every read checks the content and drops what fails, whether it reads
// the whole blob or serves it in chunks, and whether it was read fine before. A reader that
// serves chunks fails before it has handed over the last one.
// The pieces read_verified hands over, joined; checks that they come in order.
Bytes read_in_pieces(asio::io_context& io, BlobStore& store, const Hash& h) {
    auto got = std::make_shared<Bytes>();
    run(io, store.read_verified(h, [got](std::uint64_t at, std::span<const std::uint8_t> piece) {
        if (at != got->size()) throw std::logic_error("a piece out of order");
        got->insert(got->end(), piece.begin(), piece.end());
    }));
    return *got;
}

TEST_F(StoreTest, ADamagedFileOfTheRightSizeIsNeverServed) {
    enum class Read { Whole, Reader, Pieces };
    struct Case {
        const char* what;
        bool read_first;  // served once while sound, then damaged
        Read how;
    };
    const Case cases[] = {
        {"whole, damaged before any read", false, Read::Whole},
        {"reader, damaged before any read", false, Read::Reader},
        {"pieces, damaged before any read", false, Read::Pieces},
        {"whole, damaged after a sound read", true, Read::Whole},
        {"reader, damaged after a sound read", true, Read::Reader},
        {"pieces, damaged after a sound read", true, Read::Pieces},
    };
    auto store = open();
    std::uint8_t seed = 10;
    for (const auto& c : cases) {
        const Bytes blob = pattern(2 * 1024 * 1024 + 3, seed++);
        const Hash h = go(store->add_bytes(blob)).hash;
        if (c.read_first) {
            EXPECT_EQ(go(store->get_bytes(h)), blob) << c.what;
            auto reader = go(store->open_reader(h));
            EXPECT_EQ(reader->size(), blob.size()) << c.what;
            EXPECT_EQ(read_in_pieces(io_, *store, h), blob) << c.what;
        }
        Bytes damaged = blob;
        damaged[damaged.size() / 2] ^= 0x01;
        write_file(dir_ / "data" / h.hex(), damaged);
        ASSERT_EQ(fs::file_size(dir_ / "data" / h.hex()), blob.size());
        const auto error = [&]() -> std::optional<BlobError::Kind> {
            try {
                switch (c.how) {
                    case Read::Whole: go(store->get_bytes(h)); break;
                    case Read::Reader: {
                        auto reader = go(store->open_reader(h));
                        std::uint64_t handed = 0;
                        try {
                            for (;;) {
                                auto chunk = go(reader->next());
                                if (chunk.empty()) break;
                                handed += chunk.size();
                            }
                        } catch (const BlobError&) {
                            EXPECT_LT(handed, blob.size()) << c.what;
                            throw;
                        }
                        break;
                    }
                    case Read::Pieces: read_in_pieces(io_, *store, h); break;
                }
            } catch (const BlobError& e) {
                return e.kind();
            }
            return std::nullopt;
        }();
        EXPECT_EQ(error, BlobError::Kind::NotFound) << c.what;
        EXPECT_EQ(go(store->status(h)), BlobStatus::Absent) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "data" / h.hex())) << c.what;
        // The blob can come back whole.
        EXPECT_EQ(go(store->add_bytes(blob)).hash, h) << c.what;
        EXPECT_EQ(go(store->get_bytes(h)), blob) << c.what;
    }
    close(store);
    EXPECT_EQ(index_rows(dir_.path()).size(), std::size(cases));
}

TEST_F(StoreTest, DeletedIndexIsRebuiltFromTheFiles) {
    const Bytes a = pattern(4096, 1), b = pattern(1, 2);
    {
        auto store = open();
        go(store->add_bytes(a));
        go(store->add_bytes(b));
        close(store);
    }
    fs::remove(dir_ / "blobs.db");
    auto store = open();
    EXPECT_EQ(go(store->get_bytes(Hash::of(a))), a);
    EXPECT_EQ(go(store->get_bytes(Hash::of(b))), b);
    close(store);
    EXPECT_EQ(index_rows(dir_.path()),
              (std::map<std::string, std::int64_t>{{Hash::of(a).hex(), 4096}, {Hash::of(b).hex(), 1}}));
}

TEST_F(StoreTest, AbsentBlobsUnusableFoldersAndAClosedStoreFail) {
    auto kind_of = [&](auto aw) -> std::optional<BlobError::Kind> {
        try {
            go(std::move(aw));
        } catch (const BlobError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    auto store = open();
    const Hash absent = Hash::of(pattern(10, 1));
    EXPECT_EQ(go(store->status(absent)), BlobStatus::Absent);
    EXPECT_EQ(kind_of(store->get_bytes(absent)), BlobError::Kind::NotFound);
    EXPECT_EQ(kind_of(store->open_reader(absent)), BlobError::Kind::NotFound);
    close(store);

    norvex::testing::TempDir other;
    write_file(other / "data", pattern(1, 1));
    EXPECT_EQ(kind_of(BlobStore::open_dir(other.path())), BlobError::Kind::Io);

    store = open();
    go(store->shutdown());
    EXPECT_EQ(kind_of(store->add_bytes(pattern(5, 5))), BlobError::Kind::Io);
    EXPECT_EQ(kind_of(store->status(absent)), BlobError::Kind::Io);
}

TEST_F(StoreTest, WriterPublishesOnlyVerifiedBytesAndReadsAsPartialMeanwhile) {
    auto store = open();
    const Bytes good = pattern(2 * 1024 * 1024 + 5, 1);
    const Hash h = Hash::of(good);
    go([&]() -> asio::awaitable<void> {
        {
            auto w = co_await store->begin_write(h, good.size());
            EXPECT_EQ(co_await store->status(h), BlobStatus::Partial);
            co_await w->write(std::span(good).first(1000));
            // Dropped half-way: nothing is kept.
        }
        EXPECT_EQ(co_await store->status(h), BlobStatus::Absent);

        Bytes bad = good;
        bad.back() ^= 1;
        {
            auto w = co_await store->begin_write(h, bad.size());
            co_await w->write(bad);
            bool mismatch = false;
            try {
                co_await w->commit();
            } catch (const BlobError& e) {
                mismatch = e.kind() == BlobError::Kind::Mismatch;
            }
            EXPECT_TRUE(mismatch);
        }
        EXPECT_EQ(co_await store->status(h), BlobStatus::Absent);

        auto w = co_await store->begin_write(h, good.size());
        co_await w->write(std::span(good).first(12345));
        co_await w->write(std::span(good).subspan(12345));
        co_await w->commit();
        EXPECT_EQ(co_await store->status(h), BlobStatus::Complete);
        EXPECT_EQ(co_await store->get_bytes(h), good);

        auto r = co_await store->open_reader(h);
        Bytes back;
        for (;;) {
            auto chunk = co_await r->next();
            if (chunk.empty()) break;
            back.insert(back.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(back, good);
    }());
    // The dropped writer's file goes on the store's threads; shutting down waits for them.
    close(store);
    EXPECT_TRUE(names_in(dir_ / "temp").empty());
    EXPECT_EQ(names_in(dir_ / "data"), std::set<std::string>{h.hex()});
}

// `bytes` in the pieces a download's reads hand over.
asio::awaitable<void> write_in_pieces(BlobWriter& w, const Bytes& bytes) {
    constexpr std::size_t kPiece = 256 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        co_await w.write(std::span(bytes).subspan(at, std::min(kPiece, bytes.size() - at)));
    }
}

// The sink of the stored bytes sees whole runs in order and nothing past one it failed on: a
// watcher that decrypts them as they land would otherwise take a run after a gap. The failure
// comes out of the write or commit waiting for that run, and nothing of the blob is kept.
TEST_F(StoreTest, TheStoredSinkIsShownNoRunAfterOneItFailedOn) {
    auto store = open();
    struct Case {
        const char* name;
        std::optional<std::uint64_t> fail_at;  // the offset of the run whose call throws
        std::uint8_t seed;                     // of the case's own blob
    };
    for (const Case& c :
         {Case{"none fails", std::nullopt, 11}, Case{"the first fails", 0, 12},
          Case{"a middle one fails", 2 * 1024 * 1024, 13}, Case{"the last fails", 5 * 1024 * 1024, 14}}) {
        SCOPED_TRACE(c.name);
        // Each its own blob: one stored by a case before is never written again.
        const Bytes bytes = pattern(5 * 1024 * 1024 + 777, c.seed);
        const Hash h = Hash::of(bytes);
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::size_t>> runs;  // offset, length
        Bytes seen;
        auto sink = [&](std::uint64_t offset, const BlobStore::StoredRun& run) {
            std::lock_guard lock(mutex);
            runs.emplace_back(offset, run->size());
            seen.insert(seen.end(), run->begin(), run->end());
            if (c.fail_at == offset) throw std::runtime_error("the sink's disk is full");
        };
        std::optional<std::string> error;
        go([&]() -> asio::awaitable<void> {
            auto w = co_await store->begin_write(h, bytes.size(), sink);
            try {
                co_await write_in_pieces(*w, bytes);
                co_await w->commit();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            if (error) co_await w->discard();
        }());
        // Runs start where the one before ended; the last one seen is the one that failed.
        std::uint64_t next = 0;
        for (const auto& [at, length] : runs) {
            EXPECT_EQ(at, next);
            next = at + length;
        }
        EXPECT_TRUE(seen.size() <= bytes.size() && std::equal(seen.begin(), seen.end(), bytes.begin()));
        if (c.fail_at) {
            EXPECT_EQ(error, "the sink's disk is full");
            ASSERT_FALSE(runs.empty());
            EXPECT_EQ(runs.back().first, *c.fail_at);
            EXPECT_EQ(go(store->status(h)), BlobStatus::Absent);
        } else {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(seen.size(), bytes.size());
            EXPECT_EQ(go(store->get_bytes(h)), bytes);
        }
    }
    close(store);
    EXPECT_TRUE(names_in(dir_ / "temp").empty());
}

// A run the sink keeps is the sink's to read for as long as it holds it: the writer's later runs
// never land in its buffer, while the runs let go at once are filled again. Kept runs are checked
// only after the whole blob went through, when any buffer that could be taken back has been.
TEST_F(StoreTest, ARunTheStoredSinkKeepsStaysAsItWasStoredWhileItIsHeld) {
    auto store = open();
    const Bytes bytes = pattern(7 * 1024 * 1024 + 321, 21);
    const Hash h = Hash::of(bytes);
    std::mutex mutex;
    struct Kept {
        std::uint64_t offset;
        std::size_t size;  // as the sink was shown it
        BlobStore::StoredRun run;
    };
    std::vector<Kept> kept;
    std::size_t seen = 0;
    auto sink = [&](std::uint64_t offset, const BlobStore::StoredRun& run) {
        std::lock_guard lock(mutex);
        // Every other run is let go as the call returns.
        if (seen++ % 2 == 0) kept.push_back(Kept{offset, run->size(), run});
    };
    go([&]() -> asio::awaitable<void> {
        auto w = co_await store->begin_write(h, bytes.size(), sink);
        co_await write_in_pieces(*w, bytes);
        co_await w->commit();
    }());
    EXPECT_GE(seen, 7u);
    ASSERT_FALSE(kept.empty());
    for (const auto& [offset, size, run] : kept) {
        SCOPED_TRACE(offset);
        ASSERT_GT(size, 0u);
        ASSERT_EQ(run->size(), size);
        ASSERT_LE(offset + size, bytes.size());
        EXPECT_TRUE(std::equal(run->begin(), run->end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
    EXPECT_EQ(go(store->get_bytes(h)), bytes);
    kept.clear();
    close(store);
}

// A commit given work for the meantime hands it the verified bytes while their file is synced:
// they read through read_at and read_verified, never as a complete blob before the file is on
// disk. The work's failure comes out unchanged and keeps the blob; bytes that change on disk
// meanwhile are not published; bytes that do not match never reach the work.
// Holds the blob's sync until the work in the meantime is done, so both orders of the two are
// seen where they matter.
struct SyncGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    static void hold(int, void* self) {
        auto& g = *static_cast<SyncGate*>(self);
        std::unique_lock lock(g.mutex);
        // Bounded, so a broken commit fails the test instead of hanging it.
        g.opened.wait_for(lock, std::chrono::seconds(60), [&] { return g.open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

TEST_F(StoreTest, CommitMeanwhileReadsTheVerifiedBytesBeforeTheBlobIsComplete) {
    enum class Then { Read, Fail, DamageFile, Mismatch };
    struct Case {
        const char* what;
        Then then;
        BlobStatus after;
    };
    const Case cases[] = {
        {"reads the bytes", Then::Read, BlobStatus::Complete},
        {"fails", Then::Fail, BlobStatus::Complete},
        {"finds the file changed", Then::DamageFile, BlobStatus::Absent},
        {"bytes that do not match", Then::Mismatch, BlobStatus::Absent},
    };
    auto store = open();
    std::uint8_t seed = 40;
    for (const auto& c : cases) {
        // More pieces than a read holds ahead, so the reading side waits for the sink.
        const Bytes blob = pattern(4 * 1024 * 1024 + 7, seed++);
        const Hash h = Hash::of(blob);
        Bytes sent = blob;
        if (c.then == Then::Mismatch) sent[100] ^= 1;
        bool ran = false;
        std::string error;
        SyncGate gate;
        base::set_fsync_observer(&SyncGate::hold, &gate);
        go([&]() -> asio::awaitable<void> {
            auto w = co_await store->begin_write(h, sent.size());
            co_await w->write(sent);
            BlobWriter::Meanwhile meanwhile = [&]() -> asio::awaitable<void> {
                ran = true;
                struct Release {
                    SyncGate& g;
                    ~Release() { g.release(); }
                } release{gate};
                EXPECT_EQ(co_await store->status(h), BlobStatus::Partial) << c.what;
                EXPECT_EQ(co_await store->size_of(h), std::nullopt) << c.what;
                EXPECT_EQ(co_await store->readable_size(h), blob.size()) << c.what;
                EXPECT_EQ(co_await store->read_at(h, blob.size() - 3, 3), Bytes(blob.end() - 3, blob.end())) << c.what;
                if (c.then == Then::Fail) throw std::runtime_error("the work failed");
                if (c.then == Then::DamageFile) {
                    const auto temps = names_in(dir_ / "temp");
                    EXPECT_EQ(temps.size(), 1u) << c.what;
                    Bytes damaged = blob;
                    damaged[damaged.size() / 2] ^= 1;
                    write_file(dir_ / "temp" / *temps.begin(), damaged);
                }
                auto got = std::make_shared<Bytes>();
                // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
                BlobStore::PieceSink keep = [got](std::uint64_t, std::span<const std::uint8_t> piece) {
                    got->insert(got->end(), piece.begin(), piece.end());
                };
                co_await store->read_verified(h, std::move(keep));
                EXPECT_EQ(*got, blob) << c.what;
            };
            try {
                co_await w->commit(std::move(meanwhile));
            } catch (const std::exception& e) {
                error = e.what();
            }
        }());
        base::set_fsync_observer(nullptr, nullptr);
        switch (c.then) {
            case Then::Read: EXPECT_EQ(error, "") << c.what; break;
            case Then::Fail: EXPECT_EQ(error, "the work failed") << c.what; break;
            case Then::DamageFile: EXPECT_NE(error, "") << c.what; break;
            case Then::Mismatch: EXPECT_NE(error.find("match"), std::string::npos) << error; break;
        }
        EXPECT_EQ(ran, c.then != Then::Mismatch) << c.what;
        EXPECT_EQ(go(store->status(h)), c.after) << c.what;
        EXPECT_EQ(fs::exists(dir_ / "data" / h.hex()), c.after == BlobStatus::Complete) << c.what;
        if (c.after == BlobStatus::Complete) {
            EXPECT_EQ(read_in_pieces(io_, *store, h), blob) << c.what;
        }
    }
    // A sink that gives up half-way ends the read with its own failure.
    const Hash h = go(store->add_bytes(pattern(4 * 1024 * 1024 + 7, 40))).hash;
    int given = 0;
    try {
        go(store->read_verified(h, [&](std::uint64_t, std::span<const std::uint8_t>) {
            if (++given == 2) throw std::invalid_argument("sink full");
        }));
        ADD_FAILURE() << "the sink's failure was lost";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "sink full");
    }
    EXPECT_EQ(given, 2);
    close(store);
    EXPECT_TRUE(names_in(dir_ / "temp").empty());
}

}  // namespace
}  // namespace norvex::net::blobs
