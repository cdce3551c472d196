// Sync sessions between our implementation and the reference, in every pairing, over
// length-prefixed frames through pipes: the loop the plain-share protocol runs, with a relay
// in the middle that counts rounds and keeps the transcript.

#include "automerge/sync.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <random>
#include <tuple>
#include <thread>

#include "automerge/columns.hpp"
#include "automerge/oracle_support.hpp"
#include "base/testing/temp_dir.hpp"

extern char** environ;

namespace norvex::automerge {
namespace {

namespace fs = std::filesystem;
using testing::oracle;
using testing::oracle_available;
using testing::read_bytes;

Document small_history(char actor_char, int n) {
    Document d;
    d.set_actor(ActorId::from_hex(std::string(32, actor_char)));
    for (int i = 0; i < n; ++i) {
        auto tx = d.transaction();
        tx.put(ObjId::root(), "k" + std::to_string(i % 7), Scalar::integer(i));
        tx.commit(i);
    }
    return d;
}

TEST(SyncCodec, FilterHoldsEveryHashItWasBuiltFrom) {
    Document d = small_history('a', 300);
    std::vector<ChangeHash> hashes;
    for (const auto& c : d.changes()) hashes.push_back(c.hash());
    auto bloom = sync::BloomFilter::from_hashes(hashes);
    EXPECT_EQ(bloom.encode().size(), 2 + 1 + 1 + 300 * 10 / 8);  // entries, 10 bits, 7 probes
    auto again = sync::BloomFilter::decode(bloom.encode());
    for (const auto& h : hashes) EXPECT_TRUE(again.contains(h));
    EXPECT_FALSE(sync::BloomFilter().contains(hashes[0]));
    EXPECT_TRUE(sync::BloomFilter().encode().empty());
}

// A message of each version, cut anywhere or with a field forged, is refused with the
// library's error, never a crash.
TEST(SyncCodec, DamagedMessagesAreRefused) {
    Document a = small_history('a', 5);
    Document b = small_history('b', 3);
    sync::State sa, sb;
    auto first = sync::generate(a, sa);
    sync::receive(b, sb, *first);
    auto reply = sync::generate(b, sb);  // of the second version, our side announced it
    ASSERT_TRUE(reply && reply->v2);
    sync::receive(a, sa, *reply);
    auto with_changes = sync::generate(a, sa);
    ASSERT_TRUE(with_changes && !with_changes->document.empty());
    for (const auto& msg : {*first, *reply, *with_changes}) {
        auto bytes = msg.encode();
        // The capabilities are optional, so the three bytes before the end may go.
        for (size_t n = 0; n + 3 < bytes.size(); ++n) {
            EXPECT_THROW(sync::Message::decode(std::span<const uint8_t>(bytes).first(n)), Error)
                << "cut at " << n << " of " << bytes.size();
        }
    }
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    std::vector<uint8_t> probes{0x42, 0, 0, 1, 0, 4, 1, 10, 100, 0xff, 0};
    std::vector<Row> rows = {
        {"another type", {0x41, 0, 0, 0, 0}, "not a sync message"},
        {"heads beyond the input", {0x42, 0x80, 0x01, 0, 0, 0}, "larger than the input"},
        {"filter with a hundred probes", probes, "bloom filter with 100 probes"},
        {"filter bits missing", {0x42, 0, 0, 1, 0, 3, 9, 10, 7, 0}, "unexpected end"},
        {"a change that is a document", {}, "expected a change chunk"},
    };
    auto doc_in_v1 = std::vector<uint8_t>{0x42, 0, 0, 0, 1};
    auto saved = a.save();
    detail::put_uleb(doc_in_v1, saved.size());
    doc_in_v1.insert(doc_in_v1.end(), saved.begin(), saved.end());
    rows.back().bytes = doc_in_v1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        try {
            sync::Message::decode(r.bytes);
            ADD_FAILURE() << "decoded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
        }
    }
}

// A message carrying a whole saved document (and maybe changes after it) ends the same taken in
// as it arrived or taken apart first: the same document, actor kept, and the same session state;
// a document damaged inside is refused when taken in and changes nothing.
TEST(SyncCodec, AWholeDocumentTakenInAsItArrivedEndsAsTakenApart) {
    struct Case {
        const char* name;
        int own;           // changes the receiver holds before
        bool more;         // changes of the sender's after the document, in the same message
        bool damaged;      // a byte of the document's contents changed, its checksum made to fit
    };
    const std::vector<Case> cases = {
        {"into an empty document", 0, false, false},
        {"into an empty document, with changes after it", 0, true, false},
        {"into a document with history of its own", 3, false, false},
        {"damaged inside, into an empty document", 0, false, true},
        {"damaged inside, into a document with history", 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document sender = small_history('a', 12);
        sync::Message m;
        m.v2 = true;
        m.reads_v2 = true;
        m.document = sender.save();
        if (c.damaged) {
            auto h = detail::read_chunk_header(m.document);
            std::vector<uint8_t> contents(h.contents.begin(), h.contents.end());
            contents[contents.size() / 2] ^= 0x5a;
            m.document = detail::wrap_chunk(0, contents);
        }
        if (c.more) {
            auto tx = sender.transaction();
            tx.put(ObjId::root(), "after", Scalar::str("the document"));
            tx.commit(99);
            m.changes.push_back(sender.changes().back());
        }
        m.heads = sender.heads();
        const auto bytes = m.encode();

        Document start = c.own ? small_history('b', c.own) : Document();
        const auto start_saved = start.save();
        Document apart = start.clone(), whole = start.clone();
        sync::State apart_state, whole_state;
        std::optional<std::string> apart_error, whole_error;
        try {
            sync::receive(apart, apart_state, sync::Message::decode(bytes));
        } catch (const Error& e) {
            apart_error = e.what();
        }
        try {
            sync::receive(whole, whole_state, sync::Received::decode(bytes));
        } catch (const Error& e) {
            whole_error = e.what();
        }
        if (c.damaged) {
            EXPECT_TRUE(apart_error.has_value());
            ASSERT_TRUE(whole_error.has_value());
            EXPECT_EQ(whole.save(), start_saved);
            EXPECT_EQ(whole.actor(), start.actor());
            continue;
        }
        ASSERT_FALSE(apart_error) << *apart_error;
        ASSERT_FALSE(whole_error) << *whole_error;
        EXPECT_EQ(whole.heads(), apart.heads());
        ASSERT_EQ(whole.changes().size(), apart.changes().size());
        for (size_t i = 0; i < whole.changes().size(); ++i) {
            EXPECT_EQ(whole.changes()[i].hash(), apart.changes()[i].hash()) << "change " << i;
        }
        EXPECT_EQ(whole.save(), apart.save());
        EXPECT_EQ(whole.actor(), start.actor());
        EXPECT_EQ(whole_state.shared_heads, apart_state.shared_heads);
        EXPECT_EQ(whole_state.last_sent_heads, apart_state.last_sent_heads);
        EXPECT_EQ(whole_state.their_heads, apart_state.their_heads);
        EXPECT_EQ(whole_state.their_need, apart_state.their_need);
        EXPECT_EQ(whole_state.their_have, apart_state.their_have);
        EXPECT_EQ(whole_state.sent_hashes, apart_state.sent_hashes);
        EXPECT_EQ(whole_state.in_flight, apart_state.in_flight);
        EXPECT_EQ(whole_state.their_v2, apart_state.their_v2);
        // The next message each side sends is the same too.
        auto apart_next = sync::generate(apart, apart_state);
        auto whole_next = sync::generate(whole, whole_state);
        ASSERT_EQ(apart_next.has_value(), whole_next.has_value());
        if (apart_next) {
            EXPECT_EQ(whole_next->encode(), apart_next->encode());
        }
    }
    // A document whose checksum does not fit is refused before anything is taken in.
    Document sender = small_history('a', 3);
    sync::Message m;
    m.v2 = true;
    m.document = sender.save();
    m.document[m.document.size() / 2] ^= 0x5a;
    try {
        sync::Received::decode(m.encode());
        ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("checksum mismatch"), std::string::npos) << e.what();
    }
}

// The filter is as selective as its parameters promise (about 0.8 % false positives at 10
// bits and 7 probes): a filter with fewer effective probes or bits still holds every hash
// it was built from, but lets through far more that it was not.
TEST(SyncCodec, FilterFalsePositivesStayRare) {
    std::mt19937_64 rng(7);
    auto random_hash = [&] {
        ChangeHash h;
        for (auto& b : h.bytes) b = static_cast<uint8_t>(rng());
        return h;
    };
    std::vector<ChangeHash> members(1000);
    for (auto& h : members) h = random_hash();
    const auto bloom = sync::BloomFilter::from_hashes(members);
    size_t false_positives = 0;
    const size_t tries = 20000;
    for (size_t i = 0; i < tries; ++i) false_positives += bloom.contains(random_hash());
    EXPECT_LT(false_positives, tries * 15 / 1000) << false_positives << " of " << tries;
}

// ---- two of our peers in one thread, every message through its bytes ----

struct PairRun {
    size_t rounds = 0;
    size_t changes_sent = 0;      // carried in messages without a whole document
    size_t duplicates = 0;        // of those, changes the receiver already had
    size_t whole_documents = 0;
    bool asked_after_changes = false;  // a need named after changes had arrived
};

PairRun sync_pair(Document& a, sync::State& sa, Document& b, sync::State& sb) {
    PairRun run;
    bool changes_arrived = false;
    auto deliver = [&](const sync::Message& out, Document& to, sync::State& st) {
        const auto m = sync::Message::decode(out.encode());
        if (!out.document.empty()) {
            ++run.whole_documents;
        } else {
            run.changes_sent += m.changes.size();
            for (const auto& c : m.changes) run.duplicates += to.change_by_hash(c.hash()).has_value();
        }
        if (changes_arrived && !m.need.empty()) run.asked_after_changes = true;
        changes_arrived = changes_arrived || !m.changes.empty();
        sync::receive(to, st, m);
    };
    for (run.rounds = 1; run.rounds <= 40; ++run.rounds) {
        const auto from_a = sync::generate(a, sa);
        if (from_a) deliver(*from_a, b, sb);
        const auto from_b = sync::generate(b, sb);
        if (from_b) deliver(*from_b, a, sa);
        if (!from_a && !from_b) return run;
    }
    ADD_FAILURE() << "no end after 40 rounds";
    return run;
}

void edit(Document& d, char actor_char, int n, int64_t at) {
    d.set_actor(ActorId::from_hex(std::string(32, actor_char)));
    for (int i = 0; i < n; ++i) {
        auto tx = d.transaction();
        tx.put(ObjId::root(), std::string(1, actor_char) + std::to_string(i % 5), Scalar::integer(i));
        tx.commit(at + i);
    }
}

Heads merged_heads(const Document& a, const Document& b) {
    Document m = a.clone();
    m.merge(b);
    return m.heads();
}

// Without the oracle: two of our peers reach the same history in a few rounds, each change
// crossing once, from any start, with a filter's false positive in the way, and again after
// both went on editing (one side keeping its state, the other starting afresh) or after one
// side lost everything.
TEST(SyncPair, OurPeersConvergeAndSendEachChangeOnce) {
    struct Start {
        const char* name;
        int base, a_own, b_own;
        size_t max_rounds;
    };
    const Start starts[] = {
        {"identical", 40, 0, 0, 2},
        {"one side empty", 0, 30, 0, 3},
        {"diverged on a long history", 200, 12, 7, 4},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        Document a = small_history('0', s.base);
        Document b = s.base > 0 ? a.clone() : Document();
        edit(a, 'a', s.a_own, 1000);
        edit(b, 'b', s.b_own, 2000);
        const Heads want = merged_heads(a, b);
        sync::State sa, sb;
        const auto run = sync_pair(a, sa, b, sb);
        EXPECT_EQ(a.heads(), want);
        EXPECT_EQ(b.heads(), want);
        EXPECT_LE(run.rounds, s.max_rounds);
        EXPECT_EQ(run.duplicates, 0u);
        if (run.whole_documents == 0) {
            EXPECT_EQ(run.changes_sent, size_t(s.a_own + s.b_own));
        }
    }

    // One of B's changes is tried at times until it is a false positive of A's filter. Held
    // back as the first of B's own, it waits for A to ask for it by hash while what depends on
    // it crosses. Held back behind a change A lacks, it must cross with that change: the filter
    // speaks only for changes whose dependencies A holds, so A never has to ask.
    struct FalsePositive {
        const char* name;
        int before;  // B's own changes before the one held back
        int after;   // changes that depend on it
        bool asked;
        size_t max_rounds;
    };
    const FalsePositive positives[] = {
        {"B's first own change", 0, 2, true, 5},
        {"a dependent of a change A lacks", 1, 1, false, 3},
        {"deep behind a change A lacks, with dependents", 3, 2, false, 3},
    };
    for (const auto& fp : positives) {
        SCOPED_TRACE(fp.name);
        const Document base = small_history('0', 50);
        Document a = base.clone();
        edit(a, 'a', 3, 1000);
        std::vector<ChangeHash> a_hashes;
        for (const auto& c : a.changes()) a_hashes.push_back(c.hash());
        const auto a_filter = sync::BloomFilter::from_hashes(a_hashes);
        Document b_before = base.clone();
        edit(b_before, 'b', fp.before, 3000);
        // The change it depends on must be one A's filter does not hold by chance too.
        if (fp.before > 0) {
            ASSERT_FALSE(a_filter.contains(b_before.heads().front()));
        }
        Document b;
        bool held_back = false;
        for (int64_t at = 5000; !held_back && at < 6000; ++at) {
            b = b_before.clone();
            b.set_actor(ActorId::from_hex(std::string(32, 'b')));
            auto tx = b.transaction();
            tx.put(ObjId::root(), "b", Scalar::integer(at));
            tx.commit(at);
            held_back = a_filter.contains(b.heads().front());
        }
        ASSERT_TRUE(held_back) << "no false positive in a thousand tries";
        for (int i = 0; i < fp.after; ++i) {
            auto tx = b.transaction();
            tx.put(ObjId::root(), "after" + std::to_string(i), Scalar::integer(i));
            tx.commit(9000 + i);
        }
        ASSERT_EQ(b.changes().size(), size_t(50 + fp.before + 1 + fp.after));
        const Heads want = merged_heads(a, b);
        sync::State sa, sb;
        const auto run = sync_pair(a, sa, b, sb);
        EXPECT_EQ(a.heads(), want);
        EXPECT_EQ(b.heads(), want);
        EXPECT_EQ(run.asked_after_changes, fp.asked);
        EXPECT_EQ(run.duplicates, 0u);
        EXPECT_EQ(run.whole_documents, 0u);
        EXPECT_EQ(run.changes_sent, size_t(3 + fp.before + 1 + fp.after));
        EXPECT_LE(run.rounds, fp.max_rounds);
    }

    // A second session after more edits: A keeps its state, B starts afresh; only the new
    // changes cross. Then B loses everything and A, keeping its state, sends it all again.
    {
        Document a = small_history('0', 100);
        Document b = a.clone();
        edit(a, 'a', 5, 1000);
        edit(b, 'b', 5, 2000);
        sync::State sa, sb;
        sync_pair(a, sa, b, sb);
        ASSERT_EQ(a.heads(), b.heads());
        edit(a, 'c', 4, 3000);
        edit(b, 'd', 3, 4000);
        sb = sync::State{};
        const Heads want = merged_heads(a, b);
        auto run = sync_pair(a, sa, b, sb);
        EXPECT_EQ(a.heads(), want);
        EXPECT_EQ(b.heads(), want);
        EXPECT_EQ(run.duplicates, 0u);
        EXPECT_EQ(run.changes_sent, 7u);
        EXPECT_LE(run.rounds, 4u);

        Document lost;
        sb = sync::State{};
        run = sync_pair(a, sa, lost, sb);
        EXPECT_EQ(lost.heads(), a.heads());
        EXPECT_LE(run.rounds, 4u);
    }
}

// ---- frames over file descriptors: an 8-byte little-endian length, then the body ----

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {Fd(fds[0]), Fd(fds[1])};
}

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) throw std::runtime_error("writing frame");
        p += k;
        n -= static_cast<size_t>(k);
    }
}

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::read(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

using Frame = std::optional<std::vector<uint8_t>>;

void write_frame(int fd, const Frame& body) {
    uint64_t n = body ? body->size() : 0;
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
    write_all(fd, len, 8);
    if (n > 0) write_all(fd, body->data(), body->size());
}

Frame read_frame(int fd) {
    uint8_t len[8];
    if (!read_all(fd, len, 8)) throw std::runtime_error("reading frame length");
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(len[i]) << (8 * i);
    if (n == 0) return std::nullopt;
    if (n > (uint64_t{64} << 20)) throw std::runtime_error("peer sent oversized frame");
    std::vector<uint8_t> body(n);
    if (!read_all(fd, body.data(), body.size())) throw std::runtime_error("reading frame body");
    return body;
}

// ---- one side of a session, as the plain-share loop runs it ----

size_t run_session(Document& doc, sync::State& st, bool speaks_first, int in, int out) {
    for (size_t rounds = 1; rounds <= 10000; ++rounds) {
        if (speaks_first) {
            auto mine = sync::generate(doc, st);
            write_frame(out, mine ? Frame(mine->encode()) : std::nullopt);
            auto theirs = read_frame(in);
            if (theirs) {
                sync::receive(doc, st, sync::Message::decode(*theirs));
            } else if (!mine) {
                return rounds;
            }
        } else {
            auto theirs = read_frame(in);
            if (theirs) sync::receive(doc, st, sync::Message::decode(*theirs));
            auto mine = sync::generate(doc, st);
            write_frame(out, mine ? Frame(mine->encode()) : std::nullopt);
            if (!theirs && !mine) return rounds;
        }
    }
    throw std::runtime_error("sync did not converge within 10000 rounds");
}

struct SessionPlan {
    std::vector<fs::path> apply;  // change chunks applied before the session
    bool fresh = true;            // false: keep the sync state of the session before
};

struct PeerPlan {
    fs::path doc;
    bool speaks_first = false;
    std::vector<SessionPlan> sessions;
};

struct SessionOutcome {
    size_t rounds = 0;
    Heads heads;
};

// A peer talks with the relay through two pipes, of which the relay holds one end each.
class Peer {
public:
    virtual ~Peer() = default;
    int to_peer() const { return to_peer_.get(); }
    int from_peer() const { return from_peer_.get(); }
    // Closes the relay's ends, so a peer blocked on them fails.
    void hang_up() {
        to_peer_.reset();
        from_peer_.reset();
    }
    virtual std::vector<SessionOutcome> finish() = 0;

protected:
    Fd to_peer_, from_peer_;
};

class OurPeer : public Peer {
public:
    explicit OurPeer(PeerPlan plan) {
        Pipe in = make_pipe(), out = make_pipe();
        to_peer_ = std::move(in.write);
        from_peer_ = std::move(out.read);
        thread_ = std::thread([this, plan = std::move(plan), in = std::move(in.read),
                               out = std::move(out.write)]() mutable {
            try {
                Document doc = Document::load(read_bytes(plan.doc));
                sync::State st;
                for (const auto& s : plan.sessions) {
                    std::vector<Change> extra;
                    for (const auto& f : s.apply) extra.push_back(Change::decode(read_bytes(f)));
                    doc.apply_changes(extra);
                    if (s.fresh) st = sync::State{};
                    size_t rounds = run_session(doc, st, plan.speaks_first, in.get(), out.get());
                    outcomes_.push_back({rounds, doc.heads()});
                }
            } catch (...) {
                // Handed to the test through finish(); the pipes close as the thread ends.
                error_ = std::current_exception();
            }
        });
    }
    ~OurPeer() override {
        if (thread_.joinable()) {
            hang_up();
            thread_.join();
        }
    }
    std::vector<SessionOutcome> finish() override {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        return outcomes_;
    }

private:
    std::thread thread_;
    std::vector<SessionOutcome> outcomes_;
    std::exception_ptr error_;
};

class OraclePeer : public Peer {
public:
    OraclePeer(const PeerPlan& plan, const fs::path& dir) {
        static int serial = 0;
        fs::path plan_file = dir / ("plan" + std::to_string(++serial) + ".json");
        out_ = dir / ("result" + std::to_string(serial) + ".json");
        nlohmann::json j;
        j["doc"] = plan.doc.string();
        j["speaks_first"] = plan.speaks_first;
        j["out"] = out_.string();
        j["sessions"] = nlohmann::json::array();
        for (const auto& s : plan.sessions) {
            nlohmann::json files = nlohmann::json::array();
            for (const auto& f : s.apply) files.push_back(f.string());
            j["sessions"].push_back({{"apply", files}, {"fresh", s.fresh}});
        }
        std::ofstream(plan_file) << j.dump();

        Pipe in = make_pipe(), out = make_pipe();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in.read.get(), 0);
        posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
        std::string script = (norvex::testing::source_dir() / "automerge" / "oracle" / "oracle.mjs").string();
        std::string plan_arg = plan_file.string();
        char node[] = "node", cmd[] = "sync-peer";
        char* argv[] = {node, script.data(), cmd, plan_arg.data(), nullptr};
        int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error(std::string("cannot start node: ") + std::strerror(rc));
        to_peer_ = std::move(in.write);
        from_peer_ = std::move(out.read);
    }
    ~OraclePeer() override {
        if (pid_ > 0) {
            hang_up();
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::vector<SessionOutcome> finish() override {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the oracle peer failed");
        }
        auto j = nlohmann::json::parse(norvex::testing::read_file(out_));
        std::vector<SessionOutcome> out;
        for (const auto& s : j["sessions"]) {
            SessionOutcome o;
            o.rounds = s["rounds"].get<size_t>();
            for (const auto& h : s["heads"]) o.heads.push_back(ChangeHash::from_hex(h.get<std::string>()));
            out.push_back(std::move(o));
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    fs::path out_;
};

struct Recorded {
    bool from_initiator;
    std::vector<uint8_t> body;
};

struct SessionRun {
    std::vector<size_t> relay_rounds;  // per session, as the relay counted them
    // Per session, who spoke in each round: "ir" both, "i-" the initiator only, and so on.
    std::vector<std::vector<std::string>> speakers;
    std::vector<SessionOutcome> initiator, responder;
    std::vector<Recorded> transcript;
};

// Passes frames between the two peers, one round at a time, until a round in which neither
// had a message ends each session.
SessionRun relay(Peer& init, Peer& resp, size_t sessions) {
    SessionRun run;
    try {
        for (size_t s = 0; s < sessions; ++s) {
            run.speakers.emplace_back();
            for (size_t rounds = 1;; ++rounds) {
                if (rounds > 10000) throw std::runtime_error("the relay saw no end of the session");
                Frame a = read_frame(init.from_peer());
                write_frame(resp.to_peer(), a);
                Frame b = read_frame(resp.from_peer());
                write_frame(init.to_peer(), b);
                if (a) run.transcript.push_back({true, *a});
                if (b) run.transcript.push_back({false, *b});
                run.speakers.back().push_back(std::string(a ? "i" : "-") + (b ? "r" : "-"));
                if (!a && !b) {
                    run.relay_rounds.push_back(rounds);
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        init.hang_up();
        resp.hang_up();
        ADD_FAILURE() << "relay: " << e.what();
    }
    try {
        run.initiator = init.finish();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "initiator: " << e.what();
    }
    try {
        run.responder = resp.finish();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "responder: " << e.what();
    }
    return run;
}

struct Case {
    std::string name;
    fs::path dir;
    std::vector<SessionPlan> a_sessions, b_sessions;
};

std::vector<fs::path> chunk_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

const fs::path& sync_fixture_root() {
    static const fs::path root = [] {
        fs::path r = testing::scratch_dir() / "sync";
        oracle("sync-fixtures '" + r.string() + "'");
        return r;
    }();
    return root;
}

std::vector<Case> cases() {
    const fs::path& root = sync_fixture_root();
    std::vector<Case> out;
    for (const char* name : {"empty_to_full", "diverged", "identical", "thousand", "thousand_concurrent",
                             "concurrent_on_long_history"}) {
        out.push_back({name, root / name, {SessionPlan{}}, {SessionPlan{}}});
    }
    // Both sides edit after a first session; then one comes back with a fresh state and the
    // other with the state it kept.
    fs::path r = root / "restart";
    out.push_back({"restart", r, {SessionPlan{}, {chunk_files(r / "a_extra"), false}},
                   {SessionPlan{}, {chunk_files(r / "b_extra"), true}}});
    return out;
}

// What a message says, without how it is packed: the hashes, and how many changes it carries.
std::vector<std::string> gist(const SessionRun& run) {
    std::vector<std::string> out;
    for (const auto& m : run.transcript) {
        auto d = sync::Message::decode(m.body);
        std::string g = m.from_initiator ? "i" : "r";
        g += " heads " + debug_heads(d.heads) + " need " + debug_heads(d.need) + " have";
        for (const auto& h : d.have) g += " " + debug_heads(h.last_sync) + "/" + std::to_string(h.bloom.entries());
        g += " changes " + std::to_string(d.changes.size());
        out.push_back(std::move(g));
    }
    return out;
}

enum class Side { Ours, Oracle };

std::unique_ptr<Peer> start(Side side, PeerPlan plan, const fs::path& dir) {
    if (side == Side::Ours) return std::make_unique<OurPeer>(std::move(plan));
    return std::make_unique<OraclePeer>(plan, dir);
}

// Runs are kept, so the tests below share each case's sessions rather than repeat them.
const SessionRun& run_case(const Case& c, Side a, Side b) {
    static std::map<std::tuple<std::string, Side, Side>, SessionRun> runs;
    auto key = std::make_tuple(c.name, a, b);
    auto it = runs.find(key);
    if (it != runs.end()) return it->second;
    auto init = start(a, {c.dir / "a.automerge", true, c.a_sessions}, testing::scratch_dir());
    auto resp = start(b, {c.dir / "b.automerge", false, c.b_sessions}, testing::scratch_dir());
    return runs.emplace(key, relay(*init, *resp, c.a_sessions.size())).first->second;
}

class SyncSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!oracle_available()) GTEST_SKIP() << "node or the reference package is not installed";
        ::signal(SIGPIPE, SIG_IGN);  // a peer that fails closes its pipe; the relay reports it
    }
};

TEST_F(SyncSession, EveryPairingConvergesInTheRoundsOfTwoOracles) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const SessionRun& base = run_case(c, Side::Oracle, Side::Oracle);
        ASSERT_EQ(base.relay_rounds.size(), c.a_sessions.size());
        struct Pairing {
            const char* what;
            Side a, b;
        };
        for (const Pairing& p : {Pairing{"ours to oracle", Side::Ours, Side::Oracle},
                                 Pairing{"oracle to ours", Side::Oracle, Side::Ours},
                                 Pairing{"ours to ours", Side::Ours, Side::Ours}}) {
            SCOPED_TRACE(p.what);
            const SessionRun& run = run_case(c, p.a, p.b);
            EXPECT_EQ(gist(run), gist(base));
            ASSERT_EQ(run.initiator.size(), c.a_sessions.size());
            ASSERT_EQ(run.responder.size(), c.a_sessions.size());
            for (size_t s = 0; s < c.a_sessions.size(); ++s) {
                SCOPED_TRACE("session " + std::to_string(s + 1));
                EXPECT_EQ(run.relay_rounds[s], base.relay_rounds[s]);
                EXPECT_EQ(run.speakers[s], base.speakers[s]);
                EXPECT_EQ(run.initiator[s].rounds, run.relay_rounds[s]);
                EXPECT_EQ(run.responder[s].rounds, run.relay_rounds[s]);
                EXPECT_EQ(run.initiator[s].heads, run.responder[s].heads);
                EXPECT_EQ(run.initiator[s].heads, base.initiator[s].heads);
            }
        }
        // Two oracles end where merging the two starting documents ends.
        Document merged = Document::load(read_bytes(c.dir / "a.automerge"));
        merged.merge(Document::load(read_bytes(c.dir / "b.automerge")));
        EXPECT_EQ(base.initiator[0].heads, merged.heads());
        EXPECT_EQ(base.responder[0].heads, merged.heads());
    }
}

// Whether a message of the second version carries a saved document in one of its entries.
bool carries_document(std::span<const uint8_t> m) {
    detail::Reader r(m.subspan(1));
    auto hashes = [&] { r.take(32 * r.uleb()); };
    hashes();
    hashes();
    for (uint64_t n = r.uleb(); n > 0; --n) {
        hashes();
        r.take(r.uleb());
    }
    for (uint64_t n = r.uleb(); n > 0; --n) {
        auto entry = r.take(r.uleb());
        if (entry.size() > 8 && entry[8] == 0) return true;
    }
    return false;
}

// What reference peers say, to each other (the second version, whole saved documents
// included) and to us, decodes; without its capabilities, every message that carries no
// saved document re-encodes to the bytes it came in.
TEST_F(SyncSession, OracleTranscriptsDecode) {
    size_t messages = 0, whole_documents = 0, second_version = 0;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const SessionRun& oo = run_case(c, Side::Oracle, Side::Oracle);
        const SessionRun& ours_first = run_case(c, Side::Ours, Side::Oracle);
        for (const SessionRun* r : {&oo, &ours_first}) {
            for (const auto& m : r->transcript) {
                if (r == &ours_first && m.from_initiator) continue;  // ours
                ++messages;
                sync::Message decoded;
                try {
                    decoded = sync::Message::decode(m.body);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "message of " << m.body.size() << " bytes: " << e.what();
                    continue;
                }
                EXPECT_TRUE(decoded.reads_v2);  // reference peers always announce
                second_version += decoded.v2;
                if (decoded.v2 && carries_document(m.body)) {
                    ++whole_documents;
                    EXPECT_FALSE(decoded.changes.empty());
                    continue;
                }
                decoded.reads_v2 = false;
                auto again = decoded.encode();
                ASSERT_LT(again.size(), m.body.size());
                EXPECT_TRUE(std::equal(again.begin(), again.end(), m.body.begin()));
            }
        }
        // The reference initiator's first filter covers its whole document: ours over the
        // same hashes has the same bits.
        ASSERT_FALSE(oo.transcript.empty());
        auto first = sync::Message::decode(oo.transcript.front().body);
        ASSERT_EQ(first.have.size(), 1u);
        EXPECT_TRUE(first.have[0].last_sync.empty());
        Document a = Document::load(read_bytes(c.dir / "a.automerge"));
        std::vector<ChangeHash> all;
        for (const auto& ch : a.changes()) all.push_back(ch.hash());
        EXPECT_EQ(sync::BloomFilter::from_hashes(all).encode(), first.have[0].bloom.encode());
    }
    EXPECT_GT(messages, 20u);
    EXPECT_GT(second_version, 0u);
    EXPECT_GT(whole_documents, 0u);
}

}  // namespace
}  // namespace norvex::automerge
