// The saved-document chunk: every change's metadata and every op in document order, each
// column compressed on its own. Loading rebuilds the original change chunks from the ops,
// so their hashes (and the stored heads) must come out exactly as the author computed them.

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <unordered_map>

#include "automerge/columns.hpp"
#include "automerge/document.hpp"
#include "automerge/document_impl.hpp"
#include "base/rt.hpp"

namespace norvex::automerge {

using namespace detail;

namespace {

constexpr size_t kDeflateThreshold = 256;
constexpr size_t kMaxInflate = size_t{256} << 20;
constexpr size_t kMaxDocOps = size_t{1} << 25;
// Far above the deflate threshold, so a streamed column is one that is compressed anyway.
constexpr size_t kStreamPiece = size_t{256} << 10;
// Below this many ops a walk over them takes less than handing it to a worker.
constexpr size_t kGroupsAside = 4096;
constexpr size_t kEncodeAside = 4096;
// How far ahead in id order the walks over ops stored in document order fetch them.
constexpr uint32_t kAhead = 16;

// Change metadata columns.
constexpr uint32_t kChActor = col_spec(0, kActor), kChSeq = col_spec(0, kDelta),
                   kChMaxOp = col_spec(1, kDelta), kChTime = col_spec(2, kDelta),
                   kChMessage = col_spec(3, kString), kChDepsGroup = col_spec(4, kGroup),
                   kChDepsIndex = col_spec(4, kDelta), kChExtraLen = col_spec(5, kValueMeta),
                   kChExtraRaw = col_spec(5, kValueRaw);
// Op columns of this chunk only; the others are shared with change chunks.
constexpr uint32_t kIdActor = col_spec(2, kActor), kIdCtr = col_spec(2, kDelta),
                   kSuccGroup = col_spec(8, kGroup), kSuccActor = col_spec(8, kActor),
                   kSuccCtr = col_spec(8, kDelta);

// An op as the chunk stores it, kept small: a library document holds millions of them and
// all are alive until every change has been rebuilt.
constexpr uint32_t kNoKey = 0xffffffffu;
// What an op writes to: its object, and its key or the element it refers to.
struct DocTarget {
    OpRef obj;
    OpRef elem;
    uint32_t key = kNoKey;  // into the chunk's key table
};
struct DocOp {
    OpRef id;
    uint32_t mark = kNoKey;  // into the chunk's mark-name table
    uint32_t succ_begin = 0;
    uint32_t succ_count = 0;
    uint64_t val_meta = 0;
    uint64_t val_off = 0;  // into the raw value column
    Action action = Action::Set;
    bool insert = false;
    bool expand = false;
};

struct DocChange {
    uint32_t actor;
    uint64_t seq;
    uint64_t max_op;
    int64_t time;
    std::optional<std::string> message;
    std::vector<uint64_t> deps;
    std::vector<uint8_t> extra;
};

// Waits for a job of the column pool before what it reads goes away, also while unwinding.
template <typename T>
struct Joined {
    std::future<T>& job;
    ~Joined() {
        if (job.valid()) job.wait();
    }
};

uint32_t actor_at(std::optional<uint64_t> v, size_t n) {
    if (!v || *v >= n) decode_error("actor index out of range");
    return static_cast<uint32_t>(*v);
}

// One op id of a change being rebuilt: a stored op, or a reference from a successor list.
struct Entry {
    uint64_t counter;
    uint32_t doc_op;  // the op stored under this id, or the op whose successor this id is
    bool stored;
};

// The change metadata columns, one DocChange a row.
std::vector<DocChange> read_doc_changes(const ColumnSet& cc, uint64_t rows, size_t nactors) {
    std::vector<DocChange> dchanges;
    UintDecoder actor(cc.get(kChActor), rows);
    DeltaDecoder seq(cc.get(kChSeq), rows), max_op(cc.get(kChMaxOp), rows), time(cc.get(kChTime), rows);
    StrDecoder message(cc.get(kChMessage), rows);
    UintDecoder deps_group(cc.get(kChDepsGroup), rows);
    DeltaDecoder deps_index(cc.get(kChDepsIndex), rows);
    UintDecoder extra_len(cc.get(kChExtraLen), rows);
    Reader extra_raw(cc.get(kChExtraRaw));
    while (!(actor.done() && seq.done() && max_op.done() && time.done() &&
             message.done() && deps_group.done())) {
        if (dchanges.size() >= rows) decode_error("too many changes");
        DocChange c;
        c.actor = actor_at(actor.next(), nactors);
        auto s = seq.next();
        auto m = max_op.next();
        if (!s || *s <= 0 || !m || *m < 0) decode_error("invalid change metadata");
        c.seq = static_cast<uint64_t>(*s);
        c.max_op = static_cast<uint64_t>(*m);
        c.time = time.next().value_or(0);
        c.message = message.next();
        uint64_t g = deps_group.next().value_or(0);
        if (g > dchanges.size()) decode_error("invalid change dependencies");
        for (uint64_t k = 0; k < g; ++k) {
            auto d = deps_index.next();
            if (!d || *d < 0 || static_cast<uint64_t>(*d) >= dchanges.size()) {
                decode_error("invalid change dependencies");
            }
            c.deps.push_back(static_cast<uint64_t>(*d));
        }
        uint64_t em = extra_len.next().value_or(0);
        auto ex = extra_raw.take(em >> 4);
        c.extra.assign(ex.begin(), ex.end());
        dchanges.push_back(std::move(c));
    }
    return dchanges;
}

// The op columns: the ops, every successor id, and the keys and mark names they name.
struct DocOps {
    // Two arrays, one row an op in each: the two groups of columns they come from are read
    // side by side, each into its own.
    std::vector<DocTarget> targets;
    std::vector<DocOp> ops;
    std::vector<OpRef> succ;
    std::vector<std::string> keys;
    std::vector<std::string> marks;
};

// The key and mark-name columns read as RleDecoder<std::string> reads them, with the same
// checks and errors, each string interned in the chunk's key table as it comes. The maps of a
// library repeat the same few keys in the same order, so the key that followed the last one
// the time before is tried first, and a string already interned needs no second look at its
// UTF-8; only an unseen string is hashed and checked.
class KeyColumn {
public:
    KeyColumn(std::span<const uint8_t> b, uint64_t max_run, std::vector<std::string>& table,
              std::unordered_map<std::string_view, uint32_t>& ids, std::vector<uint32_t>& follow)
        : r_(b), max_run_(max_run), table_(table), ids_(ids), follow_(follow) {}
    bool done() const { return run_left_ == 0 && r_.done(); }
    // kNoKey for a null entry; a column that ended reads as nulls.
    uint32_t next() {
        if (run_left_ == 0) {
            if (r_.done()) return kNoKey;
            const RunHeader h = read_run_header(r_, max_run_);
            run_left_ = h.count;
            literal_ = h.kind == RunKind::Literal;
            value_ = h.kind == RunKind::Run ? read_value() : kNoKey;
        }
        --run_left_;
        if (literal_) value_ = read_value();
        return value_;
    }

private:
    uint32_t read_value() {
        auto bytes = r_.take(r_.uleb());
        const std::string_view v(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (last_ != kNoKey) {
            const uint32_t guess = follow_[last_];
            if (guess != kNoKey && table_[guess] == v) return last_ = guess;
        }
        uint32_t id;
        if (auto it = ids_.find(v); it != ids_.end()) {
            id = it->second;
        } else {
            if (!valid_utf8(v)) decode_error("invalid UTF-8 in a string column");
            id = static_cast<uint32_t>(table_.size());
            table_.emplace_back(v);
            follow_.push_back(kNoKey);
            ids_.emplace(v, id);
        }
        if (last_ != kNoKey) follow_[last_] = id;
        return last_ = id;
    }

    Reader r_;
    uint64_t max_run_;
    std::vector<std::string>& table_;
    // Views into the column bytes, which outlive the reading.
    std::unordered_map<std::string_view, uint32_t>& ids_;
    std::vector<uint32_t>& follow_;  // per key: the key read after it last time
    uint64_t run_left_ = 0;
    uint32_t value_ = kNoKey;
    uint32_t last_ = kNoKey;
    bool literal_ = false;
};

// The columns an op's target comes from, read a row at a time.
class TargetColumns {
public:
    TargetColumns(const ColumnSet& oc, uint64_t rows, size_t nactors, std::vector<std::string>& keys)
        : obj_actor_(oc.get(kObjActor), rows), obj_ctr_(oc.get(kObjCtr), rows), key_actor_(oc.get(kKeyActor), rows),
          key_ctr_(oc.get(kKeyCtr), rows), key_str_(oc.get(kKeyStr), rows, keys, ids_, follow_), nactors_(nactors) {}
    // The columns that decide, with the other group's, how many ops there are.
    bool done() const { return obj_actor_.done() && obj_ctr_.done() && key_str_.done() && key_ctr_.done(); }
    NORVEX_ROW_INLINE void row(DocTarget& op) {
        auto oa = obj_actor_.next();
        auto ocv = obj_ctr_.next();
        if (oa.has_value() != ocv.has_value() || (ocv && *ocv == 0)) {
            decode_error("invalid object id");
        }
        if (ocv) op.obj = {*ocv, actor_at(oa, nactors_)};
        auto ka = key_actor_.next();
        auto kc = key_ctr_.next();
        const uint32_t ks = key_str_.next();
        if (ks != kNoKey) {
            op.key = ks;
        } else if (kc) {
            if (*kc < 0) decode_error("invalid element id");
            op.elem.counter = static_cast<uint64_t>(*kc);
            if (op.elem.counter != 0) op.elem.actor = actor_at(ka, nactors_);
        } else {
            decode_error("op without a key");
        }
    }

private:
    UintDecoder obj_actor_, obj_ctr_, key_actor_;
    DeltaDecoder key_ctr_;
    std::unordered_map<std::string_view, uint32_t> ids_;
    std::vector<uint32_t> follow_;
    KeyColumn key_str_;
    size_t nactors_;
};

// The columns of the rest of an op: its id, action, value, successors and mark.
class OpRestColumns {
public:
    OpRestColumns(const ColumnSet& oc, uint64_t rows, size_t nactors, std::vector<std::string>& marks,
                  std::vector<OpRef>& succ_all)
        : id_actor_(oc.get(kIdActor), rows), id_ctr_(oc.get(kIdCtr), rows), insert_(oc.get(kInsert), rows),
          action_(oc.get(kAction), rows), val_len_(oc.get(kValLen), rows), val_raw_(oc.get(kValRaw)),
          raw_values_(oc.get(kValRaw)), succ_group_(oc.get(kSuccGroup), rows), succ_actor_(oc.get(kSuccActor), rows),
          succ_ctr_(oc.get(kSuccCtr), rows), expand_(oc.get(kExpand), rows),
          mark_name_(oc.get(kMarkName), rows, marks, ids_, follow_), rows_(rows), nactors_(nactors),
          succ_all_(succ_all) {}
    bool done() const { return id_actor_.done() && id_ctr_.done() && action_.done() && succ_group_.done(); }
    NORVEX_ROW_INLINE void row(DocOp& op) {
        op.id.actor = actor_at(id_actor_.next(), nactors_);
        auto ic = id_ctr_.next();
        if (!ic || *ic <= 0) decode_error("invalid op id");
        op.id.counter = static_cast<uint64_t>(*ic);
        op.insert = insert_.next();
        auto act = action_.next();
        if (!act || *act > 7 || *act == static_cast<uint64_t>(Action::Del)) {
            decode_error("invalid op action");
        }
        op.action = static_cast<Action>(*act);
        uint64_t vm = val_len_.next().value_or(0);
        auto raw = val_raw_.take(vm >> 4);
        op.val_meta = vm;
        op.val_off = static_cast<uint64_t>(raw.data() - raw_values_.data());
        uint64_t g = succ_group_.next().value_or(0);
        if (g > rows_) decode_error("invalid successor count");
        op.succ_begin = static_cast<uint32_t>(succ_all_.size());
        op.succ_count = static_cast<uint32_t>(g);
        for (uint64_t k = 0; k < g; ++k) {
            auto sa = succ_actor_.next();
            auto sc = succ_ctr_.next();
            if (!sc || *sc <= 0) decode_error("invalid successor id");
            succ_all_.push_back({static_cast<uint64_t>(*sc), actor_at(sa, nactors_)});
            if (succ_all_.size() > rows_) decode_error("invalid successor count");
        }
        op.expand = expand_.next();
        op.mark = mark_name_.next();
    }

private:
    UintDecoder id_actor_;
    DeltaDecoder id_ctr_;
    BoolDecoder insert_;
    UintDecoder action_, val_len_;
    Reader val_raw_;
    std::span<const uint8_t> raw_values_;
    UintDecoder succ_group_, succ_actor_;
    DeltaDecoder succ_ctr_;
    BoolDecoder expand_;
    std::unordered_map<std::string_view, uint32_t> ids_;
    std::vector<uint32_t> follow_;
    KeyColumn mark_name_;
    uint64_t rows_;
    size_t nactors_;
    std::vector<OpRef>& succ_all_;
};

// Every row in order, each checked target first, then the rest: the reading whose first bad
// value is the load's error.
DocOps read_doc_ops_in_order(const ColumnSet& oc, uint64_t rows, size_t nactors, size_t expected) {
    DocOps out;
    // Sized once; a document of a whole library holds millions of ops, and regrowing would
    // move every one of them.
    out.targets.reserve(expected);
    out.ops.reserve(expected);
    TargetColumns targets(oc, rows, nactors, out.keys);
    OpRestColumns rest(oc, rows, nactors, out.marks, out.succ);
    while (!(targets.done() && rest.done())) {
        if (out.ops.size() >= rows) decode_error("too many ops");
        targets.row(out.targets.emplace_back());
        rest.row(out.ops.emplace_back());
    }
    return out;
}

// Below this many ops, reading both groups of columns in turn costs less than a hand-over.
constexpr size_t kColumnsAside = 4096;

DocOps read_doc_ops(const ColumnSet& oc, uint64_t rows, size_t nactors, bool side_by_side = true) {
    // In a chunk as a save lays it out, the number of ops.
    const size_t n = count_entries(oc.get(kAction), rows);
    if (!side_by_side || n < kColumnsAside) return read_doc_ops_in_order(oc, rows, nactors, n);
    // The two groups of columns side by side, the targets on a worker, each for the rows the
    // action column counts. Each row's checks are the same as in order, so when both groups
    // read those rows cleanly and end there, reading in order would have found nothing
    // either; anything else is read again in order, which then fails where it always has.
    DocOps out;
    out.targets.resize(n);
    auto aside = column_pool().submit([&] {
        TargetColumns targets(oc, rows, nactors, out.keys);
        for (size_t i = 0; i < n; ++i) targets.row(out.targets[i]);
        return targets.done();
    });
    Joined<bool> joined{aside};
    bool clean = false;
    try {
        out.ops.resize(n);
        OpRestColumns rest(oc, rows, nactors, out.marks, out.succ);
        for (size_t i = 0; i < n; ++i) rest.row(out.ops[i]);
        clean = rest.done();
    } catch (const Error&) {
        clean = false;
    }
    try {
        clean = aside.get() && clean;
    } catch (const Error&) {
        clean = false;
    }
    if (!clean) return read_doc_ops_in_order(oc, rows, nactors, n);
    return out;
}

// Which change each op id belongs to: per actor, changes by seq have rising max ops. Every
// stored op and every successor id lands in the entries of its change.
std::vector<std::vector<Entry>> entries_by_change(const std::vector<DocChange>& dchanges,
                                                  const DocOps& dops, size_t nactors) {
    std::vector<std::vector<uint32_t>> by_actor(nactors);
    for (uint32_t i = 0; i < dchanges.size(); ++i) by_actor[dchanges[i].actor].push_back(i);
    for (auto& list : by_actor) {
        std::sort(list.begin(), list.end(),
                  [&](uint32_t a, uint32_t b) { return dchanges[a].seq < dchanges[b].seq; });
        for (size_t k = 1; k < list.size(); ++k) {
            if (dchanges[list[k]].max_op < dchanges[list[k - 1]].max_op) {
                decode_error("invalid change metadata");
            }
        }
    }
    auto owner = [&](const OpRef& id) -> uint32_t {
        const auto& list = by_actor[id.actor];
        auto it = std::lower_bound(list.begin(), list.end(), id.counter,
                                   [&](uint32_t c, uint64_t ctr) { return dchanges[c].max_op < ctr; });
        if (it == list.end()) decode_error("op " + std::to_string(id.counter) + " belongs to no change");
        return *it;
    };
    std::vector<std::vector<Entry>> entries(dchanges.size());
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& op = dops.ops[i];
        entries[owner(op.id)].push_back({op.id.counter, i, true});
        for (uint32_t k = 0; k < op.succ_count; ++k) {
            const OpRef& s = dops.succ[op.succ_begin + k];
            entries[owner(s)].push_back({s.counter, i, false});
        }
    }
    return entries;
}

// One change's ops in id order, from its entries (sorted here): each id one op, its
// predecessors the ops whose successor lists name it.
std::vector<ChangeOp> change_ops_of(std::vector<Entry>& es, const DocOps& dops,
                                    std::span<const uint8_t> raw_values,
                                    const std::vector<ActorId>& actors) {
    auto id_less = [&](const OpRef& a, const OpRef& b) {
        if (a.counter != b.counter) return a.counter < b.counter;
        return actors[a.actor] < actors[b.actor];
    };
    std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
        if (a.counter != b.counter) return a.counter < b.counter;
        return a.stored > b.stored;  // the stored op first, then references to it
    });
    std::vector<ChangeOp> cops;
    size_t groups = 0;
    for (size_t k = 0; k < es.size(); ++k) groups += (k == 0 || es[k].counter != es[k - 1].counter);
    cops.reserve(groups);
    for (size_t k = 0; k < es.size();) {
        size_t j = k;
        while (j < es.size() && es[j].counter == es[k].counter) ++j;
        ChangeOp cop;
        size_t first_ref = k;
        const DocOp& d = dops.ops[es[k].doc_op];
        const DocTarget& t = dops.targets[es[k].doc_op];
        if (es[k].stored) {
            cop.obj = t.obj;
            if (t.key != kNoKey) cop.key = dops.keys[t.key];
            cop.elem = t.elem;
            cop.insert = d.insert;
            cop.action = d.action;
            cop.value = decode_value(d.val_meta, raw_values.subspan(d.val_off, d.val_meta >> 4));
            cop.expand = d.expand;
            if (d.mark != kNoKey) cop.mark_name = dops.marks[d.mark];
            first_ref = k + 1;
            if (k + 1 < j && es[k + 1].stored) decode_error("duplicate op id");
        } else {
            // Deletions are not stored; they live on as successors of what they removed.
            cop.obj = t.obj;
            if (t.key != kNoKey) cop.key = dops.keys[t.key];
            cop.elem = d.insert ? d.id : t.elem;
            cop.action = Action::Del;
        }
        for (size_t m = first_ref; m < j; ++m) cop.pred.push_back(dops.ops[es[m].doc_op].id);
        std::sort(cop.pred.begin(), cop.pred.end(), id_less);
        cops.push_back(std::move(cop));
        k = j;
    }
    return cops;
}

