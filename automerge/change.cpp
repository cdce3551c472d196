#include "automerge/change.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "base/rt.hpp"

#include "automerge/columns.hpp"
#include "automerge/document_impl.hpp"
#include "automerge/error.hpp"
#include "base/crypto/sha2.hpp"

namespace norvex::automerge {

using namespace detail;

// A change is one allocation: this record, then the canonical chunk's bytes. What the chunk
// tells is read from those bytes where it lies (the dependencies, the op columns) or kept here
// in a few words; the actor table is shared with the other changes of the same table (see
// shared_actor_table), and a message or trailing bytes, which few changes carry, sit apart. A
// history of small edits keeps a change for every edit: each costs its bytes and this much.
struct Change::Impl {
    std::atomic<uint32_t> refs{1};
    uint32_t size = 0;  // of the bytes
    ChangeHash hash;
    uint64_t seq = 0;
    uint64_t start_op = 0;
    int64_t time = 0;
    uint32_t op_count = 0;
    uint32_t ndeps = 0;
    uint32_t deps_at = 0;  // offset of the first dependency's hash in the bytes
    uint32_t cols_at = 0;  // the op columns, metadata and data, in the bytes
    uint32_t cols_len = 0;
    std::shared_ptr<const std::vector<ActorId>> actors;
    struct Extras {
        std::optional<std::string> message;
        std::vector<uint8_t> extra;
    };
    std::unique_ptr<const Extras> extras;  // null: no message and no trailing bytes
    // What decode_keeping_ops kept, until the first apply takes it: taken by an exchange, so
    // copies of a document applying the change at once need no lock for it.
    std::atomic<Kept*> kept{nullptr};

    ~Impl() { delete kept.load(); }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    std::span<const uint8_t> columns() const { return {data() + cols_at, cols_len}; }

