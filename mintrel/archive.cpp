/*
 * Writes the membership state as one run of bytes and reads it back. Fields carry no names, so
 * every read function has to take them in exactly the order its write partner put them down, and
 * both must change together. Lists start with their count, and choices with a number or a flag.
 * encode_membership_state and decode_membership_archive join the two halves: the archive first,
 * then the node bindings.
 */
#include "mintrel/archive.hpp"

#include "quorrim/cgka_codec.hpp"

namespace norvex::mintrel {

using base::codec::RecordReader;
using base::codec::RecordWriter;

namespace {

// Advance reservations: about one mebibyte of decoded elements per list at most.
constexpr std::size_t kMaxReservedOps = 1724;
// Limits only the memory set aside in advance; a longer list still grows as its elements are read.
constexpr std::size_t kMaxReservedBindings = 10922;

// Identifiers go through bytes, while digests and keys go through raw. Each field must keep the
// call that matches its reader.
void write_id(RecordWriter& w, const Identifier& id) { w.bytes(id.bytes); }

template <typename Set>
void write_raw_set(RecordWriter& w, const Set& set) {
    // Elements are written in the container's own order. A group member's digests come in as a
    // vector, so their order is kept as well.
    w.varint(set.size());
    for (const auto& v : set) {
        // Picks the 32 bytes by the shape of the element: a `raw` field, a `bytes` field, or the
        // element itself when it is a plain array, as content references are.
        if constexpr (requires { v.raw; }) {
            w.raw(v.raw);
        } else if constexpr (requires { v.bytes; }) {
            w.raw(v.bytes);
        } else {
            w.raw(v);
        }
    }
}

template <typename T, typename Make>
std::set<T> read_raw_set(RecordReader& r, Make make) {
    const std::uint64_t n = r.count();
    std::set<T> out;
    // Equal elements fold into one, so a count of 3 with two equal values gives a set of two.
    for (std::uint64_t i = 0; i < n; ++i) out.insert(make(r.raw_array<32>()));
    return out;
}

void write_individual(RecordWriter& w, const IndividualArchive& a) {
    write_id(w, a.id);
    write_raw_set(w, a.prekeys);
    w.varint(a.prekey_ops.size());
    for (const auto& [d, op] : a.prekey_ops) {
        w.raw(d.raw);
        write_compact(w, op);
    }
}

IndividualArchive read_individual(RecordReader& r) {
    IndividualArchive a;
    a.id = read_id(r);
    a.prekeys = read_raw_set<ShareKey>(r, [](const Bytes32& b) { return ShareKey{b}; });
    const std::uint64_t n = r.count();
    for (std::uint64_t i = 0; i < n; ++i) {
        // Read in a statement of its own because C++ leaves the order of evaluating call arguments
        // open: as an argument next to read_key_op, the digest could be read second. The keys of
        // the other maps are read ahead for the same reason.
        const auto d = KeyOpDigest::from_raw(r.raw_array<32>());
        a.prekey_ops.insert_or_assign(d, read_key_op(r));
    }
    return a;
}

void write_group(RecordWriter& w, const GroupArchive& g) {
    // The leading number tells the reader which form follows: 0 for a bare identifier, 1 for a
    // whole individual.
    if (const auto* id = std::get_if<GroupId>(&g.identity)) {
        w.varint(0);
        write_id(w, *id);
    } else {
        w.varint(1);
        write_individual(w, std::get<IndividualArchive>(g.identity));
    }
    w.varint(g.members.size());
    for (const auto& [member, digests] : g.members) {
        write_id(w, member);
        write_raw_set(w, digests);
    }
    write_id(w, g.id);
    write_raw_set(w, g.delegation_heads);
    write_raw_set(w, g.revocation_heads);
}

GroupArchive read_group(RecordReader& r) {
    GroupArchive g;
    switch (r.varint_u32()) {
        case 0: g.identity = read_id(r); break;
        case 1: g.identity = read_individual(r); break;
        // An unknown number cannot be skipped, since nothing says how long the value after it is.
        default: RecordReader::invalid();
    }
    const std::uint64_t n = r.count();
    for (std::uint64_t i = 0; i < n; ++i) {
        const Identifier member = read_id(r);
        const std::uint64_t k = r.count();
        // A member holds access through at least one delegation.
        if (k == 0) RecordReader::invalid();
        std::vector<DelegationDigest> digests;
        // The count comes from the input, so it is capped before memory is set aside; a huge k
        // with few bytes behind it costs little.
        digests.reserve(r.reservation(k, kMaxReservedDigests));
        for (std::uint64_t j = 0; j < k; ++j) digests.push_back(DelegationDigest::from_raw(r.raw_array<32>()));
        g.members.insert_or_assign(member, std::move(digests));
    }
    g.id = read_id(r);
    g.delegation_heads = read_raw_set<DelegationDigest>(r, DelegationDigest::from_raw);
    g.revocation_heads = read_raw_set<RevocationDigest>(r, RevocationDigest::from_raw);
    return g;
}

void write_document(RecordWriter& w, const DocumentArchive& d) {
    write_group(w, d.group);
    write_raw_set(w, d.content_heads);
    write_raw_set(w, d.content_state);
    // The flag is written even when there is no key-agreement state, because the reader needs it
    // to know whether one follows.
    w.option(d.cgka.has_value());
    if (d.cgka) quorrim::write_compact(w, *d.cgka);
}

DocumentArchive read_document(RecordReader& r) {
    DocumentArchive d;
    d.group = read_group(r);
    // Content references are kept as the plain 32 bytes, so there is nothing to convert.
    auto same = [](const Bytes32& b) { return b; };
    d.content_heads = read_raw_set<ContentRef>(r, same);
    d.content_state = read_raw_set<ContentRef>(r, same);
    if (r.option()) d.cgka = quorrim::read_cgka(r);
    return d;
}

void write_bindings(RecordWriter& w, const std::vector<NodeBinding>& bindings) {
    w.varint(bindings.size());
    for (const auto& b : bindings) {
        w.text(b.project_id);
        // Only the group id is optional and has a flag; the project and document ids are always
        // present.
        w.option(b.group_id.has_value());
        if (b.group_id) w.raw(*b.group_id);
        w.raw(b.doc_id);
    }
}

std::vector<NodeBinding> read_bindings(RecordReader& r) {
    const std::uint64_t n = r.count();
    std::vector<NodeBinding> out;
    out.reserve(r.reservation(n, kMaxReservedBindings));
    for (std::uint64_t i = 0; i < n; ++i) {
        NodeBinding b;
        b.project_id = r.text();
        if (r.option()) b.group_id = r.raw_array<32>();
        b.doc_id = r.raw_array<32>();
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace

// Takes the same three parts that restore_individual hands back to from_parts, so a part added to
// one belongs in the other too.
IndividualArchive archive_individual(const Individual& i) { return {i.id(), i.prekeys(), i.prekey_ops()}; }

Individual restore_individual(const IndividualArchive& a) {
    return Individual::from_parts(a.id, a.prekeys, a.prekey_ops);
}

void write_compact(RecordWriter& w, const Archive& a) {
    w.varint(a.active_prekey_secrets.size());
    for (const auto& [pub, secret] : a.active_prekey_secrets) {
        w.raw(pub.bytes);
        // The private halves of the prekeys go into the output, so the encoded state has to be
        // kept as secret as the keys.
        w.raw(secret.bytes());
    }
    write_individual(w, a.active_individual);
    w.varint(a.topsorted_ops.size());
    for (const auto& [digest, op] : a.topsorted_ops) {
        w.raw(digest);
        // The number is the position of the alternative in the variant. read_archive expects
        // delegations at 0 and revocations at 1, so reordering the variant's types would change
        // the format.
        w.varint(op.index());
        std::visit([&](const auto& s) { write_compact(w, s); }, op);
    }
    w.varint(a.individuals.size());
    for (const auto& [id, i] : a.individuals) {
        write_id(w, id);
        write_individual(w, i);
    }
    w.varint(a.groups.size());
    for (const auto& [id, g] : a.groups) {
        write_id(w, id);
        write_group(w, g);
    }
    w.varint(a.docs.size());
    for (const auto& [id, d] : a.docs) {
        write_id(w, id);
        write_document(w, d);
    }
    // Closes the archive; in encode_membership_state the node bindings follow directly.
    write_static_events(w, a.pending_events);
}

Archive read_archive(RecordReader& r) {
    Archive a;
    const std::uint64_t n_secrets = r.count();
    for (std::uint64_t i = 0; i < n_secrets; ++i) {
        const ShareKey pub{r.raw_array<32>()};
        // Should a public key occur twice, the later secret replaces the earlier one.
        a.active_prekey_secrets.insert_or_assign(pub, ShareSecretKey::from_bytes(r.raw(32).first<32>()));
    }
    a.active_individual = read_individual(r);
    const std::uint64_t n_ops = r.count();
    a.topsorted_ops.reserve(r.reservation(n_ops, kMaxReservedOps));
    // Operations are appended as they come, which keeps the order they were written in; unlike the
    // maps around it, this list can hold the same digest twice.
    for (std::uint64_t i = 0; i < n_ops; ++i) {
        const Bytes32 digest = r.raw_array<32>();
        switch (r.varint_u32()) {
            case 0: a.topsorted_ops.emplace_back(digest, read_signed_static_delegation(r)); break;
            case 1: a.topsorted_ops.emplace_back(digest, read_signed_static_revocation(r)); break;
            default: RecordReader::invalid();
        }
    }
    const std::uint64_t n_individuals = r.count();
    for (std::uint64_t i = 0; i < n_individuals; ++i) {
        const Identifier id = read_id(r);
        a.individuals.insert_or_assign(id, read_individual(r));
    }
    const std::uint64_t n_groups = r.count();
    for (std::uint64_t i = 0; i < n_groups; ++i) {
        const Identifier id = read_id(r);
        a.groups.insert_or_assign(id, read_group(r));
    }
    const std::uint64_t n_docs = r.count();
    for (std::uint64_t i = 0; i < n_docs; ++i) {
        const Identifier id = read_id(r);
        a.docs.insert_or_assign(id, read_document(r));
    }
    a.pending_events = read_static_events(r);
    return a;
}

std::vector<std::uint8_t> encode_membership_state(const Archive& a, const std::vector<NodeBinding>& bindings) {
    RecordWriter w;
    write_compact(w, a);
    write_bindings(w, bindings);
    return w.take();
}

MembershipState decode_membership_archive(std::span<const std::uint8_t> bytes) {
    RecordReader r(bytes);
    MembershipState s;
    // Must be read to its end first, since no mark in the bytes shows where the bindings begin.
    s.archive = read_archive(r);
    s.node_bindings = read_bindings(r);
    return s;
}

}  // namespace norvex::mintrel