// The change's metadata as its author wrote it. Its ops must fill the ids up to its max op
// without a gap; its dependencies are changes rebuilt before it, whose hashes are in `hashes`.
ChangeMeta change_meta_of(const DocChange& dc, const std::vector<Entry>& es, uint64_t nops,
                          const std::vector<ChangeHash>& hashes, std::vector<uint8_t>& depended,
                          const std::vector<ActorId>& actors) {
    ChangeMeta meta;
    meta.actor = actors[dc.actor];
    meta.seq = dc.seq;
    if (nops > dc.max_op + 1) decode_error("invalid change metadata");
    meta.start_op = dc.max_op + 1 - nops;
    if (nops > 0 && (es.front().counter != meta.start_op || es.back().counter != dc.max_op)) {
        decode_error("ops missing from a change");
    }
    meta.time = dc.time;
    meta.message = dc.message;
    for (uint64_t d : dc.deps) {
        meta.deps.push_back(hashes[d]);
        depended[d] = 1;
    }
    meta.extra = dc.extra;
    return meta;
}

// The changes nothing depends on must be the heads the chunk stored.
void check_heads(const std::vector<ChangeHash>& hashes, const std::vector<uint8_t>& depended,
                 Heads stored_heads) {
    Heads rebuilt;
    for (size_t i = 0; i < hashes.size(); ++i) {
        if (!depended[i]) rebuilt.push_back(hashes[i]);
    }
    std::sort(rebuilt.begin(), rebuilt.end());
    std::sort(stored_heads.begin(), stored_heads.end());
    if (rebuilt != stored_heads) decode_error("heads mismatch after load");
}