    // A record with room for `n` bytes after it.
    static Impl* make(size_t n) {
        if (n > UINT32_MAX) detail::decode_error("change chunk too large");
        void* mem = ::operator new(sizeof(Impl) + n);
        Impl* p = new (mem) Impl;
        p->size = static_cast<uint32_t>(n);
        return p;
    }
    static void release(Impl* p) {
        if (p == nullptr || p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        p->~Impl();
        ::operator delete(p);
    }
};
Change::Kept::~Kept() = default;

Change::Change(const Change& other) noexcept : impl_(other.impl_) {
    if (impl_ != nullptr) impl_->refs.fetch_add(1, std::memory_order_relaxed);
}

Change& Change::operator=(const Change& other) noexcept {
    if (other.impl_ != nullptr) other.impl_->refs.fetch_add(1, std::memory_order_relaxed);
    Impl::release(impl_);
    impl_ = other.impl_;
    return *this;
}

Change& Change::operator=(Change&& other) noexcept {
    if (this != &other) {
        Impl::release(impl_);
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

Change::~Change() { Impl::release(impl_); }

namespace {

constexpr uint8_t kMagic[4] = {0x85, 0x6f, 0x4a, 0x83};
constexpr size_t kMaxOpsPerChange = size_t{1} << 23;
constexpr size_t kMaxChangeInflate = size_t{256} << 20;

// Op columns of a change chunk only; the others are shared with the document chunk.
constexpr uint32_t kPredGroup = col_spec(7, kGroup), kPredActor = col_spec(7, kActor),
                   kPredCtr = col_spec(7, kDelta);

int64_t as_i64(uint64_t v) {
    if (v > static_cast<uint64_t>(INT64_MAX)) decode_error("op counter out of range");
    return static_cast<int64_t>(v);
}

// A chunk's header (magic, checksum, type, length) for contents of `len` bytes: its size, and
// the header written at `out`.
size_t chunk_header_size(size_t len) { return 4 + 4 + 1 + uleb_size(len); }
uint8_t* put_chunk_header(uint8_t* out, uint8_t type, size_t len, const std::array<uint8_t, 32>& hash) {
    std::memcpy(out, kMagic, 4);
    std::memcpy(out + 4, hash.data(), 4);
    out[8] = type;
    out += 9;
    uint64_t v = len;
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        *out++ = static_cast<uint8_t>(v != 0 ? b | 0x80 : b);
    } while (v != 0);
    return out;
}

// The actor table of a change being made, shared with the last few changes this thread made
// or decoded that have the same table: a history of one device's edits holds one table, not one
// a change. Tables are never changed once made, so sharing them across threads is safe.
std::shared_ptr<const std::vector<ActorId>> shared_actor_table(std::span<const std::span<const uint8_t>> table) {
    constexpr size_t kRecent = 8;
    thread_local std::array<std::shared_ptr<const std::vector<ActorId>>, kRecent> recent;
    thread_local size_t next = 0;
    for (const auto& t : recent) {
        if (!t || t->size() != table.size()) continue;
        bool same = true;
        for (size_t i = 0; i < table.size() && same; ++i) {
            const auto& b = (*t)[i].bytes();
            same = std::equal(b.begin(), b.end(), table[i].begin(), table[i].end());
        }
        if (same) return t;
    }
    auto made = std::make_shared<std::vector<ActorId>>();
    made->reserve(table.size());
    for (const auto& a : table) made->push_back(ActorId::from_bytes(a));
    recent[next++ % kRecent] = made;
    return made;
}

}  // namespace

namespace detail {

ChunkHeader read_chunk_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) {
        decode_error("not an automerge chunk: bad magic");
    }
    Reader r(bytes.subspan(4));
    ChunkHeader h;
    auto cs = r.take(4);
    std::copy(cs.begin(), cs.end(), h.checksum.begin());
    h.type = r.byte();
    uint64_t len = r.uleb();
    h.contents = r.take(len);
    h.total = 4 + r.pos();
    return h;
}

std::array<uint8_t, 32> chunk_hash(uint8_t type, std::span<const uint8_t> contents) {
    std::vector<uint8_t> head{type};
    put_uleb(head, contents.size());
    base::crypto::Sha256 h;
    h.update(head).update(contents);
    return h.finalize();
}

std::vector<uint8_t> wrap_chunk(uint8_t type, std::span<const uint8_t> contents) {
    return wrap_chunk(type, contents, chunk_hash(type, contents));
}

std::vector<uint8_t> wrap_chunk(uint8_t type, std::span<const uint8_t> contents, const std::array<uint8_t, 32>& h) {
    std::vector<uint8_t> out(chunk_header_size(contents.size()) + contents.size());
    uint8_t* at = put_chunk_header(out.data(), type, contents.size(), h);
    if (!contents.empty()) std::memcpy(at, contents.data(), contents.size());
    return out;
}

void encode_value(const Scalar& v, std::vector<uint8_t>& raw, uint64_t& meta) {
    size_t before = raw.size();
    uint64_t type = 0;
    switch (v.kind) {
    case ScalarKind::Null: type = 0; break;
    case ScalarKind::Bool: type = std::get<bool>(v.data) ? 2 : 1; break;
    case ScalarKind::Uint: type = 3; put_uleb(raw, std::get<uint64_t>(v.data)); break;
    case ScalarKind::Int: type = 4; put_sleb(raw, std::get<int64_t>(v.data)); break;
    case ScalarKind::F64: {
        type = 5;
        double d = std::get<double>(v.data);
        uint8_t b[8];
        std::memcpy(b, &d, 8);  // little-endian host
        raw.insert(raw.end(), b, b + 8);
        break;
    }
    case ScalarKind::Str: {
        type = 6;
        const auto& s = std::get<std::string>(v.data);
        raw.insert(raw.end(), s.begin(), s.end());
        break;
    }
    case ScalarKind::Bytes: {
        type = 7;
        const auto& b = std::get<std::vector<uint8_t>>(v.data);
        raw.insert(raw.end(), b.begin(), b.end());
        break;
    }
    case ScalarKind::Counter: type = 8; put_sleb(raw, std::get<int64_t>(v.data)); break;
    case ScalarKind::Timestamp: type = 9; put_sleb(raw, std::get<int64_t>(v.data)); break;
    case ScalarKind::Unknown: {
        type = v.type_code;
        const auto& b = std::get<std::vector<uint8_t>>(v.data);
        raw.insert(raw.end(), b.begin(), b.end());
        break;
    }
    }
    meta = static_cast<uint64_t>(raw.size() - before) << 4 | type;
}

void read_raw_value(uint64_t meta, std::span<const uint8_t> raw, RawValue& out) {
    out.type = static_cast<uint8_t>(meta & 15);
    out.bytes = {};
    auto whole_leb = [&](auto read) {
        Reader r(raw);
        auto v = read(r);
        if (!r.done()) decode_error("value length does not match its number");
        return v;
    };
    switch (out.type) {
    case 0:
    case 1:
    case 2:
        if (!raw.empty()) decode_error("value length does not match its type");
        return;
    case 3: out.v.u = whole_leb([](Reader& r) { return r.uleb(); }); return;
    case 4:
    case 8:
    case 9: out.v.i = whole_leb([](Reader& r) { return r.sleb(); }); return;
    case 5:
        if (raw.size() != 8) decode_error("f64 value must be 8 bytes");
        std::memcpy(&out.v.f, raw.data(), 8);
        return;
    case 6:
        if (!valid_utf8({reinterpret_cast<const char*>(raw.data()), raw.size()})) {
            decode_error("invalid UTF-8 in a string value");
        }
        out.bytes = raw;
        return;
    default: out.bytes = raw; return;
    }
}

Scalar decode_value(uint64_t meta, std::span<const uint8_t> raw) {
    RawValue v;
    read_raw_value(meta, raw, v);
    switch (v.type) {
    case 0: return Scalar::null();
    case 1:
    case 2: return Scalar::boolean(v.type == 2);
    case 3: return Scalar::uint(v.v.u);
    case 4: return Scalar::integer(v.v.i);
    case 5: return Scalar::f64(v.v.f);
    case 6: return Scalar::str(std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    case 7: return Scalar::bytes({raw.begin(), raw.end()});
    case 8: return Scalar::counter(v.v.i);
    case 9: return Scalar::timestamp(v.v.i);
    default: return Scalar::unknown(v.type, {raw.begin(), raw.end()});
    }
}

}  // namespace detail

namespace {

// The op columns of a change, read for one of the walks below.
ColumnSet op_column_set(std::span<const uint8_t> columns) {
    Reader r(columns);
    auto meta = read_column_meta(r);
    size_t budget = kMaxChangeInflate;
    return slice_columns(r, meta, budget);
}

// Every op of the columns, checked as they are read, in order, each handed to `visit.op` as a
// view that lasts until the next; `visit.reserve` learns the count first. Returns the count.
// Columns of a later format version are skipped: their data has no place in our model.
template <typename Visit>
size_t for_each_op(const ColumnSet& cs, size_t num_actors, Visit& visit) {
    size_t total = 0;
    for (const auto& [spec, data] : cs.cols) total += data.size();
    const uint64_t rows = max_rows(total, kMaxOpsPerChange);
    UintDecoder obj_actor(cs.get(kObjActor), rows), obj_ctr(cs.get(kObjCtr), rows);
    UintDecoder key_actor(cs.get(kKeyActor), rows);
    DeltaDecoder key_ctr(cs.get(kKeyCtr), rows);
    StrViewDecoder key_str(cs.get(kKeyStr), rows);
    BoolDecoder insert(cs.get(kInsert), rows);
    UintDecoder action(cs.get(kAction), rows);
    UintDecoder val_len(cs.get(kValLen), rows);
    Reader val_raw(cs.get(kValRaw));
    UintDecoder pred_group(cs.get(kPredGroup), rows), pred_actor(cs.get(kPredActor), rows);
    DeltaDecoder pred_ctr(cs.get(kPredCtr), rows);
    BoolDecoder expand(cs.get(kExpand), rows);
    StrViewDecoder mark_name(cs.get(kMarkName), rows);

    auto actor_index = [&](uint64_t a) {
        if (a >= num_actors) decode_error("actor index out of range");
        return static_cast<uint32_t>(a);
    };
    // Counted from the action column first, so whatever the ops go into is sized once: a
    // change of a whole library holds a few hundred thousand ops.
    visit.reserve(count_entries(cs.get(kAction), rows));
    size_t n = 0;
    OpView op;
    std::vector<OpRef> pred;
    while (!(obj_actor.done() && obj_ctr.done() && key_actor.done() && key_ctr.done() &&
             key_str.done() && action.done() && val_len.done() && pred_group.done())) {
        if (n >= rows) decode_error("too many ops in one change");
        op.obj = {};
        op.elem = {};
        auto oa = obj_actor.next();
        auto oc = obj_ctr.next();
        if (oa.has_value() != oc.has_value()) decode_error("object id half null");
        if (oc) {
            if (*oc == 0) decode_error("invalid object id");
            op.obj = {*oc, actor_index(*oa)};
        }
        auto ka = key_actor.next();
        auto kc = key_ctr.next();
        op.key = key_str.next();
        if (op.key) {
            if (kc || ka) decode_error("op has both a key and an element");
        } else if (kc) {
            if (*kc < 0) decode_error("invalid element id");
            op.elem.counter = static_cast<uint64_t>(*kc);
            if (op.elem.counter != 0) {
                if (!ka) decode_error("element id without actor");
                op.elem.actor = actor_index(*ka);
            } else if (ka) {
                decode_error("head element with an actor");
            }
        } else {
            decode_error("op without a key");
        }
        op.insert = insert.next();
        auto act = action.next();
        if (!act || *act > 7) decode_error("unknown op action");
        op.action = static_cast<Action>(*act);
        op.val_meta = val_len.next().value_or(0);
        op.val_raw = val_raw.take(op.val_meta >> 4);
        read_raw_value(op.val_meta, op.val_raw, op.value);
        auto g = pred_group.next().value_or(0);
        if (g > rows) decode_error("count " + std::to_string(g) + " larger than the input");
        pred.clear();
        for (uint64_t i = 0; i < g; ++i) {
            auto pa = pred_actor.next();
            auto pc = pred_ctr.next();
            if (!pa || !pc || *pc <= 0) decode_error("invalid pred id");
            pred.push_back({static_cast<uint64_t>(*pc), actor_index(*pa)});
        }
        op.pred = pred;
        op.expand = expand.next();
        op.mark_name = mark_name.next();
        // An int, a counter or a timestamp: the kinds that carry a signed number.
        const uint8_t t = op.value.type;
        if (op.action == Action::Inc && t != 4 && t != 8 && t != 9) decode_error("inc without an int");
        if (op.insert && op.key) decode_error("insert at a map key");
        visit.op(op);
        ++n;
    }
    if (!val_raw.done()) decode_error("unused value bytes");
    return n;
}

// A walk that keeps nothing: the checks alone.
struct CountOps {
    void reserve(size_t) {}
    void op(const OpView&) {}
};

struct CollectOps {
    std::vector<ChangeOp> ops;
    void reserve(size_t n) { ops.reserve(n); }
    void op(const OpView& v) {
        ChangeOp& op = ops.emplace_back();
        op.obj = v.obj;
        if (v.key) op.key = std::string(*v.key);
        op.elem = v.elem;
        op.insert = v.insert;
        op.action = v.action;
        op.value = decode_value(v.val_meta, v.val_raw);
        op.pred.assign(v.pred.begin(), v.pred.end());
        op.expand = v.expand;
        if (v.mark_name) op.mark_name = std::string(*v.mark_name);
    }
};

// A large first change is built as it is decoded, the two side by side: a worker reads and
// checks the columns and hands the ops over in pieces, which the op set takes in order here.
// The views of a piece point into the chunk, which outlives both; its preds are its own.
constexpr size_t kBuildAside = 4096;
constexpr size_t kPiece = 2048;

struct OpPiece {
    std::vector<OpView> ops;
    std::vector<OpRef> preds;
    std::vector<uint32_t> pred_begin;  // per op + 1
};

class PieceQueue {
public:
    // Ops in pieces as the reader gives them; blocks while a few pieces wait unread.
    void reserve(size_t) {}
    void op(const OpView& v) {
        if (!filling_) start_piece();
        OpPiece& p = *filling_;
        OpView copy = v;
        p.preds.insert(p.preds.end(), v.pred.begin(), v.pred.end());
        copy.pred = {};
        p.ops.push_back(copy);
        p.pred_begin.push_back(static_cast<uint32_t>(p.preds.size()));
        if (p.ops.size() == kPiece) hand_over();
    }
    // The reader's end: what it has, and the error it stopped on.
    void end(std::exception_ptr failed) {
        if (filling_ && !filling_->ops.empty()) hand_over();
        std::lock_guard lock(mu_);
        ended_ = true;
        failed_ = std::move(failed);
        cv_.notify_all();
    }
    // A piece taken in, back to the reader to fill again: pieces are made once and reused, not
    // allocated on one thread and freed on the other piece after piece.
    void recycle(OpPiece&& p) {
        std::lock_guard lock(mu_);
        spare_.push_back(std::move(p));
    }
    // The next piece, or none once the reader ended (its error then in `failed`).
    std::optional<OpPiece> next(std::exception_ptr& failed) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
        if (ready_.empty()) {
            failed = failed_;
            return std::nullopt;
        }
        OpPiece p = std::move(ready_.front());
        ready_.pop_front();
        cv_.notify_all();
        return p;
    }
    // The taker stops early (an error of its own): the reader stops at its next piece.
    void abandon() {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        cv_.notify_all();
    }
    bool abandoned() {
        std::lock_guard lock(mu_);
        return abandoned_;
    }

private:
    void start_piece() {
        {
            std::lock_guard lock(mu_);
            if (!spare_.empty()) {
                filling_ = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!filling_) {
            filling_.emplace();
            filling_->ops.reserve(kPiece);
            filling_->pred_begin.reserve(kPiece + 1);
        }
        filling_->ops.clear();
        filling_->preds.clear();
        filling_->pred_begin.assign(1, 0);
    }
    void hand_over() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ready_.size() < 3 || abandoned_; });
        if (abandoned_) throw Abandoned{};
        ready_.push_back(std::move(*filling_));
        filling_.reset();
        cv_.notify_all();
    }
    struct Abandoned {};
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<OpPiece> ready_;
    std::vector<OpPiece> spare_;
    std::optional<OpPiece> filling_;
    bool ended_ = false;
    bool abandoned_ = false;
    std::exception_ptr failed_;
    friend size_t read_into(const ColumnSet& cs, size_t num_actors, PieceQueue& q);
};

