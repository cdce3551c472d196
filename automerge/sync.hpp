#pragma once

// The sync protocol of the reference format: two peers exchange messages that carry their
// heads, what they need, a Bloom filter of what they have, and changes, until both hold the
// same history. A State lives for one session and is never stored.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "automerge/change.hpp"
#include "automerge/document.hpp"
#include "automerge/ids.hpp"

namespace norvex::automerge::sync {

// A filter of change hashes with the reference parameters: 10 bits per entry, 7 probes. The
// empty filter encodes to no bytes and contains nothing.
class BloomFilter {
public:
    BloomFilter() = default;
    static BloomFilter from_hashes(std::span<const ChangeHash> hashes);
    // Refuses truncated bits and parameters no encoder of the format produces.
    static BloomFilter decode(std::span<const uint8_t> bytes);
    std::vector<uint8_t> encode() const;

    bool contains(const ChangeHash& h) const;
    uint32_t entries() const { return entries_; }

    bool operator==(const BloomFilter&) const = default;

private:
    void add(const ChangeHash& h);
    template <typename F>
    void probes(const ChangeHash& h, F&& f) const;

    uint32_t entries_ = 0;
    uint32_t bits_per_entry_ = 10;
    uint32_t probes_ = 7;
    std::vector<uint8_t> bits_;
};

// What a peer holds beyond `last_sync`: the hashes of its changes since then, in a filter.
struct Have {
    Heads last_sync;
    BloomFilter bloom;
    bool operator==(const Have&) const = default;
};

struct Message {
    Heads heads;
    std::vector<ChangeHash> need;
    std::vector<Have> have;
    std::vector<Change> changes;
    // The second message version, which only goes to a peer that announced it reads it. It
    // packs all changes into one entry, or sends `document`, a whole saved document, instead.
    bool v2 = false;
    std::vector<uint8_t> document;
    // The sender announced capabilities, which peers that read the second version do; we
    // announce none beyond that.
    bool reads_v2 = false;

    // Either version. A saved document in the message arrives here as its changes, in
    // `changes`. The content of the capabilities is not looked at.
    static Message decode(std::span<const uint8_t> bytes);
    std::vector<uint8_t> encode() const;
};

// A message as it arrived, its saved documents (second version) kept as their bytes, checksums
// checked, for receive to take in whole; `documents` points into the bytes it was decoded
// from, which must outlive it. Errors inside such a document surface when it is received.
struct Received {
    Message message;
    std::vector<std::span<const uint8_t>> documents;
    static Received decode(std::span<const uint8_t> bytes);
};

struct State {
    Heads shared_heads;
    Heads last_sent_heads;
    std::optional<Heads> their_heads;
    std::optional<std::vector<ChangeHash>> their_need;
    std::optional<std::vector<Have>> their_have;
    std::set<ChangeHash> sent_hashes;
    bool in_flight = false;
    bool have_responded = false;
    bool their_v2 = false;  // the peer announced capabilities
};

// The next message for the peer, or none when there is nothing to say: the peer's heads equal
// ours, we have answered, and nothing is in flight.
std::optional<Message> generate(const Document& doc, State& state);
// Applies the message's changes (errors are the document's, and leave it unchanged) and
// records what the peer has and needs.
void receive(Document& doc, State& state, const Message& message);
// The same for a message decoded as it arrived: into a document with no changes yet the first
// saved document is loaded whole, as Document::load builds it, rather than taken apart into
// changes and applied.
void receive(Document& doc, State& state, Received&& received);

}  // namespace norvex::automerge::sync