// A document chunk's contents, decoded: the actor table, the stored heads, the columns and
// what they hold.
struct DecodedDoc {
    std::vector<ActorId> actors;
    Heads heads;
    ColumnSet cc, oc;
    std::vector<DocChange> changes;
    DocOps ops;
};

void decode_doc(std::span<const uint8_t> contents, DecodedDoc& dd) {
    Reader r(contents);
    size_t nactors = r.count(2);
    dd.actors.reserve(nactors);
    for (size_t i = 0; i < nactors; ++i) {
        auto a = r.take(r.uleb());
        if (a.empty()) decode_error("invalid actor id");
        dd.actors.push_back(ActorId::from_bytes(a));
    }
    size_t nheads = r.count(32);
    for (size_t i = 0; i < nheads; ++i) dd.heads.push_back(ChangeHash::from_bytes(r.take(32)));
    auto change_meta = read_column_meta(r);
    auto op_meta = read_column_meta(r);
    size_t budget = kMaxInflate;
    dd.cc = slice_columns(r, change_meta, budget, true);
    dd.oc = slice_columns(r, op_meta, budget, true);
    size_t total = 0;
    for (const auto& [spec, data] : dd.cc.cols) total += data.size();
    for (const auto& [spec, data] : dd.oc.cols) total += data.size();
    const uint64_t rows = max_rows(total, kMaxDocOps);
    dd.changes = read_doc_changes(dd.cc, rows, nactors);
    dd.ops = read_doc_ops(dd.oc, rows, nactors);
    // Only the values are read again (by the build and the encoder): the other columns'
    // inflated copies go now, before the document they make is built.
    dd.cc = {};
    for (auto& [spec, data] : dd.oc.owned) {
        if (spec != kValRaw) std::vector<uint8_t>().swap(data);
    }
    std::erase_if(dd.oc.cols, [](const auto& col) { return col.first != kValRaw; });
}

// Each change rebuilt in document order, so its dependencies' hashes are known.
void rebuild_decoded(DecodedDoc& dd, const detail::RebuiltSink& sink, const detail::EarlySink* early) {
    const auto& actors = dd.actors;
    const auto& dchanges = dd.changes;
    const auto& dops = dd.ops;
    std::vector<std::vector<Entry>> entries = entries_by_change(dchanges, dops, actors.size());
    const std::span<const uint8_t> raw_values = dd.oc.get(kValRaw);
    std::vector<ChangeHash> hashes;
    hashes.reserve(dchanges.size());
    std::vector<uint8_t> depended(dchanges.size(), 0);
    for (uint32_t ci = 0; ci < dchanges.size(); ++ci) {
        auto& es = entries[ci];
        std::vector<ChangeOp> cops = change_ops_of(es, dops, raw_values, actors);
        ChangeMeta meta = change_meta_of(dchanges[ci], es, cops.size(), hashes, depended, actors);
        if (early != nullptr && cops.size() >= kEncodeAside) {
            // Hashing a large change takes about as long as building the document from its
            // ops, and neither needs the other until the change is recorded.
            auto job = column_pool().submit([&] { return Change::encode(meta, actors, cops); });
            Joined<Change> joined{job};
            std::optional<Change> ch;
            const std::function<const Change&()> encoded = [&]() -> const Change& {
                if (!ch) ch = job.get();
                return *ch;
            };
            const bool taken = (*early)(meta, cops, actors, encoded);
            hashes.push_back(encoded().hash());
            if (!taken) sink(*ch, std::move(cops), actors);
        } else {
            Change ch = Change::encode(meta, actors, cops);
            hashes.push_back(ch.hash());
            sink(ch, std::move(cops), actors);
        }
        es.clear();
        es.shrink_to_fit();
    }
    check_heads(hashes, depended, dd.heads);
}

// ---- loading into an empty document straight from the columns ----
//
// A saved document holds the op set already laid out: objects in id order, map keys in byte
// order, list elements in sequence, each slot's ops in id order. An empty document can take
// that layout as it stands instead of rebuilding each change's ops and applying them one by
// one, and the changes themselves can be encoded from the same columns on a worker meanwhile.
// Only a chunk laid out exactly as a save lays it out, whose every reference the op-by-op
// path would accept, is taken this way; anything else goes that path, which then builds the
// same document or fails as it always has.

// Where each op id of the chunk lands in the op array: the changes in document order, each
// change's ids in counter order, deletions (stored only as successors) in their places.
struct Placement {
    std::vector<std::vector<uint32_t>> by_actor;  // change indices in seq order
    std::vector<uint64_t> start;                  // per change: its first counter
    std::vector<uint32_t> first;                  // per change: its first position
    std::vector<uint32_t> nops;
    std::vector<uint32_t> stored;  // per position: the stored op, or kNoKey for a deletion
    std::vector<uint32_t> del_ref;  // per position of a deletion: the first op it deletes
    std::vector<uint32_t> pred_begin;  // per position + 1: its preds in `preds`
    std::vector<OpRef> preds;          // in op id order
    // The position of each stored op and of each successor id, found once: every later step
    // asks for them again.
    std::vector<uint32_t> pos;   // per stored op
    std::vector<uint32_t> spos;  // per entry of DocOps::succ
    uint32_t total = 0;

    // kNoKey for an id that belongs to no change.
    uint32_t change_of(const std::vector<DocChange>& dchanges, const OpRef& id) const {
        const auto& list = by_actor[id.actor];
        if (list.size() == 1) return id.counter <= dchanges[list.front()].max_op ? list.front() : kNoKey;
        auto it = std::lower_bound(list.begin(), list.end(), id.counter,
                                   [&](uint32_t c, uint64_t ctr) { return dchanges[c].max_op < ctr; });
        return it == list.end() ? kNoKey : *it;
    }
    // kNoKey for an id outside every change's ops.
    uint32_t pos_of(const std::vector<DocChange>& dchanges, const OpRef& id) const {
        uint32_t c = change_of(dchanges, id);
        if (c == kNoKey || nops[c] == 0 || id.counter < start[c]) return kNoKey;
        return first[c] + static_cast<uint32_t>(id.counter - start[c]);
    }
};