// The reader's side: every op into the queue, then its end.
size_t read_into(const ColumnSet& cs, size_t num_actors, PieceQueue& q) {
    size_t n = 0;
    try {
        n = for_each_op(cs, num_actors, q);
    } catch (const PieceQueue::Abandoned&) {
        q.end(nullptr);
        return 0;
    } catch (...) {
        q.end(std::current_exception());
        return 0;
    }
    q.end(nullptr);
    return n;
}

// Rows of the action column: the number of ops, as for_each_op counts them.
size_t action_rows(const ColumnSet& cs) {
    size_t total = 0;
    for (const auto& [spec, data] : cs.cols) total += data.size();
    return count_entries(cs.get(kAction), max_rows(total, kMaxOpsPerChange));
}

// for_each_op into the build, the reading on a worker for a large change; the same ops in
// the same order, and the same error.
size_t build_first_change(const ColumnSet& cs, size_t num_actors, FirstChangeBuild& build) {
    const size_t expected = action_rows(cs);
    if (expected < kBuildAside) return for_each_op(cs, num_actors, build);
    build.reserve(expected);
    PieceQueue q;
    auto reading = column_pool().submit([&] { return read_into(cs, num_actors, q); });
    // The reader uses the queue and the columns: it ends before they go, also on an error here.
    struct Join {
        PieceQueue& q;
        std::future<size_t>& job;
        ~Join() {
            if (!job.valid()) return;
            q.abandon();
            job.wait();
        }
    } join{q, reading};
    std::exception_ptr failed;
    while (auto piece = q.next(failed)) {
        for (size_t k = 0; k < piece->ops.size(); ++k) {
            OpView& v = piece->ops[k];
            v.pred = std::span<const OpRef>(piece->preds).subspan(piece->pred_begin[k],
                                                                  piece->pred_begin[k + 1] - piece->pred_begin[k]);
            build.op(v);
        }
        q.recycle(std::move(*piece));
    }
    const size_t n = reading.get();
    if (failed) std::rethrow_exception(failed);
    return n;
}

