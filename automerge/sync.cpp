#include "automerge/sync.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "automerge/columns.hpp"
#include "automerge/document_impl.hpp"
#include "automerge/error.hpp"

namespace norvex::automerge::sync {

using detail::decode_error;
using detail::put_uleb;
using detail::Reader;

namespace {

constexpr uint8_t kMessageV1 = 0x42;
constexpr uint8_t kMessageV2 = 0x43;
// The capabilities field as peers that read the second version write it, announcing nothing
// more than that.
constexpr uint8_t kNoCapabilities[] = {0x02, 0x02, 0x80};
constexpr uint32_t kBitsPerEntry = 10;
constexpr uint32_t kProbes = 7;
// Every probe is a loop step for each of our changes a peer's filter is asked about; a filter
// claiming billions of probes would stall the session, so more than any encoder uses is refused.
constexpr uint32_t kMaxProbes = 64;

uint32_t u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_hashes(std::vector<uint8_t>& out, const std::vector<ChangeHash>& hs) {
    put_uleb(out, hs.size());
    for (const auto& h : hs) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
}

std::vector<ChangeHash> read_hashes(Reader& r) {
    size_t n = r.count(32);
    std::vector<ChangeHash> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(ChangeHash::from_bytes(r.take(32)));
    return out;
}

using HashSet = std::unordered_set<ChangeHash, HashOfHash>;

Heads sorted_unique(Heads hs) {
    std::sort(hs.begin(), hs.end());
    hs.erase(std::unique(hs.begin(), hs.end()), hs.end());
    return hs;
}

// The shared heads after applying changes: our new heads, and the old shared heads that are
// still heads of ours.
Heads advance_heads(const Heads& before, const Heads& after, const Heads& shared) {
    HashSet old(before.begin(), before.end());
    HashSet now(after.begin(), after.end());
    Heads out;
    for (const auto& h : after) {
        if (!old.count(h)) out.push_back(h);
    }
    for (const auto& h : shared) {
        if (now.count(h)) out.push_back(h);
    }
    return sorted_unique(std::move(out));
}

Have make_have(const Document& doc, const Heads& last_sync) {
    auto since = doc.changes_since(last_sync);
    std::vector<ChangeHash> hashes;
    hashes.reserve(since.size());
    for (const auto& c : since) hashes.push_back(c.hash());
    return Have{last_sync, BloomFilter::from_hashes(hashes)};
}

// The changes a peer lacks: those it asked for by hash, then every change since the peers'
// last sync that none of its filters holds, together with everything that depends on one of
// those (a filter's false positive must not hold back a change's dependents).
std::vector<Change> changes_to_send(const Document& doc, const std::vector<Have>& have,
                                    const std::vector<ChangeHash>& need) {
    std::vector<Change> out;
    if (have.empty()) {
        for (const auto& h : need) {
            if (auto c = doc.change_by_hash(h)) out.push_back(std::move(*c));
        }
        return out;
    }
    Heads last_sync;
    for (const auto& h : have) last_sync.insert(last_sync.end(), h.last_sync.begin(), h.last_sync.end());
    auto since = doc.changes_since(sorted_unique(std::move(last_sync)));

    std::unordered_map<ChangeHash, std::vector<size_t>, HashOfHash> dependents;
    std::unordered_map<ChangeHash, size_t, HashOfHash> index;
    std::vector<uint8_t> send(since.size(), 0);
    std::vector<size_t> stack;
    for (size_t i = 0; i < since.size(); ++i) {
        const Change& c = since[i];
        index.emplace(c.hash(), i);
        for (const auto& d : c.deps()) dependents[d].push_back(i);
        bool held = std::any_of(have.begin(), have.end(),
                                [&](const Have& h) { return h.bloom.contains(c.hash()); });
        if (!held) {
            send[i] = 1;
            stack.push_back(i);
        }
    }
    while (!stack.empty()) {
        size_t i = stack.back();
        stack.pop_back();
        auto it = dependents.find(since[i].hash());
        if (it == dependents.end()) continue;
        for (size_t j : it->second) {
            if (!send[j]) {
                send[j] = 1;
                stack.push_back(j);
            }
        }
    }
    for (const auto& h : need) {
        auto it = index.find(h);
        if (it != index.end() && send[it->second]) continue;
        if (auto c = doc.change_by_hash(h)) out.push_back(std::move(*c));
    }
    for (size_t i = 0; i < since.size(); ++i) {
        if (send[i]) out.push_back(since[i]);
    }
    return out;
}

}  // namespace

// ---- BloomFilter ----

template <typename F>
void BloomFilter::probes(const ChangeHash& h, F&& f) const {
    // Reduced before the additions, so the sums stay below 2^33 and never wrap.
    const uint64_t m = uint64_t{8} * bits_.size();
    uint64_t x = u32_le(h.bytes.data()) % m;
    uint64_t y = u32_le(h.bytes.data() + 4) % m;
    const uint64_t z = u32_le(h.bytes.data() + 8) % m;
    if (!f(x)) return;
    for (uint32_t i = 1; i < probes_; ++i) {
        x = (x + y) % m;
        y = (y + z) % m;
        if (!f(x)) return;
    }
}

BloomFilter BloomFilter::from_hashes(std::span<const ChangeHash> hashes) {
    BloomFilter b;
    if (hashes.empty()) return b;
    b.entries_ = static_cast<uint32_t>(hashes.size());
    b.bits_.assign((uint64_t{b.entries_} * kBitsPerEntry + 7) / 8, 0);
    for (const auto& h : hashes) b.add(h);
    return b;
}

void BloomFilter::add(const ChangeHash& h) {
    probes(h, [&](uint64_t bit) {
        bits_[bit >> 3] = static_cast<uint8_t>(bits_[bit >> 3] | 1u << (bit & 7));
        return true;
    });
}

bool BloomFilter::contains(const ChangeHash& h) const {
    if (entries_ == 0 || bits_.empty()) return false;
    bool all = true;
    probes(h, [&](uint64_t bit) {
        all = (bits_[bit >> 3] & (1u << (bit & 7))) != 0;
        return all;
    });
    return all;
}

BloomFilter BloomFilter::decode(std::span<const uint8_t> bytes) {
    BloomFilter b;
    if (bytes.empty()) return b;
    Reader r(bytes);
    uint64_t entries = r.uleb();
    uint64_t per_entry = r.uleb();
    uint64_t probes = r.uleb();
    if (entries > UINT32_MAX || per_entry > UINT32_MAX) decode_error("bloom filter too large");
    if (probes > kMaxProbes) {
        decode_error("bloom filter with " + std::to_string(probes) + " probes");
    }
    uint64_t nbytes = (entries * per_entry + 7) / 8;
    auto bits = r.take(nbytes);
    b.entries_ = static_cast<uint32_t>(entries);
    b.bits_per_entry_ = static_cast<uint32_t>(per_entry);
    b.probes_ = static_cast<uint32_t>(probes);
    b.bits_.assign(bits.begin(), bits.end());
    return b;
}

std::vector<uint8_t> BloomFilter::encode() const {
    std::vector<uint8_t> out;
    if (entries_ == 0) return out;
    put_uleb(out, entries_);
    put_uleb(out, bits_per_entry_);
    put_uleb(out, probes_);
    out.insert(out.end(), bits_.begin(), bits_.end());
    return out;
}

// ---- Message ----

namespace {

// The message; a saved document in it goes to `documents` as its bytes (checksum checked)
// when that is given, and into the message's changes otherwise.
Message decode_message(std::span<const uint8_t> bytes, std::vector<std::span<const uint8_t>>* documents) {
    Reader r(bytes);
    uint8_t type = r.byte();
    if (type != kMessageV1 && type != kMessageV2) {
        decode_error("not a sync message: type " + std::to_string(type));
    }
    Message m;
    m.v2 = type == kMessageV2;
    m.heads = read_hashes(r);
    m.need = read_hashes(r);
    size_t nhave = r.count(2);
    m.have.reserve(nhave);
    for (size_t i = 0; i < nhave; ++i) {
        Have h;
        h.last_sync = read_hashes(r);
        h.bloom = BloomFilter::decode(r.take(r.uleb()));
        m.have.push_back(std::move(h));
    }
    size_t nchanges = r.count(1);
    for (size_t i = 0; i < nchanges; ++i) {
        auto entry = r.take(r.uleb());
        if (!m.v2) {
            m.changes.push_back(Change::decode(entry));
            continue;
        }
        // The second version packs chunks: a saved document, or changes back to back.
        while (!entry.empty()) {
            auto header = detail::read_chunk_header(entry);
            auto chunk = entry.first(header.total);
            if (header.type == 0 && documents) {
                auto sum = detail::chunk_hash(header.type, header.contents);
                if (std::memcmp(sum.data(), header.checksum.data(), 4) != 0) decode_error("checksum mismatch");
                documents->push_back(chunk);
            } else if (header.type == 0) {
                auto whole = detail::saved_document_changes(chunk);
                m.changes.insert(m.changes.end(), std::make_move_iterator(whole.begin()),
                                 std::make_move_iterator(whole.end()));
            } else {
                m.changes.push_back(Change::decode(chunk));
            }
            entry = entry.subspan(header.total);
        }
    }
    m.reads_v2 = !r.done();
    return m;
}

}  // namespace

Message Message::decode(std::span<const uint8_t> bytes) { return decode_message(bytes, nullptr); }

Received Received::decode(std::span<const uint8_t> bytes) {
    Received out;
    out.message = decode_message(bytes, &out.documents);
    return out;
}

std::vector<uint8_t> Message::encode() const {
    std::vector<uint8_t> out{v2 ? kMessageV2 : kMessageV1};
    put_hashes(out, heads);
    put_hashes(out, need);
    put_uleb(out, have.size());
    for (const auto& h : have) {
        put_hashes(out, h.last_sync);
        auto bloom = h.bloom.encode();
        put_uleb(out, bloom.size());
        out.insert(out.end(), bloom.begin(), bloom.end());
    }
    auto put_entry = [&](std::span<const uint8_t> b) {
        put_uleb(out, b.size());
        out.insert(out.end(), b.begin(), b.end());
    };
    if (!v2) {
        put_uleb(out, changes.size());
        for (const auto& c : changes) put_entry(c.bytes());
    } else {
        put_uleb(out, size_t{!document.empty()} + size_t{!changes.empty()});
        if (!document.empty()) put_entry(document);
        if (!changes.empty()) {
            size_t n = 0;
            for (const auto& c : changes) n += c.bytes().size();
            put_uleb(out, n);
            for (const auto& c : changes) out.insert(out.end(), c.bytes().begin(), c.bytes().end());
        }
    }
    if (reads_v2) out.insert(out.end(), std::begin(kNoCapabilities), std::end(kNoCapabilities));
    return out;
}

// ---- generate and receive ----

std::optional<Message> generate(const Document& doc, State& st) {
    Heads our_heads = doc.heads();
    static const Heads kNoHeads;
    const Heads& their_heads = st.their_heads ? *st.their_heads : kNoHeads;
    std::vector<ChangeHash> our_need = doc.missing_deps(their_heads);

    // Our filter is only worth sending when all we lack is their heads: otherwise they will
    // answer with the changes we asked for first.
    std::vector<Have> our_have;
    HashSet theirs(their_heads.begin(), their_heads.end());
    if (std::all_of(our_need.begin(), our_need.end(), [&](const ChangeHash& h) { return theirs.count(h); })) {
        our_have.push_back(make_have(doc, st.shared_heads));
    }

    // A peer whose last sync names changes we do not have has state from a history we lost:
    // ask it to start over.
    if (st.their_have && !st.their_have->empty()) {
        const auto& first = st.their_have->front().last_sync;
        if (!std::all_of(first.begin(), first.end(),
                         [&](const ChangeHash& h) { return doc.change_by_hash(h).has_value(); })) {
            Message reset;
            reset.heads = std::move(our_heads);
            reset.have.emplace_back();
            reset.v2 = st.their_v2;
            reset.reads_v2 = true;
            return reset;
        }
    }

    std::vector<Change> changes;
    if (st.their_have && st.their_need) {
        for (auto& c : changes_to_send(doc, *st.their_have, *st.their_need)) {
            if (!st.sent_hashes.count(c.hash())) changes.push_back(std::move(c));
        }
    }

    bool heads_unchanged = st.last_sent_heads == our_heads;
    bool heads_equal = st.their_heads && *st.their_heads == our_heads;
    if (heads_unchanged && st.have_responded) {
        if (heads_equal && changes.empty()) return std::nullopt;
        if (st.in_flight) return std::nullopt;
    }

    st.have_responded = true;
    st.last_sent_heads = our_heads;
    for (const auto& c : changes) st.sent_hashes.insert(c.hash());
    st.in_flight = true;

    Message m;
    m.heads = std::move(our_heads);
    m.need = std::move(our_need);
    m.have = std::move(our_have);
    m.reads_v2 = true;
    m.v2 = st.their_v2;
    // A peer of the second version that lacks more than a third of our history gets the whole
    // saved document, as such peers send it to each other; it also covers changes a false
    // positive of its filter held back.
    if (m.v2 && changes.size() * 3 > doc.changes().size()) {
        m.document = doc.saved_form();
    } else {
        m.changes = std::move(changes);
    }
    return m;
}

namespace {

// What the message tells of the peer, once its changes are in `doc`, which held `before`;
// `changed` tells whether the message brought any.
void note_peer(Document& doc, State& st, const Message& msg, const Heads& before, bool changed) {
    if (changed) st.shared_heads = advance_heads(before, doc.heads(), st.shared_heads);

    std::vector<ChangeHash> known;
    for (const auto& h : msg.heads) {
        if (doc.change_by_hash(h)) known.push_back(h);
    }
    // What they now have need not be sent again; what they lack may be.
    if (!st.sent_hashes.empty()) {
        HashSet unseen;
        for (const auto& c : doc.changes_since(sorted_unique(known))) unseen.insert(c.hash());
        for (auto it = st.sent_hashes.begin(); it != st.sent_hashes.end();) {
            it = unseen.count(*it) ? std::next(it) : st.sent_hashes.erase(it);
        }
    }

    if (!changed && msg.heads == before) st.last_sent_heads = msg.heads;

    if (known.size() == msg.heads.size()) {
        st.shared_heads = msg.heads;
        // A peer that answers with no heads at all has lost its data: send it everything again.
        if (msg.heads.empty()) {
            st.last_sent_heads.clear();
            st.sent_hashes.clear();
        }
    } else {
        Heads merged = st.shared_heads;
        merged.insert(merged.end(), known.begin(), known.end());
        st.shared_heads = sorted_unique(std::move(merged));
    }

    if (msg.reads_v2) st.their_v2 = true;
    st.their_have = msg.have;
    st.their_heads = msg.heads;
    st.their_need = msg.need;
    st.in_flight = false;
}

}  // namespace

void receive(Document& doc, State& st, const Message& msg) {
    Heads before = doc.heads();
    if (!msg.changes.empty()) doc.apply_changes(msg.changes);
    note_peer(doc, st, msg, before, !msg.changes.empty());
}

void receive(Document& doc, State& st, Received&& in) {
    Message& msg = in.message;
    if (in.documents.empty()) {
        receive(doc, st, msg);
        return;
    }
    Heads before = doc.heads();
    std::optional<Document> loaded;
    // An empty document takes the first saved document as it loads, ops and all, instead of
    // taking it apart into changes and building the same document again from them.
    size_t rest = 0;
    if (doc.changes().empty() && doc.queued() == 0) {
        loaded = Document::load_saved(in.documents.front());
        loaded->set_actor(doc.actor());
        rest = 1;
    }
    for (size_t i = rest; i < in.documents.size(); ++i) {
        auto more = detail::saved_document_changes(in.documents[i]);
        msg.changes.insert(msg.changes.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    const bool changed = !msg.changes.empty() || (loaded && !loaded->changes().empty());
    if (loaded) {
        if (!msg.changes.empty()) loaded->apply_changes(msg.changes);
        doc = std::move(*loaded);
    } else if (!msg.changes.empty()) {
        doc.apply_changes(msg.changes);
    }
    note_peer(doc, st, msg, before, changed);
}

}  // namespace norvex::automerge::sync