// False when the ids do not fill each change without a gap or repeat, as the op-by-op path
// requires, or when the changes are not in seq order per actor.
bool place_ops(const std::vector<DocChange>& dchanges, const DocOps& dops, size_t nactors,
               const std::vector<uint32_t>& actor_rank, Placement& pl) {
    pl.by_actor.assign(nactors, {});
    for (uint32_t i = 0; i < dchanges.size(); ++i) {
        auto& list = pl.by_actor[dchanges[i].actor];
        if (dchanges[i].seq != list.size() + 1) return false;
        if (!list.empty() && dchanges[i].max_op < dchanges[list.back()].max_op) return false;
        list.push_back(i);
    }
    const size_t nch = dchanges.size();
    // Each id's change, kept until its position is known.
    pl.pos.resize(dops.ops.size());
    pl.spos.resize(dops.succ.size());
    std::vector<uint64_t> low(nch, UINT64_MAX);
    auto note = [&](const OpRef& id, uint32_t& out) {
        uint32_t c = pl.change_of(dchanges, id);
        if (c == kNoKey) return false;
        low[c] = std::min(low[c], id.counter);
        out = c;
        return true;
    };
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& op = dops.ops[i];
        if (!note(op.id, pl.pos[i])) return false;
        for (uint32_t k = 0; k < op.succ_count; ++k) {
            if (!note(dops.succ[op.succ_begin + k], pl.spos[op.succ_begin + k])) return false;
        }
    }
    const uint64_t bound = dops.ops.size() + dops.succ.size();
    pl.start.resize(nch);
    pl.first.resize(nch);
    pl.nops.resize(nch);
    uint64_t total = 0;
    for (size_t c = 0; c < nch; ++c) {
        uint64_t n = low[c] == UINT64_MAX ? 0 : dchanges[c].max_op - low[c] + 1;
        if (n > bound) return false;
        pl.start[c] = dchanges[c].max_op + 1 - n;
        pl.first[c] = static_cast<uint32_t>(total);
        pl.nops[c] = static_cast<uint32_t>(n);
        total += n;
        if (total > bound) return false;
    }
    pl.total = static_cast<uint32_t>(total);
    auto to_pos = [&](const OpRef& id, uint32_t& c) {
        c = pl.first[c] + static_cast<uint32_t>(id.counter - pl.start[c]);
    };
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& op = dops.ops[i];
        to_pos(op.id, pl.pos[i]);
        for (uint32_t k = op.succ_begin; k < op.succ_begin + op.succ_count; ++k) to_pos(dops.succ[k], pl.spos[k]);
    }
    pl.stored.assign(total, kNoKey);
    pl.del_ref.assign(total, kNoKey);
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        uint32_t p = pl.pos[i];
        if (pl.stored[p] != kNoKey) return false;
        pl.stored[p] = i;
    }
    std::vector<uint32_t> count(total + 1, 0);
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& op = dops.ops[i];
        for (uint32_t k = op.succ_begin; k < op.succ_begin + op.succ_count; ++k) {
            uint32_t p = pl.spos[k];
            ++count[p + 1];
            if (pl.stored[p] == kNoKey && pl.del_ref[p] == kNoKey) pl.del_ref[p] = i;
        }
    }
    for (uint32_t p = 0; p < total; ++p) {
        if (pl.stored[p] == kNoKey && pl.del_ref[p] == kNoKey) return false;  // a gap
        count[p + 1] += count[p];
    }
    pl.pred_begin = count;
    pl.preds.resize(dops.succ.size());
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& op = dops.ops[i];
        for (uint32_t k = op.succ_begin; k < op.succ_begin + op.succ_count; ++k) pl.preds[count[pl.spos[k]]++] = op.id;
    }
    auto id_less = [&](const OpRef& a, const OpRef& b) {
        if (a.counter != b.counter) return a.counter < b.counter;
        return actor_rank[a.actor] < actor_rank[b.actor];
    };
    for (uint32_t p = 0; p < total; ++p) {
        if (pl.pred_begin[p + 1] - pl.pred_begin[p] > 1) {
            std::sort(pl.preds.begin() + pl.pred_begin[p], pl.preds.begin() + pl.pred_begin[p + 1], id_less);
        }
    }
    return true;
}

// A value as the op-by-op path keeps it: numbers decoded, the rest as their bytes. False for
// one that path refuses.
bool load_value(uint64_t meta, std::span<const uint8_t> raw, RawValue& out) {
    try {
        read_raw_value(meta, raw, out);
    } catch (const Error&) {
        return false;
    }
    return true;
}

// Numbers are the values whose bytes a change may carry otherwise than the chunk stores them.
bool is_number_value(uint64_t meta) {
    switch (meta & 15) {
    case 3:
    case 4:
    case 5:
    case 8:
    case 9: return true;
    default: return false;
    }
}

// The value's bytes as a change chunk carries them: numbers re-encoded as Change::encode would.
std::span<const uint8_t> canonical_value(const RawValue& lv, uint64_t& meta, std::vector<uint8_t>& scratch) {
    scratch.clear();
    if (!put_number_value(scratch, lv.type, lv.v)) {
        meta = static_cast<uint64_t>(lv.bytes.size()) << 4 | lv.type;
        return lv.bytes;
    }
    meta = static_cast<uint64_t>(scratch.size()) << 4 | lv.type;
    return scratch;
}

// Every change of the chunk, encoded from the columns in document order; nullopt when a value
// does not decode (the build refuses the chunk then too).
std::optional<std::vector<Change>> encode_placed(const std::vector<DocChange>& dchanges, const DocOps& dops,
                                                 const Placement& pl, std::span<const uint8_t> raw_values,
                                                 const std::vector<ActorId>& actors) {
    std::vector<Change> out;
    out.reserve(dchanges.size());
    std::vector<uint8_t> scratch;
    // The ops are stored in document order and read here in id order: fetching the op a few
    // places ahead keeps the walk from waiting on memory at nearly every op.
    auto prefetch_op = [&](uint32_t p) {
        if (p >= pl.total) return;
        const uint32_t si = pl.stored[p];
        __builtin_prefetch(&dops.ops[si != kNoKey ? si : pl.del_ref[p]]);
        __builtin_prefetch(&dops.targets[si != kNoKey ? si : pl.del_ref[p]]);
    };
    auto prefetch_value = [&](uint32_t p) {
        if (p >= pl.total || pl.stored[p] == kNoKey) return;
        __builtin_prefetch(raw_values.data() + dops.ops[pl.stored[p]].val_off);
    };
    for (uint32_t c = 0; c < dchanges.size(); ++c) {
        const DocChange& dc = dchanges[c];
        ChangeMeta meta;
        meta.actor = actors[dc.actor];
        meta.seq = dc.seq;
        meta.start_op = pl.start[c];
        meta.time = dc.time;
        meta.message = dc.message;
        for (uint64_t dep : dc.deps) meta.deps.push_back(out[dep].hash());
        meta.extra = dc.extra;
        const uint32_t first = pl.first[c], end = pl.first[c] + pl.nops[c];
        std::vector<uint8_t> used(actors.size(), 0);
        for (uint32_t p = first; p < end; ++p) {
            prefetch_op(p + kAhead);
            const uint32_t si = pl.stored[p];
            const uint32_t di = si != kNoKey ? si : pl.del_ref[p];
            const DocOp& d = dops.ops[di];
            const DocTarget& t = dops.targets[di];
            if (t.obj.counter != 0) used[t.obj.actor] = 1;
            if (t.key == kNoKey) {
                const OpRef& e = si == kNoKey && d.insert ? d.id : t.elem;
                if (e.counter != 0) used[e.actor] = 1;
            }
            for (uint32_t k = pl.pred_begin[p]; k < pl.pred_begin[p + 1]; ++k) used[pl.preds[k].actor] = 1;
        }
        bool good = true;
        Change ch = Change::encode(meta, actors, used, pl.nops[c], [&](OpColumnsWriter& w) {
            for (uint32_t p = first; p < end && good; ++p) {
                prefetch_op(p + kAhead);
                prefetch_value(p + kAhead / 2);
                OpRow row;
                const uint32_t si = pl.stored[p];
                if (si != kNoKey) {
                    const DocOp& d = dops.ops[si];
                    const DocTarget& t = dops.targets[si];
                    row.obj = t.obj;
                    row.key = t.key != kNoKey ? &dops.keys[t.key] : nullptr;
                    row.elem = t.elem;
                    row.insert = d.insert;
                    row.action = d.action;
                    const auto raw = raw_values.subspan(d.val_off, d.val_meta >> 4);
                    if (is_number_value(d.val_meta)) {
                        RawValue lv;
                        if (!load_value(d.val_meta, raw, lv)) {
                            good = false;
                            break;
                        }
                        row.val_raw = canonical_value(lv, row.val_meta, scratch);
                    } else {
                        // Anything but a number goes into the change byte for byte as the chunk
                        // holds it, which is what decoding and encoding it again would give. It
                        // is not checked here: the build checks every stored value and refuses
                        // the chunk for one it cannot take, and this encoding goes with it.
                        row.val_raw = raw;
                        row.val_meta = d.val_meta;
                    }
                    row.expand = d.expand;
                    row.mark = d.mark != kNoKey ? &dops.marks[d.mark] : nullptr;
                } else {
                    // Deletions are not stored; they live on as successors of what they removed.
                    const DocOp& d = dops.ops[pl.del_ref[p]];
                    const DocTarget& t = dops.targets[pl.del_ref[p]];
                    row.obj = t.obj;
                    row.key = t.key != kNoKey ? &dops.keys[t.key] : nullptr;
                    row.elem = d.insert ? d.id : t.elem;
                    row.action = Action::Del;
                }
                row.pred = std::span<const OpRef>(pl.preds).subspan(pl.pred_begin[p], pl.pred_begin[p + 1] - pl.pred_begin[p]);
                w.add(row);
            }
        });
        if (!good) return std::nullopt;
        out.push_back(std::move(ch));
    }
    return out;
}