std::vector<ChangeOp> decode_ops(std::span<const uint8_t> columns, size_t num_actors) {
    const ColumnSet cs = op_column_set(columns);
    CollectOps collect;
    for_each_op(cs, num_actors, collect);
    return std::move(collect.ops);
}

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
    put_uleb(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

namespace detail {

struct OpColumnsWriter::Columns {
    explicit Columns(const std::vector<uint32_t>& r) : remap(r) {}
    const std::vector<uint32_t>& remap;
    UintEncoder obj_actor, obj_ctr, key_actor, action, val_len, pred_group, pred_actor;
    DeltaEncoder key_ctr, pred_ctr;
    StrViewEncoder key_str, mark_name;
    BoolEncoder insert, expand;
    std::vector<uint8_t> val_raw;
};

OpColumnsWriter::OpColumnsWriter(const std::vector<uint32_t>& remap) : c_(std::make_unique<Columns>(remap)) {}
OpColumnsWriter::~OpColumnsWriter() = default;

NORVEX_ROW_INLINE void OpColumnsWriter::add(const OpRow& op) {
    Columns* c = c_.get();
    if (op.obj.counter == 0) {
        c->obj_actor.append_null();
        c->obj_ctr.append_null();
    } else {
        c->obj_actor.append(c->remap[op.obj.actor]);
        c->obj_ctr.append(op.obj.counter);
    }
    if (op.key != nullptr) {
        c->key_actor.append_null();
        c->key_ctr.append_null();
        c->key_str.append(*op.key);
    } else {
        if (op.elem.counter == 0) {
            c->key_actor.append_null();
        } else {
            c->key_actor.append(c->remap[op.elem.actor]);
        }
        c->key_ctr.append(static_cast<int64_t>(op.elem.counter));
        c->key_str.append_null();
    }
    c->insert.append(op.insert);
    c->action.append(static_cast<uint64_t>(op.action));
    c->val_len.append(op.val_meta);
    c->val_raw.insert(c->val_raw.end(), op.val_raw.begin(), op.val_raw.end());
    c->pred_group.append(op.pred.size());
    for (const auto& p : op.pred) {
        c->pred_actor.append(c->remap[p.actor]);
        c->pred_ctr.append(static_cast<int64_t>(p.counter));
    }
    c->expand.append(op.expand);
    if (op.mark != nullptr) {
        c->mark_name.append(*op.mark);
    } else {
        c->mark_name.append_null();
    }
}

void OpColumnsWriter::finish(std::vector<uint8_t>& out) {
    Columns* c = c_.get();
    std::vector<RawColumn> cols;
    cols.push_back({kObjActor, c->obj_actor.finish()});
    cols.push_back({kObjCtr, c->obj_ctr.finish()});
    cols.push_back({kKeyActor, c->key_actor.finish()});
    cols.push_back({kKeyCtr, c->key_ctr.finish()});
    cols.push_back({kKeyStr, c->key_str.finish()});
    cols.push_back({kInsert, c->insert.finish()});
    cols.push_back({kAction, c->action.finish()});
    cols.push_back({kValLen, c->val_len.finish()});
    cols.push_back({kValRaw, std::move(c->val_raw)});
    cols.push_back({kPredGroup, c->pred_group.finish()});
    cols.push_back({kPredActor, c->pred_actor.finish()});
    cols.push_back({kPredCtr, c->pred_ctr.finish()});
    bool marks = c->expand.any_true();
    auto ex = c->expand.finish();
    if (marks) cols.push_back({kExpand, std::move(ex)});
    cols.push_back({kMarkName, c->mark_name.finish()});
    data_ = finish_columns(out, std::move(cols));
}

}  // namespace detail

Change Change::encode(const ChangeMeta& meta, const std::vector<ActorId>& actors,
                      std::span<const ChangeOp> ops) {
    if (meta.actor.empty()) throw Error(Error::Kind::InvalidActor, "invalid actor id");
    // Which table entries the ops use.
    std::vector<uint8_t> used(actors.size(), 0);
    auto mark = [&](const OpRef& r) {
        if (r.counter != 0) used.at(r.actor) = 1;
    };
    for (const auto& op : ops) {
        mark(op.obj);
        if (!op.key) mark(op.elem);
        for (const auto& p : op.pred) mark(p);
    }
    return encode(meta, actors, used, ops.size(), [&](OpColumnsWriter& w) {
        std::vector<uint8_t> raw;
        for (const auto& op : ops) {
            OpRow row;
            row.obj = op.obj;
            row.key = op.key ? &*op.key : nullptr;
            row.elem = op.elem;
            row.insert = op.insert;
            row.action = op.action;
            raw.clear();
            encode_value(op.value, raw, row.val_meta);
            row.val_raw = raw;
            row.pred = op.pred;
            row.expand = op.expand;
            row.mark = op.mark_name ? &*op.mark_name : nullptr;
            w.add(row);
        }
    });
}

Change Change::encode(const ChangeMeta& meta, const std::vector<ActorId>& actors,
                      const std::vector<uint8_t>& used, size_t nops,
                      const std::function<void(detail::OpColumnsWriter&)>& write) {
    if (meta.actor.empty()) throw Error(Error::Kind::InvalidActor, "invalid actor id");
    // Where each used table entry lands in the encoded table.
    std::vector<uint32_t> others;
    for (uint32_t i = 0; i < actors.size(); ++i) {
        if (used[i] && actors[i] != meta.actor) others.push_back(i);
    }
    std::sort(others.begin(), others.end(),
              [&](uint32_t a, uint32_t b) { return actors[a] < actors[b]; });
    others.erase(std::unique(others.begin(), others.end(),
                             [&](uint32_t a, uint32_t b) { return actors[a] == actors[b]; }),
                 others.end());
    std::vector<std::span<const uint8_t>> table;
    table.reserve(others.size() + 1);
    table.emplace_back(meta.actor.bytes());
    for (uint32_t i : others) table.emplace_back(actors[i].bytes());
    std::vector<uint32_t> remap(actors.size(), 0);
    for (uint32_t i = 0; i < actors.size(); ++i) {
        if (!used[i] || actors[i] == meta.actor) continue;
        auto it = std::lower_bound(others.begin(), others.end(), i,
                                   [&](uint32_t a, uint32_t b) { return actors[a] < actors[b]; });
        remap[i] = static_cast<uint32_t>(it - others.begin()) + 1;
    }

    std::vector<uint8_t> c;
    put_uleb(c, meta.deps.size());
    for (const auto& d : meta.deps) c.insert(c.end(), d.bytes.begin(), d.bytes.end());
    put_bytes(c, meta.actor.bytes());
    put_uleb(c, meta.seq);
    put_uleb(c, meta.start_op);
    put_sleb(c, meta.time);
    if (meta.message) {
        put_bytes(c, {reinterpret_cast<const uint8_t*>(meta.message->data()),
                      meta.message->size()});
    } else {
        put_uleb(c, 0);
    }
    put_uleb(c, table.size() - 1);
    for (size_t k = 1; k < table.size(); ++k) put_bytes(c, table[k]);
    size_t col_start = c.size();
    std::vector<RawColumn> data;
    {
        OpColumnsWriter w(remap);
        write(w);
        w.finish(c);
        data = std::move(w.data_);
    }
    // The chunk is put together once, in the change's own allocation, its header in front, and
    // hashed where it lies: a change of a whole library is megabytes, and each copy of it costs
    // as much as the hash.
    size_t data_size = 0;
    for (const auto& col : data) data_size += col.data.size();
    const size_t contents = c.size() + data_size + meta.extra.size();
    const size_t header = chunk_header_size(contents);
    Change ch(Impl::make(header + contents));
    Impl& im = *ch.impl_;
    uint8_t* at = put_chunk_header(im.data(), 1, contents, {});
    auto append = [&](std::span<const uint8_t> part) {
        if (!part.empty()) std::memcpy(at, part.data(), part.size());
        at += part.size();
    };
    append(c);
    for (auto& col : data) {
        append(col.data);
        std::vector<uint8_t>().swap(col.data);
    }
    append(meta.extra);
    im.hash.bytes = base::crypto::sha256(std::span<const uint8_t>(im.data(), im.size).subspan(8));
    std::copy(im.hash.bytes.begin(), im.hash.bytes.begin() + 4, im.data() + 4);
    im.seq = meta.seq;
    im.start_op = meta.start_op;
    im.time = meta.time;
    im.op_count = static_cast<uint32_t>(nops);
    im.ndeps = static_cast<uint32_t>(meta.deps.size());
    im.deps_at = static_cast<uint32_t>(header + uleb_size(meta.deps.size()));
    im.cols_at = static_cast<uint32_t>(header + col_start);
    im.cols_len = static_cast<uint32_t>(c.size() + data_size - col_start);
    im.actors = shared_actor_table(table);
    // An empty message is written as none, and read back as none.
    const bool message = meta.message && !meta.message->empty();
    if (message || !meta.extra.empty()) {
        im.extras = std::make_unique<const Impl::Extras>(
            Impl::Extras{message ? meta.message : std::nullopt, meta.extra});
    }
    return ch;
}

Change Change::decode(std::span<const uint8_t> bytes) { return decode(bytes, false); }

Change Change::decode_keeping_ops(std::span<const uint8_t> bytes) { return decode(bytes, true); }

Change Change::decode(std::span<const uint8_t> bytes, bool keep_ops) {
    auto h = read_chunk_header(bytes);
    if (h.total != bytes.size()) decode_error("trailing bytes after the change chunk");
    std::vector<uint8_t> inflated;
    std::span<const uint8_t> contents = h.contents;
    const auto outer = chunk_hash(h.type, h.contents);
    if (h.type == 2) {
        inflated = inflate_raw(h.contents, kMaxChangeInflate);
        contents = inflated;
    } else if (h.type == 0) {
        decode_error("expected a change chunk, found a document chunk");
    } else if (h.type != 1) {
        decode_error("unknown chunk type " + std::to_string(h.type));
    }
    // An uncompressed chunk's hash is the one just taken.
    const auto inner = h.type == 1 ? outer : chunk_hash(1, contents);
    const auto& sum = h.type == 2 && std::memcmp(outer.data(), h.checksum.data(), 4) != 0
                          ? inner
                          : outer;
    if (std::memcmp(sum.data(), h.checksum.data(), 4) != 0) decode_error("checksum mismatch");

    const size_t header = h.type == 1 ? bytes.size() - contents.size() : chunk_header_size(contents.size());
    Change ch(Impl::make(header + contents.size()));
    Impl& im = *ch.impl_;
    if (h.type == 1) {
        std::memcpy(im.data(), bytes.data(), bytes.size());
    } else {
        uint8_t* at = put_chunk_header(im.data(), 1, contents.size(), inner);
        if (!contents.empty()) std::memcpy(at, contents.data(), contents.size());
    }
    im.hash.bytes = inner;
    std::vector<uint8_t>().swap(inflated);
    std::span<const uint8_t> body(im.data() + header, contents.size());
    Reader r(body);
    const size_t ndeps = r.count(32);
    im.ndeps = static_cast<uint32_t>(ndeps);
    im.deps_at = static_cast<uint32_t>(header + r.pos());
    for (size_t i = 0; i < ndeps; ++i) r.take(32);
    auto actor = r.take(r.uleb());
    if (actor.empty()) throw Error(Error::Kind::Decode, "invalid actor id");
    im.seq = r.uleb();
    im.start_op = r.uleb();
    if (im.seq == 0 || im.start_op == 0) decode_error("invalid seq or start op");
    im.time = r.sleb();
    auto msg = r.take(r.uleb());
    std::optional<std::string> message;
    if (!msg.empty()) {
        std::string text(reinterpret_cast<const char*>(msg.data()), msg.size());
        if (!valid_utf8(text)) decode_error("invalid UTF-8 in the change message");
        message = std::move(text);
    }
    // The table's spans point into the bytes; a table made from them owns copies.
    thread_local std::vector<std::span<const uint8_t>> table;
    table.clear();
    table.push_back(actor);
    size_t nothers = r.count(2);
    for (size_t i = 0; i < nothers; ++i) {
        auto a = r.take(r.uleb());
        if (a.empty()) decode_error("invalid actor id");
        table.push_back(a);
    }
    size_t col_start = r.pos();
    auto meta = read_column_meta(r);
    size_t budget = kMaxChangeInflate;
    auto cs = slice_columns(r, meta, budget);
    im.cols_at = static_cast<uint32_t>(header + col_start);
    im.cols_len = static_cast<uint32_t>(r.pos() - col_start);
    auto rest = r.take(r.remaining());
    if (message || !rest.empty()) {
        im.extras = std::make_unique<const Impl::Extras>(
            Impl::Extras{std::move(message), std::vector<uint8_t>(rest.begin(), rest.end())});
    }
    im.actors = shared_actor_table(table);
    const size_t nactors = table.size();
    size_t nops = 0;
    std::unique_ptr<Kept> kept;
    if (keep_ops && ndeps == 0 && im.seq == 1) {
        // Applied at once, maybe to an empty document: its op set is built as it is decoded.
        FirstChangeBuild build(im.start_op, *im.actors);
        nops = build_first_change(cs, nactors, build);
        kept = std::make_unique<Kept>();
        kept->built = build.finish();
    } else if (keep_ops) {
        CollectOps collect;
        nops = for_each_op(cs, nactors, collect);
        kept = std::make_unique<Kept>();
        kept->ops = std::move(collect.ops);
    } else {
        CountOps count;
        nops = for_each_op(cs, nactors, count);
    }
    if (im.start_op + nops < im.start_op || im.start_op + nops > (uint64_t{1} << 62)) {
        decode_error("op counter out of range");
    }
    im.op_count = static_cast<uint32_t>(nops);
    im.kept.store(kept.release(), std::memory_order_release);
    (void)as_i64;
    return ch;
}

namespace {
const std::optional<std::string> kNoMessage;
const std::vector<uint8_t> kNoExtra;
}  // namespace

const ChangeHash& Change::hash() const { return impl_->hash; }
const ActorId& Change::actor() const { return impl_->actors->front(); }
uint64_t Change::seq() const { return impl_->seq; }
uint64_t Change::start_op() const { return impl_->start_op; }
int64_t Change::time() const { return impl_->time; }
const std::optional<std::string>& Change::message() const {
    return impl_->extras ? impl_->extras->message : kNoMessage;
}
HashList Change::deps() const {
    // A dependency is 32 bytes of the chunk, laid out as a ChangeHash is.
    return {reinterpret_cast<const ChangeHash*>(impl_->data() + impl_->deps_at), impl_->ndeps};
}
const std::vector<uint8_t>& Change::extra() const { return impl_->extras ? impl_->extras->extra : kNoExtra; }
size_t Change::op_count() const { return impl_->op_count; }
ChangeBytes Change::bytes() const { return {impl_->data(), impl_->size}; }
const std::vector<ActorId>& Change::actors() const { return *impl_->actors; }
std::vector<ChangeOp> Change::ops() const {
    return decode_ops(impl_->columns(), impl_->actors->size());
}

namespace detail {
bool builds_first_change(std::span<const uint8_t> change) {
    const Change c = Change::decode_keeping_ops(change);
    const Change::Kept* kept = c.impl_->kept.load(std::memory_order_acquire);
    return kept != nullptr && kept->built != nullptr;
}
}  // namespace detail

std::unique_ptr<Change::Kept> Change::take_kept() const {
    if (impl_->kept.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return std::unique_ptr<Kept>(impl_->kept.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace norvex::automerge
