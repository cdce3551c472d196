/*
 * Encodes and decodes static events and gathers the ones meant for an agent. The canonical and
 * compact forms both start with the number from kind() and then hand over to the payload's own
 * writer, and the reader picks the payload type by that same number. Gathering joins membership,
 * prekey and key-agreement operations into one map keyed by digest, which is then converted to
 * static form.
 */
#include "mintrel/events.hpp"

namespace norvex::mintrel {

using base::codec::CanonicalWriter;
using base::codec::RecordReader;
using base::codec::RecordWriter;

std::size_t canonical_size(const StaticEvent& e) {
    // The 4 is the 32-bit tag that canonical_write puts first; the two functions must change
    // together.
    return 4 + std::visit([](const auto& s) { return canonical_size(s); }, e.value());
}

void canonical_write(CanonicalWriter& w, const StaticEvent& e) {
    w.tag(static_cast<std::uint32_t>(e.kind()));
    std::visit([&](const auto& s) { canonical_write(w, s); }, e.value());
}

void write_compact(RecordWriter& w, const StaticEvent& e) {
    w.varint(static_cast<std::uint32_t>(e.kind()));
    std::visit([&](const auto& s) { write_compact(w, s); }, e.value());
}

StaticEvent read_static_event(RecordReader& r) {
    // These numbers must match the values of StaticEvent::Kind, which write_compact emits. Any
    // other tag, such as 9, ends in invalid(), which must not return because no value follows it.
    switch (r.varint_u32()) {
        case 0: return StaticEvent(read_signed_add_key_op(r));
        case 1: return StaticEvent(read_signed_rotate_key_op(r));
        case 2: return StaticEvent(quorrim::read_signed_operation(r));
        case 3: return StaticEvent(read_signed_static_delegation(r));
        case 4: return StaticEvent(read_signed_static_revocation(r));
        default: RecordReader::invalid();
    }
}

void write_static_events(RecordWriter& w, const std::vector<StaticEvent>& events) {
    w.varint(events.size());
    for (const auto& e : events) write_compact(w, e);
}

std::vector<StaticEvent> read_static_events(RecordReader& r) {
    const std::uint64_t n = r.count();
    std::vector<StaticEvent> out;
    // Reserves by the capped figure and not by n alone, as n comes from the input. The loop still
    // reads all n events.
    out.reserve(r.reservation(n, kMaxReservedEvents));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_static_event(r));
    return out;
}

StaticEvent Event::to_static() const {
    switch (value_.index()) {
        case 0: return StaticEvent(*std::get<0>(value_));
        case 1: return StaticEvent(*std::get<1>(value_));
        case 2: return StaticEvent(*std::get<2>(value_));
        // The qualification is needed: inside this member, a plain to_static would find the member
        // itself and hide the free function.
        case 3: return StaticEvent(mintrel::to_static(*std::get<3>(value_)));
        default: return StaticEvent(mintrel::to_static(*std::get<4>(value_)));
    }
}

EventMap events_for_agent(const Principals& p, const Agent& agent) {
    EventMap out;
    for (const auto& [digest, op] : membership_ops_for_agent(p, agent)) {
        // Reuses the digest the membership map is keyed by, without computing it again.
        const auto key = Digest<StaticEvent>::from_raw(digest);
        if (op.is_delegation()) {
            out.insert_or_assign(key, Event(op.delegation()));
        } else {
            out.insert_or_assign(key, Event(op.revocation()));
        }
    }
    for (const auto& [id, ops] : reachable_prekey_ops_for_agent(p, agent)) {
        for (const auto& op : ops) {
            Event e = op.is_add() ? Event(op.as_add()) : Event(op.as_rotate());
            // An operation reached under several identifiers lands on the same key, so it is kept
            // once.
            out.insert_or_assign(e.to_static().digest(), std::move(e));
        }
    }
    for (const auto& op : cgka_ops_reachable_by_agent(p, agent)) {
        Event e(op);
        out.insert_or_assign(e.to_static().digest(), std::move(e));
    }
    return out;
}

// Keeps the keys of events_for_agent and converts only the values.
StaticEventMap static_events_for_agent(const Principals& p, const Agent& agent) {
    StaticEventMap out;
    for (const auto& [digest, e] : events_for_agent(p, agent)) out.insert_or_assign(digest, e.to_static());
    return out;
}

}  // namespace norvex::mintrel