int compare_refs(const OpRef& a, const OpRef& b, const std::vector<uint32_t>& actor_rank) {
    if (a.counter != b.counter) return a.counter < b.counter ? -1 : 1;
    if (a.actor == b.actor) return 0;
    return actor_rank[a.actor] < actor_rank[b.actor] ? -1 : 1;
}

// Each actor's place in byte order; the actors of a chunk this path takes are distinct, so op
// ids compare by counter and then by it.
std::vector<uint32_t> actor_ranks(const std::vector<ActorId>& actors) {
    std::vector<uint32_t> by_bytes(actors.size()), rank(actors.size());
    for (uint32_t i = 0; i < by_bytes.size(); ++i) by_bytes[i] = i;
    std::sort(by_bytes.begin(), by_bytes.end(), [&](uint32_t a, uint32_t b) { return actors[a] < actors[b]; });
    for (uint32_t k = 0; k < by_bytes.size(); ++k) rank[by_bytes[k]] = k;
    return rank;
}

// Builds the op set of `d` (empty) from the decoded chunk; false, with `d` to be thrown away,
// when the chunk is not one this path takes. The change encoding runs beside it on a worker.
bool build_placed(DocumentImpl& d, const DecodedDoc& dd) {
    const auto& dchanges = dd.changes;
    const auto& dops = dd.ops;
    const auto& actors = dd.actors;
    for (uint32_t i = 0; i < actors.size(); ++i) {
        if (d.intern_actor(actors[i]) != i) return false;  // an actor listed twice
    }
    const std::vector<uint32_t> actor_rank = actor_ranks(actors);
    Placement pl;
    if (!place_ops(dchanges, dops, actors.size(), actor_rank, pl)) return false;
    const std::span<const uint8_t> raw_values = dd.oc.get(kValRaw);
    auto job = column_pool().submit([&] { return encode_placed(dchanges, dops, pl, raw_values, actors); });
    Joined<std::optional<std::vector<Change>>> joined{job};

    std::vector<uint32_t> key_id(dops.keys.size()), mark_id(dops.marks.size());
    for (uint32_t k = 0; k < dops.keys.size(); ++k) key_id[k] = d.intern_key(dops.keys[k]);
    for (uint32_t k = 0; k < dops.marks.size(); ++k) mark_id[k] = d.intern_key(dops.marks[k]);
    std::vector<uint32_t> key_rank(dops.keys.size());
    {
        std::vector<uint32_t> by_bytes(dops.keys.size());
        for (uint32_t k = 0; k < by_bytes.size(); ++k) by_bytes[k] = k;
        std::sort(by_bytes.begin(), by_bytes.end(), [&](uint32_t a, uint32_t b) { return dops.keys[a] < dops.keys[b]; });
        for (uint32_t k = 0; k < by_bytes.size(); ++k) key_rank[by_bytes[k]] = k;
    }

    // The ops in their places, objects numbered in that order as applying would number them.
    const uint32_t total = pl.total;
    d.ops.assign(total, Op{});
    size_t makes = 0;
    for (const DocOp& op : dops.ops) makes += is_make(op.action) ? 1 : 0;
    d.objs.reserve(makes + 1);
    d.info.resize(dchanges.size());
    size_t ndeps = 0;
    for (const auto& dc : dchanges) ndeps += dc.deps.size();
    d.change_deps.reserve(ndeps);
    for (uint32_t c = 0; c < dchanges.size(); ++c) {
        ChangeInfo& ci = d.info[c];
        ci.actor = dchanges[c].actor;
        ci.first_op = pl.first[c];
        ci.nops = pl.nops[c];
        ci.start_op = pl.start[c];
        ci.deps_at = static_cast<uint32_t>(d.change_deps.size());
        for (uint64_t dep : dchanges[c].deps) d.change_deps.push_back(static_cast<uint32_t>(dep));
        for (uint32_t p = pl.first[c]; p < pl.first[c] + pl.nops[c]; ++p) {
            // In id order over ops stored in document order, as the encoder walks them.
            if (p + kAhead < total && pl.stored[p + kAhead] != kNoKey) __builtin_prefetch(&dops.ops[pl.stored[p + kAhead]]);
            if (p + kAhead / 2 < total && pl.stored[p + kAhead / 2] != kNoKey) {
                __builtin_prefetch(raw_values.data() + dops.ops[pl.stored[p + kAhead / 2]].val_off);
            }
            Op& op = d.ops[p];
            op.counter = pl.start[c] + (p - pl.first[c]);
            op.actor = ci.actor;
            op.change = c;
            const uint32_t si = pl.stored[p];
            if (si == kNoKey) {
                op.action = Action::Del;
                continue;
            }
            const DocOp& dop = dops.ops[si];
            op.action = dop.action;
            op.insert = dop.insert;
            op.expand = dop.expand;
            if (dop.mark != kNoKey) op.mark_name = mark_id[dop.mark];
            if (dop.action == Action::Mark && !dop.insert) return false;
            RawValue lv;
            if (!load_value(dop.val_meta, raw_values.subspan(dop.val_off, dop.val_meta >> 4), lv)) return false;
            if (is_make(dop.action)) {
                d.add_object(op, p);
                continue;
            }
            d.store_raw_value(op, lv);
        }
        if (pl.nops[c] > 0) d.max_op = std::max(d.max_op, pl.start[c] + pl.nops[c] - 1);
    }

    // Which ops a successor other than an increment supersedes, known before the slots are laid
    // out, so that each slot's visibility is settled while its ops are at hand rather than in a
    // walk over every slot's ops afterwards, which would wait on memory at nearly every one.
    std::vector<uint8_t> superseded(total, 0);
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& dop = dops.ops[i];
        for (uint32_t k = dop.succ_begin; k < dop.succ_begin + dop.succ_count; ++k) {
            if (d.ops[pl.spos[k]].action != Action::Inc) superseded[pl.pos[i]] = 1;
        }
    }

    // The slots, in document order; every reference must point at an op placed before it, as
    // it would have been applied before it. The ops of one object come together, so the
    // object last looked up is asked first.
    OpRef cached_ref{0, 0};
    uint32_t cached_pos = kNoKey, cached_obj = 0;
    auto obj_of = [&](const OpRef& ref, uint32_t p) -> uint32_t {
        if (ref.counter == 0) return 0;
        if (!(ref == cached_ref)) {
            cached_ref = ref;
            cached_pos = pl.pos_of(dchanges, ref);
            const uint32_t q = cached_pos;
            cached_obj = q == kNoKey || pl.stored[q] == kNoKey || !is_make(d.ops[q].action)
                             ? kNone
                             : static_cast<uint32_t>(d.ops[q].v.u);
        }
        return cached_obj == kNone || cached_pos >= p ? kNone : cached_obj;
    };
    // At most one slot an op: the array is made that large at once and cut to what the slots
    // used once they are all known, so that each new slot is a store rather than a call.
    d.slots.resize(dops.ops.size());
    uint32_t nslots = 0;
    uint32_t cur_obj = kNone;
    OpRef cur_obj_id;
    uint32_t cur_slot = kNone, last_op = kNone, cur_key_rank = 0;
    struct Frame {
        uint32_t elem;   // position of the element's insert op; kNone for the head
        uint32_t child;  // position of the last element inserted after it, or kNone
    };
    std::vector<Frame> stack;
    // The slots of the object being read, handed to it in one piece when it ends: a library
    // has tens of thousands of small maps and lists, and growing each one's arrays slot by
    // slot costs more allocations than the rest of the load.
    std::vector<uint32_t> obj_slots;
    // What refresh_slot finds for each slot is counted here, once the sequence's blocks are known.
    auto end_object = [&] {
        if (cur_obj == kNone) return;
        Obj& o = d.objs[cur_obj];
        if (!is_seq(o.type)) {
            o.slots.assign(obj_slots.begin(), obj_slots.end());
        } else if (!obj_slots.empty()) {
            d.lay_out_sequence(cur_obj, obj_slots);
        }
        for (uint32_t s : obj_slots) {
            const Slot& sl = d.slots[s];
            if (!sl.visible) continue;
            ++o.visible;
            if (sl.block != kNone) ++o.blocks[sl.block].visible;
        }
        obj_slots.clear();
    };
    auto id_of = [&](uint32_t p) { return OpRef{d.ops[p].counter, d.ops[p].actor}; };
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& dop = dops.ops[i];
        const DocTarget& dt = dops.targets[i];
        const uint32_t p = pl.pos[i];
        const uint32_t obj = obj_of(dt.obj, p);
        if (obj == kNone) return false;
        if (obj != cur_obj) {
            // Objects in id order, each once, the root first.
            if (cur_obj != kNone && compare_refs(cur_obj_id, dt.obj, actor_rank) >= 0) return false;
            end_object();
            cur_obj = obj;
            cur_obj_id = dt.obj;
            cur_slot = kNone;
            stack.assign(1, Frame{kNone, kNone});
        }
        Obj& o = d.objs[obj];
        const bool seq = is_seq(o.type);
        bool new_slot = false;
        if (!seq) {
            if (dt.key == kNoKey || dop.insert) return false;
            if (cur_slot == kNone || key_rank[dt.key] != cur_key_rank) {
                if (cur_slot != kNone && key_rank[dt.key] < cur_key_rank) return false;
                cur_key_rank = key_rank[dt.key];
                new_slot = true;
                obj_slots.push_back(nslots);
                d.slots[nslots++] = Slot{obj, key_id[dt.key], kNone, false, kNone};
            }
        } else {
            if (dt.key != kNoKey) return false;
            if (dop.insert) {
                uint32_t ref = kNone;
                if (dt.elem.counter != 0) {
                    ref = pl.pos_of(dchanges, dt.elem);
                    if (ref == kNone || ref >= p || pl.stored[ref] == kNoKey || !d.ops[ref].insert) return false;
                    if (compare_refs(dop.id, dt.elem, actor_rank) <= 0) return false;
                }
                // The sequence must be the tree of elements under the ones they follow, walked
                // depth first with later ids first: the order inserting them one by one gives.
                while (!stack.empty() && stack.back().elem != ref) stack.pop_back();
                if (stack.empty()) return false;
                Frame& parent = stack.back();
                if (parent.child != kNone && compare_refs(dop.id, id_of(parent.child), actor_rank) >= 0) return false;
                parent.child = p;
                stack.push_back(Frame{p, kNone});
                d.ops[p].ref = ref;
                new_slot = true;
                obj_slots.push_back(nslots);
                d.slots[nslots++] = Slot{obj, p, kNone, false, kNone};
            } else {
                if (dt.elem.counter == 0 || cur_slot == kNone) return false;
                const uint32_t e = d.slots[cur_slot].key;
                if (pl.pos_of(dchanges, dt.elem) != e || e >= p) return false;
            }
        }
        if (new_slot) {
            cur_slot = nslots - 1;
            d.slots[cur_slot].head = p;
        } else {
            if (compare_refs(id_of(last_op), dop.id, actor_rank) >= 0) return false;
            d.ops[last_op].next = p;
        }
        last_op = p;
        d.ops[p].obj = obj;
        d.ops[p].slot = cur_slot;
        if ((dop.action == Action::Set || is_make(dop.action)) && superseded[p] == 0) d.slots[cur_slot].visible = true;
    }
    end_object();
    d.slots.resize(nslots);

    // Successors: each applied after what it supersedes, in the same slot; an insert
    // supersedes nothing. An op with a successor other than an increment is not visible.
    for (uint32_t p = 0; p < total; ++p) {
        if (pl.stored[p] != kNoKey) continue;
        const uint32_t r = pl.pos[pl.del_ref[p]];
        d.ops[p].obj = d.ops[r].obj;
        d.ops[p].slot = d.ops[r].slot;
    }
    d.succ.reserve(dops.succ.size());
    for (uint32_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& dop = dops.ops[i];
        const uint32_t p = pl.pos[i];
        for (uint32_t k = dop.succ_begin; k < dop.succ_begin + dop.succ_count; ++k) {
            const uint32_t s = pl.spos[k];
            if (s <= p || d.ops[s].insert || d.ops[s].slot != d.ops[p].slot) return false;
            d.succ.push_back(SuccLink{s, d.ops[p].succ, p});
            d.ops[p].succ = static_cast<uint32_t>(d.succ.size() - 1);
        }
    }

    for (Obj& o : d.objs) {
        if (is_seq(o.type) || o.slots.size() <= 16) continue;
        for (uint32_t s : o.slots) o.index.emplace(d.slots[s].key, s);
    }

    auto encoded = job.get();
    if (!encoded) return false;
    // The changes nothing depends on must be the heads the chunk stored.
    std::vector<uint8_t> depended(dchanges.size(), 0);
    for (const auto& dc : dchanges) {
        for (uint64_t dep : dc.deps) depended[dep] = 1;
    }
    Heads rebuilt, stored = dd.heads;
    for (size_t c = 0; c < encoded->size(); ++c) {
        if (!depended[c]) rebuilt.push_back((*encoded)[c].hash());
    }
    std::sort(rebuilt.begin(), rebuilt.end());
    std::sort(stored.begin(), stored.end());
    if (rebuilt != stored) return false;
    d.changes = std::move(*encoded);
    d.by_hash.reserve(d.changes.size());
    for (uint32_t c = 0; c < d.changes.size(); ++c) {
        for (uint32_t dep : d.deps_of(c)) {
            auto it = std::find(d.heads.begin(), d.heads.end(), dep);
            if (it != d.heads.end()) d.heads.erase(it);
        }
        d.heads.push_back(c);
        d.actor_changes[d.info[c].actor].push_back(c);
        if (!d.by_hash.insert(c, d.changes)) return false;
    }
    return true;
}

}  // namespace

