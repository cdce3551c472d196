#pragma once

// Membership events: what one device sends another so that the other can follow the
// memberships and content keys they share. The static form names other records by digest
// and principals by identifier, so it can be encoded; the live form holds the records.

#include <unordered_map>
#include <variant>
#include <vector>

#include "mintrel/reachability.hpp"
#include "mintrel/records.hpp"
#include "quorrim/operation.hpp"

namespace norvex::mintrel {

class StaticEvent {
public:
    static constexpr const char* kRecordName = "StaticEvent";
    enum class Kind : std::uint32_t { KeyAdded = 0, KeyRotated = 1, CgkaOp = 2, Delegated = 3, Revoked = 4 };
    using Value = std::variant<SignedAddKeyOp, SignedRotateKeyOp, quorrim::SignedOperation, Signed<StaticDelegation>,
                               Signed<StaticRevocation>>;

    explicit StaticEvent(Value v) : value_(std::move(v)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    const Value& value() const noexcept { return value_; }
    // The variant index, then the signed record, hashed. For a prekey event this is the
    // digest of its prekey operation.
    Digest<StaticEvent> digest() const { return Digest<StaticEvent>::hash(*this); }

private:
    Value value_;
};

std::size_t canonical_size(const StaticEvent&);
void canonical_write(base::codec::CanonicalWriter&, const StaticEvent&);
void write_compact(base::codec::RecordWriter&, const StaticEvent&);
StaticEvent read_static_event(base::codec::RecordReader&);
// A list: the count, then the events.
void write_static_events(base::codec::RecordWriter&, const std::vector<StaticEvent>&);
std::vector<StaticEvent> read_static_events(base::codec::RecordReader&);
inline constexpr std::size_t kMaxReservedEvents = 1820;

class Event {
public:
    using Value = std::variant<SharedAddKeyOp, SharedRotateKeyOp, quorrim::SharedOperation, SharedDelegation,
                               SharedRevocation>;
    explicit Event(Value v) : value_(std::move(v)) {}

    StaticEvent::Kind kind() const noexcept { return static_cast<StaticEvent::Kind>(value_.index()); }
    const Value& value() const noexcept { return value_; }
    StaticEvent to_static() const;

private:
    Value value_;
};

// Keys: the record's own digest for delegations and revocations, the event's digest for the
// others.
using EventMap = std::unordered_map<Digest<StaticEvent>, Event>;
using StaticEventMap = std::unordered_map<Digest<StaticEvent>, StaticEvent>;

// Everything the agent should hold: the records behind its memberships, the prekey
// operations of the individuals it can reach and the key-agreement operations of its
// documents. No order.
EventMap events_for_agent(const Principals& p, const Agent& agent);
StaticEventMap static_events_for_agent(const Principals& p, const Agent& agent);

}  // namespace norvex::mintrel
