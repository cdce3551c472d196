// Ingesting a batch of events in any order. An event that fails because something it names
// has not arrived waits under that name and is tried again as soon as an event providing it
// applies, so a batch costs about one attempt per event whatever its order. Events refused
// for a reason a later event might remove (an issuer's access, a proof through a group not
// yet complete) are tried again after every round that applied something. What still waits
// at the end stays pending for the next batch; everything else is dropped.
//
// Key-agreement operations are applied only once no delegation or revocation of the batch
// can be: whether an operation's issuer still holds its access must not depend on where in
// the batch the revocation happened to sit, or two devices given the same events would keep
// different operations.

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "mintrel/engine.hpp"

namespace norvex::mintrel {

namespace {

struct Item {
    StaticEvent event;
    bool current;  // from this batch, not from an earlier one
    bool verified = false;
    std::optional<Awaited> waiting;
    std::string rejection;
    bool rejected = false;
};

// The signature check, once per event and run: a retry does not pay for it again.
bool signature_is_valid(const StaticEvent& e) {
    return std::visit([](const auto& s) { return s.signature_is_valid(); }, e.value());
}

}  // namespace

IngestResult Mintrel::ingest_unsorted_static_events(std::vector<StaticEvent> events) {
    std::vector<Item> items;
    items.reserve(events.size() + pending_.size());
    std::unordered_set<Digest<StaticEvent>> seen;
    for (auto& e : events) {
        if (seen.insert(e.digest()).second) items.push_back(Item{std::move(e), true, false, std::nullopt, {}, false});
    }
    for (auto& e : pending_) {
        if (seen.insert(e.digest()).second) items.push_back(Item{std::move(e), false, false, std::nullopt, {}, false});
    }
    pending_.clear();

    // What an applied event provides to the events waiting for it.
    auto provided = [this](const StaticEvent& e) {
        std::vector<Awaited> out;
        const auto& v = e.value();
        switch (e.kind()) {
            case StaticEvent::Kind::KeyAdded: out.push_back(Awaited::principal(std::get<0>(v).issuer())); break;
            case StaticEvent::Kind::KeyRotated: out.push_back(Awaited::principal(std::get<1>(v).issuer())); break;
            case StaticEvent::Kind::CgkaOp: {
                const auto& op = std::get<2>(v);
                out.push_back(Awaited::record(op.digest().raw));
                out.push_back(Awaited::key_agreement(op.payload().doc_id()));
                break;
            }
            case StaticEvent::Kind::Delegated: {
                const auto d = delegation_digest(std::get<3>(v));
                out.push_back(Awaited::record(d.raw));
                if (auto it = p_.stores.delegations->find(d); it != p_.stores.delegations->end()) {
                    out.push_back(Awaited::principal(subject_of(*it->second)));
                }
                break;
            }
            case StaticEvent::Kind::Revoked: {
                const auto d = revocation_digest(std::get<4>(v));
                out.push_back(Awaited::record(d.raw));
                if (auto r = p_.stores.revocations->find(d)) out.push_back(Awaited::principal(subject_of(*r->payload().revoke)));
                break;
            }
        }
        return out;
    };

    // `items` does not grow from here on, so the batch may refer into it.
    CgkaBatch batch;
    std::deque<std::size_t> queue, cgka_queue;
    auto enqueue = [&](std::size_t i) {
        (items[i].event.kind() == StaticEvent::Kind::CgkaOp ? cgka_queue : queue).push_back(i);
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        enqueue(i);
        if (items[i].event.kind() == StaticEvent::Kind::CgkaOp) {
            batch.add(std::get<2>(items[i].event.value()));
        }
    }
    std::unordered_map<Awaited, std::vector<std::size_t>, AwaitedHash> waiters;
    std::vector<std::size_t> later;
    std::size_t applied = 0;
    std::size_t applied_when_parked = 0;
    auto is_cgka = [&](std::size_t i) { return items[i].event.kind() == StaticEvent::Kind::CgkaOp; };
    // Membership events applied, and their count when parked ones were last tried again.
    std::size_t members_applied = 0;
    std::size_t members_when_parked = 0;

    while (true) {
        while (!queue.empty() || !cgka_queue.empty()) {
            if (queue.empty() && members_applied != members_when_parked) {
                // A parked delegation or revocation may apply now: it still goes first.
                members_when_parked = members_applied;
                const auto cgka_end = std::stable_partition(later.begin(), later.end(), is_cgka);
                queue.insert(queue.end(), cgka_end, later.end());
                later.erase(cgka_end, later.end());
                if (!queue.empty()) continue;
            }
            auto& from = queue.empty() ? cgka_queue : queue;
            const std::size_t i = from.front();
            from.pop_front();
            Item& item = items[i];
            item.waiting.reset();
            const bool is_record = item.event.kind() == StaticEvent::Kind::Delegated ||
                                   item.event.kind() == StaticEvent::Kind::Revoked ||
                                   item.event.kind() == StaticEvent::Kind::CgkaOp;
            if (is_record && !item.verified) {
                if (!signature_is_valid(item.event)) {
                    item.rejected = true;
                    item.rejection = "Signature verification failed: the signature does not match the issuer's key";
                    continue;
                }
                item.verified = true;
            }
            try {
                apply_static_event(item.event, item.verified, &batch);
            } catch (const ReceiveStaticEventError& e) {
                if (auto awaited = e.awaited()) {
                    item.waiting = awaited;
                    waiters[*awaited].push_back(i);
                } else if (e.may_apply_later()) {
                    item.rejection = e.what();
                    later.push_back(i);
                } else {
                    item.rejected = true;
                    item.rejection = e.what();
                }
                continue;
            }
            ++applied;
            if (!is_cgka(i)) ++members_applied;
            item.rejection.clear();
            for (const auto& key : provided(item.event)) {
                auto w = waiters.find(key);
                if (w == waiters.end()) continue;
                for (std::size_t j : w->second) enqueue(j);
                waiters.erase(w);
            }
        }
        if (later.empty() || applied == applied_when_parked) break;
        applied_when_parked = applied;
        for (std::size_t i : later) enqueue(i);
        later.clear();
    }
    for (std::size_t i : later) items[i].rejected = true;

    IngestResult result;
    for (auto& item : items) {
        if (item.waiting && pending_.size() < kMaxPendingEvents) {
            // This batch's events come first in `items`: older ones had their chance.
            if (item.current) result.stuck.push_back(item.event);
            pending_.push_back(std::move(item.event));
        } else if (item.waiting && item.current) {
            result.rejected.push_back(RejectedEvent{std::move(item.event), "Too many events waiting for records"});
        } else if (item.rejected && item.current) {
            result.rejected.push_back(RejectedEvent{std::move(item.event), std::move(item.rejection)});
        }
    }
    return result;
}

}  // namespace norvex::mintrel