namespace detail {

void rebuild_changes(std::span<const uint8_t> contents, const RebuiltSink& sink, const EarlySink* early) {
    DecodedDoc dd;
    decode_doc(contents, dd);
    rebuild_decoded(dd, sink, early);
}

std::string op_rows(std::span<const uint8_t> chunk, bool side_by_side) {
    auto h = read_chunk_header(chunk);
    Reader r(h.contents);
    const size_t nactors = r.count(2);
    for (size_t i = 0; i < nactors; ++i) r.take(r.uleb());
    const size_t nheads = r.count(32);
    for (size_t i = 0; i < nheads; ++i) r.take(32);
    auto change_meta = read_column_meta(r);
    auto op_meta = read_column_meta(r);
    size_t budget = kMaxInflate;
    const ColumnSet cc = slice_columns(r, change_meta, budget);
    const ColumnSet oc = slice_columns(r, op_meta, budget);
    size_t total = 0;
    for (const auto& [spec, data] : cc.cols) total += data.size();
    for (const auto& [spec, data] : oc.cols) total += data.size();
    const DocOps dops = read_doc_ops(oc, max_rows(total, kMaxDocOps), nactors, side_by_side);
    std::string out;
    auto id = [&](const OpRef& x) { return std::to_string(x.counter) + "@" + std::to_string(x.actor); };
    auto name = [](const std::vector<std::string>& table, uint32_t k) { return k == kNoKey ? std::string("-") : table[k]; };
    for (size_t i = 0; i < dops.ops.size(); ++i) {
        const DocOp& op = dops.ops[i];
        const DocTarget& t = dops.targets[i];
        out += id(t.obj) + " " + name(dops.keys, t.key) + " " + id(t.elem) + " " + id(op.id) + " " +
               std::to_string(static_cast<int>(op.action)) + (op.insert ? "i" : "") + (op.expand ? "e" : "") + " " +
               std::to_string(op.val_meta) + "/" + std::to_string(op.val_off) + " " + name(dops.marks, op.mark) + " [";
        for (uint32_t k = op.succ_begin; k < op.succ_begin + op.succ_count; ++k) out += id(dops.succ[k]) + " ";
        out += "]\n";
    }
    return out;
}

bool loads_whole(std::span<const uint8_t> chunk) {
    auto h = read_chunk_header(chunk);
    if (h.type != 0) return false;
    DecodedDoc dd;
    decode_doc(h.contents, dd);
    DocumentImpl scratch;
    return build_placed(scratch, dd);
}

std::vector<Change> saved_document_changes(std::span<const uint8_t> chunk) {
    auto h = read_chunk_header(chunk);
    if (h.type != 0) decode_error("expected a document chunk");
    auto sum = chunk_hash(h.type, h.contents);
    if (std::memcmp(sum.data(), h.checksum.data(), 4) != 0) decode_error("checksum mismatch");
    std::vector<Change> out;
    rebuild_changes(h.contents, [&](const Change& c, std::vector<ChangeOp>&&, const std::vector<ActorId>&) {
        out.push_back(c);
    });
    return out;
}

}  // namespace detail

size_t saved_document_length(std::span<const uint8_t> bytes) {
    try {
        const auto h = read_chunk_header(bytes);
        return h.type == 0 ? h.total : 0;
    } catch (const Error&) {
        return 0;
    }
}

