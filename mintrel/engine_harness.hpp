#pragma once

// Shared by the engine tests, the scenario executable and the bench: engines that talk to
// each other only through the byte forms a real session carries (contact cards, event lists,
// archives), never by handing live objects across.

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/record.hpp"
#include "mintrel/engine.hpp"

namespace norvex::mintrel::harness {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline ContentRef content_ref(std::uint8_t b) {
    ContentRef r{};
    r.fill(b);
    return r;
}

// A list of events as a session sends it, and read back on the other side.
inline Bytes encode_events(const std::vector<StaticEvent>& events) {
    base::codec::RecordWriter w;
    write_static_events(w, events);
    return w.take();
}

inline std::vector<StaticEvent> decode_events(const Bytes& bytes) {
    base::codec::RecordReader r(bytes);
    return read_static_events(r);
}

inline Bytes encode_card(const ContactCard& card) {
    base::codec::RecordWriter w;
    write_compact(w, card);
    return w.take();
}

inline ContactCard decode_card(const Bytes& bytes) {
    base::codec::RecordReader r(bytes);
    return read_key_op(r);
}

inline Bytes encode_archive(const Mintrel& m) { return encode_membership_state(m.into_archive(), {}); }

// A restart: the engine's archive as bytes, read back with the device's key.
inline Mintrel restart(const Mintrel& m, const Signer& key) {
    return Mintrel::try_from_archive(decode_membership_archive(encode_archive(m)).archive, key);
}

// Every event `from` holds for the principal `to_id` (as `from` knows it), in the order given
// by `rng`, through the list codec.
inline std::vector<StaticEvent> events_for(const Mintrel& from, const Identifier& to_id, std::mt19937_64* rng) {
    std::vector<StaticEvent> out;
    const auto agent = from.get_agent(to_id);
    if (!agent) return out;
    for (auto& [digest, e] : from.static_events_for_agent(*agent)) out.push_back(std::move(e));
    // The map's order depends on hashing: sort first so a seed gives one order.
    std::sort(out.begin(), out.end(), [](const StaticEvent& a, const StaticEvent& b) { return a.digest() < b.digest(); });
    if (rng != nullptr) std::shuffle(out.begin(), out.end(), *rng);
    return decode_events(encode_events(out));
}

// A device: its key (kept for restarts) and its engine.
struct Node {
    Signer key = Signer::generate();
    Mintrel engine = Mintrel::generate(key);

    const IndividualId& id() const { return engine.id(); }
    Bytes card() const { return encode_card(engine.get_existing_contact_card()); }
    void restart() { engine = harness::restart(engine, key); }
};

// `to` takes in `from`'s card, then every event `from` holds for it.
inline IngestResult sync(Node& to, const Node& from, std::mt19937_64* rng = nullptr) {
    to.engine.receive_contact_card(decode_card(from.card()));
    return to.engine.ingest_unsorted_static_events(events_for(from.engine, to.id(), rng));
}

}  // namespace norvex::mintrel::harness
