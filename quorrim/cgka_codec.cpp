/*
 * Writes a whole Cgka as one record and reads it back. Fields are told apart by position alone, so
 * the order in write_compact is the format and read_cgka must follow it step by step. Collections
 * are written as a count and then their entries. The reader checks that the parts of the graph
 * agree with each other before it builds the graph, and that the initial operation is an Add.
 */
#include "quorrim/cgka_codec.hpp"

#include <algorithm>

namespace norvex::quorrim {

using base::codec::RecordReader;
using base::codec::RecordWriter;

namespace {

// About one mebibyte of decoded entries per collection, at most.
constexpr std::size_t kMaxReservedOps = 26214;
constexpr std::size_t kMaxReservedEdges = 13107;
// 32768 digests of 32 bytes make 1048576 bytes. The caps bound only the space reserved up front
// for a count taken from the record; a longer collection still loads and grows as its entries
// arrive.
constexpr std::size_t kMaxReservedDigests = 32768;

// An unordered_map has no fixed iteration order, so without sorting the same entries could be
// written in a different order each time.
template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& m) {
    std::vector<typename Map::key_type> keys;
    keys.reserve(m.size());
    for (const auto& [k, v] : m) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
}

void write_digest_set(RecordWriter& w, const DigestSet& set) {
    std::vector<OperationDigest> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    w.varint(sorted.size());
    for (const auto& d : sorted) w.raw(d.raw);
}

// Repeated digests collapse, so the set can end up smaller than the count read.
DigestSet read_digest_set(RecordReader& r) {
    const std::uint64_t n = r.count();
    DigestSet set;
    set.reserve(r.reservation(n, kMaxReservedDigests));
    for (std::uint64_t i = 0; i < n; ++i) set.insert(OperationDigest::from_raw(r.raw_array<32>()));
    return set;
}

}  // namespace

// The record holds the member's secret keys and the PCS keys as raw bytes, so the buffer behind
// `w` needs the same care as the keys themselves.
void write_compact(RecordWriter& w, const Cgka& c) {
    w.bytes(c.doc_id.bytes);
    w.bytes(c.owner_id.bytes);
    w.varint(c.owner_secret_keys.size());
    for (const auto& [pub, secret] : c.owner_secret_keys) {
        w.raw(pub.bytes);
        w.raw(secret.bytes());
    }
    c.tree.write_compact(w);

    const auto& ops = c.ops_graph.ops();
    w.varint(ops.size());
    for (const auto& d : sorted_keys(ops)) {
        w.raw(d.raw);
        write_compact(w, *ops.at(d));
    }
    const auto& edges = c.ops_graph.predecessor_map();
    w.varint(edges.size());
    for (const auto& d : sorted_keys(edges)) {
        w.raw(d.raw);
        write_digest_set(w, edges.at(d));
    }
    write_digest_set(w, c.ops_graph.heads());
    write_digest_set(w, c.ops_graph.add_heads());

    w.boolean(c.pending_rebuild);
    w.varint(c.pcs_keys.size());
    for (const auto& d : sorted_keys(c.pcs_keys)) {
        w.raw(d.raw);
        w.raw(c.pcs_keys.at(d)->share_secret_key().bytes());
    }
    w.varint(c.pcs_key_ops.size());
    for (const auto& d : sorted_keys(c.pcs_key_ops)) {
        w.raw(d.raw);
        w.raw(c.pcs_key_ops.at(d).raw);
    }
    w.bytes(c.init_member_id.bytes);
    w.raw(c.init_share_key.bytes);
    // The initial Add is written in full even when the graph holds it too, because a replay takes
    // it from init_add_op and not from the graph.
    write_compact(w, *c.init_add_op);
}