Document Document::load(std::span<const uint8_t> bytes) {
    Document doc;
    std::vector<Change> loose;
    size_t pos = 0;
    while (pos < bytes.size()) {
        auto rest = bytes.subspan(pos);
        auto h = read_chunk_header(rest);
        auto sum = chunk_hash(h.type, h.contents);
        if (h.type == 0) {
            if (std::memcmp(sum.data(), h.checksum.data(), 4) != 0) decode_error("checksum mismatch");
            DecodedDoc dd;
            decode_doc(h.contents, dd);
            if (doc.impl_->changes.empty() && doc.impl_->queue.empty()) {
                auto built = std::make_shared<DocumentImpl>();
                built->self = doc.impl_->self;
                if (build_placed(*built, dd)) {
                    doc.impl_ = std::move(built);
                    doc.rebind();
                    pos += h.total;
                    continue;
                }
            }
            DocumentImpl& d = *doc.impl_;
            std::vector<uint32_t> table;
            auto map_actors = [&](const std::vector<ActorId>& actors) {
                for (size_t i = table.size(); i < actors.size(); ++i) table.push_back(d.intern_actor(actors[i]));
            };
            // A change whose actor already has its seq may be one an earlier chunk brought:
            // that takes its hash, so it waits for it.
            const EarlySink early = [&](const ChangeMeta& meta, const std::vector<ChangeOp>& ops,
                                        const std::vector<ActorId>& actors,
                                        const std::function<const Change&()>& encoded) {
                const auto known = d.find_actor(meta.actor);
                if (known && d.actor_seq(*known) >= meta.seq) return false;
                map_actors(actors);
                d.apply_change_encoding(meta, ops, table, encoded);
                d.undo_log.clear();
                return true;
            };
            rebuild_decoded(
                dd,
                [&](const Change& c, std::vector<ChangeOp>&& ops, const std::vector<ActorId>& actors) {
                    if (d.has_change(c.hash())) return;
                    map_actors(actors);
                    d.apply_change(c, &ops, &table);
                    d.undo_log.clear();
                },
                &early);
        } else if (h.type == 1 || h.type == 2) {
            loose.push_back(Change::decode(rest.subspan(0, h.total)));
        } else {
            decode_error("unknown chunk type " + std::to_string(h.type));
        }
        pos += h.total;
    }
    if (!loose.empty()) doc.impl_->apply_batch(loose);
    // The undo entries of the largest change loaded are never needed again.
    if (doc.impl_->undo_log.capacity() > 1024) std::vector<DocumentImpl::Undo>().swap(doc.impl_->undo_log);
    return doc;
}

namespace {

// The chunk's actor table holds the actors with changes, in byte order; `rank` maps our actor
// indices onto it.
struct ActorTable {
    std::vector<uint32_t> order;
    std::vector<uint32_t> rank;
};

ActorTable actor_table(const DocumentImpl& d) {
    ActorTable t;
    std::vector<uint8_t> used(d.actors.size(), 0);
    for (const auto& ci : d.info) used[ci.actor] = 1;
    for (uint32_t i = 0; i < d.actors.size(); ++i) {
        if (used[i]) t.order.push_back(i);
    }
    std::sort(t.order.begin(), t.order.end(),
              [&](uint32_t a, uint32_t b) { return d.actors[a] < d.actors[b]; });
    t.rank.assign(d.actors.size(), 0);
    for (uint32_t k = 0; k < t.order.size(); ++k) t.rank[t.order[k]] = k;
    return t;
}

// The chunk's start: the actor table, then the heads.
void write_actors_and_heads(std::vector<uint8_t>& c, const DocumentImpl& d,
                            const std::vector<uint32_t>& order, const Heads& hs) {
    put_uleb(c, order.size());
    for (uint32_t a : order) {
        put_uleb(c, d.actors[a].bytes().size());
        c.insert(c.end(), d.actors[a].bytes().begin(), d.actors[a].bytes().end());
    }
    put_uleb(c, hs.size());
    for (const auto& h : hs) c.insert(c.end(), h.bytes.begin(), h.bytes.end());
}

// The change metadata columns, one row a change in our order.
std::vector<RawColumn> change_columns(const DocumentImpl& d, const std::vector<uint32_t>& rank) {
    UintEncoder ch_actor, deps_group, extra_len;
    DeltaEncoder ch_seq, ch_max, ch_time, deps_index;
    StrEncoder ch_msg;
    std::vector<uint8_t> extra_raw;
    for (size_t i = 0; i < d.changes.size(); ++i) {
        const auto& ch = d.changes[i];
        const auto& ci = d.info[i];
        ch_actor.append(rank[ci.actor]);
        ch_seq.append(static_cast<int64_t>(ch.seq()));
        ch_max.append(static_cast<int64_t>(ci.start_op + ci.nops - 1));
        ch_time.append(ch.time());
        if (ch.message()) {
            ch_msg.append(*ch.message());
        } else {
            ch_msg.append_null();
        }
        // Dependencies in the change's own order, as the document keeps them, so the rebuilt
        // chunk hashes the same.
        const auto deps = d.deps_of(static_cast<uint32_t>(i));
        deps_group.append(deps.size());
        for (uint32_t dep : deps) deps_index.append(dep);
        extra_len.append(static_cast<uint64_t>(ch.extra().size()) << 4 | 7);
        extra_raw.insert(extra_raw.end(), ch.extra().begin(), ch.extra().end());
    }
    std::vector<RawColumn> ccols;
    ccols.push_back({kChActor, ch_actor.finish()});
    ccols.push_back({kChSeq, ch_seq.finish()});
    ccols.push_back({kChMaxOp, ch_max.finish()});
    ccols.push_back({kChTime, ch_time.finish()});
    ccols.push_back({kChMessage, ch_msg.finish()});
    ccols.push_back({kChDepsGroup, deps_group.finish()});
    ccols.push_back({kChDepsIndex, deps_index.finish()});
    ccols.push_back({kChExtraLen, extra_len.finish()});
    ccols.push_back({kChExtraRaw, std::move(extra_raw)});
    return ccols;
}

// Objects in id order, the root first. Op ids order by counter, then by actor bytes, which is
// the order of the ranks. Sorting on the ids copied out keeps the comparisons off the op and
// object arrays, which at a few hundred thousand objects is most of the cost; a document
// loaded or built by one actor is in order already.
struct ObjOrder {
    uint64_t counter;
    uint32_t rank;
    uint32_t obj;
    bool operator<(const ObjOrder& o) const {
        return counter != o.counter ? counter < o.counter : rank < o.rank;
    }
};

std::vector<ObjOrder> objects_in_id_order(const DocumentImpl& d, const std::vector<uint32_t>& rank) {
    std::vector<ObjOrder> objs;
    objs.reserve(d.objs.size());
    for (uint32_t i = 1; i < d.objs.size(); ++i) {
        const Op& mk = d.ops[d.objs[i].op];
        objs.push_back({mk.counter, rank[mk.actor], i});
    }
    if (!std::is_sorted(objs.begin(), objs.end())) std::sort(objs.begin(), objs.end());
    objs.insert(objs.begin(), ObjOrder{0, 0, 0});
    return objs;
}

// Map keys in byte order through one rank per interned key, so each map sorts integers.
std::vector<uint32_t> key_ranks(const DocumentImpl& d) {
    std::vector<uint32_t> key_rank(d.keys.size());
    std::vector<uint32_t> by_bytes(d.keys.size());
    for (uint32_t i = 0; i < by_bytes.size(); ++i) by_bytes[i] = i;
    std::sort(by_bytes.begin(), by_bytes.end(),
              [&](uint32_t a, uint32_t b) { return d.keys[a] < d.keys[b]; });
    for (uint32_t k = 0; k < by_bytes.size(); ++k) key_rank[by_bytes[k]] = k;
    return key_rank;
}

// One row of the op columns: an op and its slot.
struct Row {
    uint32_t op;
    uint32_t slot;
};

// The rows in document order: object by object in id order, map keys in byte order, list
// elements in sequence. The values come out on the way: they are the largest column by far,
// so they compress while the rest is encoded. `ocols` receives the two value columns.
std::vector<Row> rows_and_values(const DocumentImpl& d, const std::vector<uint32_t>& rank,
                                 size_t thr, std::vector<RawColumn>& ocols) {
    const std::vector<ObjOrder> objs = objects_in_id_order(d, rank);
    const std::vector<uint32_t> key_rank = key_ranks(d);
    std::vector<Row> rows;
    rows.reserve(d.ops.size());
    UintEncoder val_len;
    std::vector<uint8_t> val_raw;
    // Once the values pass a piece they go to a worker piece by piece, which compresses them
    // while the rest is walked and encoded; that compression is the longest single step.
    std::optional<DeflateStream> val_stream;
    std::vector<uint32_t> slots;
    for (const ObjOrder& oo : objs) {
        const Obj& obj = d.objs[oo.obj];
        slots.clear();
        if (obj.type == ObjType::List || obj.type == ObjType::Text) {
            for (uint32_t bid : obj.order) {
                const auto& b = obj.blocks[bid].slots;
                slots.insert(slots.end(), b.begin(), b.end());
            }
        } else {
            slots.assign(obj.slots.begin(), obj.slots.end());
            std::sort(slots.begin(), slots.end(), [&](uint32_t a, uint32_t b) {
                return key_rank[d.slots[a].key] < key_rank[d.slots[b].key];
            });
        }
        for (uint32_t s : slots) {
            for (uint32_t oi = d.slots[s].head; oi != kNone; oi = d.ops[oi].next) {
                rows.push_back({oi, s});
                val_len.append(is_make(d.ops[oi].action) ? 0 : d.raw_value(oi, val_raw));
                if (thr > 0 && val_raw.size() >= kStreamPiece) {
                    if (!val_stream) val_stream.emplace();
                    val_stream->write(std::move(val_raw));
                    val_raw = {};
                    val_raw.reserve(kStreamPiece + (kStreamPiece >> 4));
                }
            }
        }
    }
    ocols.push_back({kValLen, val_len.finish()});
    if (val_stream) {
        val_stream->write(std::move(val_raw));
        ocols.push_back({kValRaw, {}, val_stream->finish()});
    } else {
        ocols.push_back({kValRaw, std::move(val_raw)});
    }
    return rows;
}

// The other op columns come in three groups, each its own walk over the rows, so that two can
// run on workers beside the third; the object and key groups hand their large columns to
// compression as soon as they end.

std::vector<RawColumn> object_columns(const DocumentImpl& d, const std::vector<Row>& rows,
                                      const std::vector<uint32_t>& rank, size_t thr) {
    UintEncoder obj_actor, obj_ctr;
    for (const Row& r : rows) {
        uint32_t o = d.slots[r.slot].obj;
        if (o == 0) {
            obj_actor.append_null();
            obj_ctr.append_null();
        } else {
            const Op& mk = d.ops[d.objs[o].op];
            obj_actor.append(rank[mk.actor]);
            obj_ctr.append(mk.counter);
        }
    }
    std::vector<RawColumn> out;
    out.push_back({kObjActor, obj_actor.finish()});
    out.push_back({kObjCtr, obj_ctr.finish()});
    for (auto& col : out) start_deflate(col, thr);
    return out;
}

std::vector<RawColumn> key_columns(const DocumentImpl& d, const std::vector<Row>& rows,
                                   const std::vector<uint32_t>& rank, size_t thr) {
    UintEncoder key_actor;
    DeltaEncoder key_ctr;
    StrViewEncoder key_str;
    for (const Row& r : rows) {
        const Slot& sl = d.slots[r.slot];
        ObjType type = d.objs[sl.obj].type;
        if (type != ObjType::List && type != ObjType::Text) {
            key_actor.append_null();
            key_ctr.append_null();
            key_str.append(d.keys[sl.key]);
            continue;
        }
        const Op& op = d.ops[r.op];
        uint32_t e = op.insert ? op.ref : sl.key;
        if (e == kNone) {
            key_actor.append_null();
            key_ctr.append(0);
        } else {
            key_actor.append(rank[d.ops[e].actor]);
            key_ctr.append(static_cast<int64_t>(d.ops[e].counter));
        }
        key_str.append_null();
    }
    std::vector<RawColumn> out;
    out.push_back({kKeyActor, key_actor.finish()});
    out.push_back({kKeyCtr, key_ctr.finish()});
    out.push_back({kKeyStr, key_str.finish()});
    for (auto& col : out) start_deflate(col, thr);
    return out;
}

// Ids, actions, successors and marks; these compress in write_columns.
std::vector<RawColumn> op_columns(const DocumentImpl& d, const std::vector<Row>& rows,
                                  const std::vector<uint32_t>& rank) {
    UintEncoder id_actor, action, succ_group, succ_actor;
    DeltaEncoder id_ctr, succ_ctr;
    StrViewEncoder mark_name;
    BoolEncoder insert, expand;
    std::vector<uint32_t> succs;
    for (const Row& r : rows) {
        const Op& op = d.ops[r.op];
        id_actor.append(rank[op.actor]);
        id_ctr.append(static_cast<int64_t>(op.counter));
        insert.append(op.insert);
        action.append(static_cast<uint64_t>(op.action));
        succs.clear();
        for (uint32_t l = op.succ; l != kNone; l = d.succ[l].next) succs.push_back(d.succ[l].op);
        if (succs.size() > 1) {
            std::sort(succs.begin(), succs.end(), [&](uint32_t a, uint32_t b) { return d.op_less(a, b); });
        }
        succ_group.append(succs.size());
        for (uint32_t sx : succs) {
            succ_actor.append(rank[d.ops[sx].actor]);
            succ_ctr.append(static_cast<int64_t>(d.ops[sx].counter));
        }
        expand.append(op.expand);
        if (op.mark_name != kNone) {
            mark_name.append(d.keys[op.mark_name]);
        } else {
            mark_name.append_null();
        }
    }
    std::vector<RawColumn> out;
    out.push_back({kIdActor, id_actor.finish()});
    out.push_back({kIdCtr, id_ctr.finish()});
    out.push_back({kInsert, insert.finish()});
    out.push_back({kAction, action.finish()});
    out.push_back({kSuccGroup, succ_group.finish()});
    out.push_back({kSuccActor, succ_actor.finish()});
    out.push_back({kSuccCtr, succ_ctr.finish()});
    bool marks = expand.any_true();
    auto ex = expand.finish();
    if (marks) out.push_back({kExpand, std::move(ex)});
    out.push_back({kMarkName, mark_name.finish()});
    return out;
}

// Appends the three groups to `ocols`, two of them on workers when the document is large
// enough for that to pay.
void encode_row_groups(const DocumentImpl& d, const std::vector<Row>& rows,
                       const std::vector<uint32_t>& rank, size_t thr, std::vector<RawColumn>& ocols) {
    auto take = [&](std::vector<RawColumn>&& cols) {
        for (auto& col : cols) ocols.push_back(std::move(col));
    };
    if (thr > 0 && rows.size() >= kGroupsAside) {
        std::future<std::vector<RawColumn>> objects, keys;
        // The workers read the rows and the op set: they must be done before either goes.
        struct Join {
            std::future<std::vector<RawColumn>>& a;
            std::future<std::vector<RawColumn>>& b;
            ~Join() {
                if (a.valid()) a.wait();
                if (b.valid()) b.wait();
            }
        } join{objects, keys};
        objects = column_pool().submit([&] { return object_columns(d, rows, rank, thr); });
        keys = column_pool().submit([&] { return key_columns(d, rows, rank, thr); });
        take(op_columns(d, rows, rank));
        take(objects.get());
        take(keys.get());
    } else {
        take(object_columns(d, rows, rank, thr));
        take(key_columns(d, rows, rank, thr));
        take(op_columns(d, rows, rank));
    }
}

}  // namespace

std::vector<uint8_t> Document::saved_form() const {
    const DocumentImpl& d = *impl_;
    if (d.tx.open) throw Error(Error::Kind::Conflict, "a transaction is open on this document");
    if (auto hit = d.saved.find(d.changes.size(), d.heads)) return *hit;
    auto bytes = std::make_shared<const std::vector<uint8_t>>(save());
    d.saved.put(d.changes.size(), d.heads, bytes);
    return *bytes;
}

Document Document::load_saved(std::span<const uint8_t> bytes) {
    Document doc = load(bytes);
    const DocumentImpl& d = *doc.impl_;
    if (saved_document_length(bytes) == bytes.size() && d.queue.empty()) {
        d.saved.put(d.changes.size(), d.heads, std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()));
    }
    return doc;
}

std::vector<uint8_t> Document::save(bool compress) const {
    const DocumentImpl& d = *impl_;
    if (d.tx.open) throw Error(Error::Kind::Conflict, "a transaction is open on this document");
    const ActorTable actors = actor_table(d);
    const std::vector<uint32_t>& rank = actors.rank;
    std::vector<uint8_t> c;
    Heads hs = d.head_hashes();
    write_actors_and_heads(c, d, actors.order, hs);

    size_t thr = compress ? kDeflateThreshold : 0;
    std::vector<RawColumn> ccols = change_columns(d, rank);
    // A long history's change columns compress while the ops are encoded.
    for (auto& col : ccols) start_deflate(col, thr);

    std::vector<RawColumn> ocols;
    ocols.reserve(16);
    const std::vector<Row> rows = rows_and_values(d, rank, thr, ocols);
    for (auto& col : ocols) start_deflate(col, thr);
    encode_row_groups(d, rows, rank, thr, ocols);

    // The op columns first: the change columns have been compressing since they were made.
    std::vector<uint8_t> ometa;
    auto odata = write_columns(ometa, std::move(ocols), thr);
    auto cdata = write_columns(c, std::move(ccols), thr);
    c.insert(c.end(), ometa.begin(), ometa.end());
    c.insert(c.end(), cdata.begin(), cdata.end());
    c.insert(c.end(), odata.begin(), odata.end());
    for (const auto& h : hs) put_uleb(c, d.change_index(h));
    return wrap_chunk(0, c);
}

}  // namespace norvex::automerge