// Fills a local object field by field, so a read that throws part way hands the caller nothing.
// Where a map key is repeated in the record, the last entry read wins.
Cgka read_cgka(RecordReader& r) {
    Cgka c(Identifier{r.ed25519_id()});
    c.owner_id = Identifier{r.ed25519_id()};
    const std::uint64_t n_secrets = r.count();
    for (std::uint64_t i = 0; i < n_secrets; ++i) {
        const ShareKey pub{r.raw_array<32>()};
        const auto secret = r.raw(32);
        c.owner_secret_keys.insert_or_assign(pub, ShareSecretKey::from_bytes(secret.first<32>()));
    }
    // Takes the place of the empty tree made by the constructor.
    c.tree = CgkaTree::read_compact(r);

    const std::uint64_t n_ops = r.count();
    std::unordered_map<OperationDigest, SharedOperation> ops;
    ops.reserve(r.reservation(n_ops, kMaxReservedOps));
    for (std::uint64_t i = 0; i < n_ops; ++i) {
        const auto d = OperationDigest::from_raw(r.raw_array<32>());
        ops.insert_or_assign(d, std::make_shared<const SignedOperation>(read_signed_operation(r)));
    }
    const std::uint64_t n_edges = r.count();
    std::unordered_map<OperationDigest, DigestSet> edges;
    edges.reserve(r.reservation(n_edges, kMaxReservedEdges));
    for (std::uint64_t i = 0; i < n_edges; ++i) {
        const auto d = OperationDigest::from_raw(r.raw_array<32>());
        edges.insert_or_assign(d, read_digest_set(r));
    }
    DigestSet heads = read_digest_set(r);
    DigestSet add_heads = read_digest_set(r);

    // The graph is walked from its heads through the edges; a reference to an operation the
    // state does not hold would surface later as a failed replay, so it is refused here.
    auto held = [&](const OperationDigest& d) { return ops.count(d) != 0; };
    // `held` looks into `ops`, so these checks must finish before `ops` is moved into the graph.
    // Example: if B is held but its edge set names an absent A, the record is refused, as is an
    // edge set filed under an absent operation.
    for (const auto& [d, preds] : edges) {
        if (!held(d) || !std::all_of(preds.begin(), preds.end(), held)) RecordReader::invalid();
    }
    if (!std::all_of(heads.begin(), heads.end(), held) || !std::all_of(add_heads.begin(), add_heads.end(), held)) {
        RecordReader::invalid();
    }
    c.ops_graph = CgkaOpGraph::from_parts(std::move(ops), std::move(edges), std::move(heads), std::move(add_heads));

    c.pending_rebuild = r.boolean();
    const std::uint64_t n_keys = r.count();
    c.pcs_keys.reserve(r.reservation(n_keys, kMaxReservedOps));
    for (std::uint64_t i = 0; i < n_keys; ++i) {
        const auto d = Digest<PcsKey>::from_raw(r.raw_array<32>());
        const auto secret = r.raw(32);
        c.pcs_keys.insert_or_assign(d, std::make_shared<const PcsKey>(ShareSecretKey::from_bytes(secret.first<32>())));
    }
    const std::uint64_t n_key_ops = r.count();
    c.pcs_key_ops.reserve(r.reservation(n_key_ops, kMaxReservedEdges));
    for (std::uint64_t i = 0; i < n_key_ops; ++i) {
        const auto d = Digest<PcsKey>::from_raw(r.raw_array<32>());
        c.pcs_key_ops.insert_or_assign(d, OperationDigest::from_raw(r.raw_array<32>()));
    }
    c.init_member_id = Identifier{r.ed25519_id()};
    c.init_share_key = ShareKey{r.raw_array<32>()};
    // Read into a local first, so the operation is known to be an Add before it becomes
    // init_add_op.
    auto init = std::make_shared<const SignedOperation>(read_signed_operation(r));
    // Every replay starts from the initial Add.
    if (!init->payload().is_add()) RecordReader::invalid();
    c.init_add_op = std::move(init);
    return c;
}

}  // namespace norvex::quorrim
