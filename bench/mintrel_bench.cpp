// Membership: admitting delegations into a group in causal and in reverse order (the cost
// should grow linearly and not depend much on the order), the key agreement of documents of
// 100 and 1,000 members beside the key-agreement layer's own path update in the same run, and
// the engine: ingesting 10,000 events sorted, reversed and shuffled, and archiving and
// restoring the engine that results, with its memory.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "mintrel/document.hpp"
#include "mintrel/engine_harness.hpp"
#include "mintrel/membered.hpp"

namespace {

using namespace norvex;
using namespace norvex::mintrel;

std::shared_ptr<Individual> new_individual(const Signer& key) {
    return std::make_shared<Individual>(
        KeyOp::add(std::make_shared<const SignedAddKeyOp>(sign_prekey_op(AddKeyOp{ShareSecretKey::generate().share_key()}, key))));
}

// n delegations of one group as a tree: eight admins hold the group key's root grants, and
// every other delegation is made by the delegate of an earlier one (eight below each), with
// that one as its proof. Built and signed once.
struct DelegationTree {
    Signer group_key = Signer::generate();
    std::vector<Signer> keys;
    std::vector<SharedDelegation> delegations;  // in causal order

    explicit DelegationTree(std::size_t n) {
        keys.reserve(n);
        for (std::size_t i = 0; i < n; ++i) keys.push_back(Signer::generate());
        for (std::size_t i = 0; i < n; ++i) {
            const Agent to = Agent::individual(Identifier{keys[i].public_key()}, nullptr);
            if (i < 8) {
                delegations.push_back(sign_delegation(Delegation(to, Access::Admin), group_key));
            } else {
                const std::size_t parent = i / 8 - 1;
                const Access can = delegations[parent]->payload().can == Access::Admin ? Access::Edit : Access::Read;
                delegations.push_back(sign_delegation(Delegation(to, can, delegations[parent]), keys[parent]));
            }
        }
    }
};

const DelegationTree& tree(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<DelegationTree>> trees;
    auto& t = trees[n];
    if (!t) t = std::make_unique<DelegationTree>(n);
    return *t;
}

// A fresh group learnt from the first root grant, then every other delegation received, then
// the members read (which replays once).
void admit(benchmark::State& state, bool reverse) {
    const auto& t = tree(static_cast<std::size_t>(state.range(0)));
    std::vector<SharedDelegation> order(t.delegations.begin() + 1, t.delegations.end());
    if (reverse) std::reverse(order.begin(), order.end());
    for (auto _ : state) {
        Group g = Group::from_head(t.delegations.front(), Stores{});
        for (const auto& d : order) g.receive_delegation(d);
        benchmark::DoNotOptimize(g.members().size());
        if (g.members().size() != t.delegations.size()) state.SkipWithError("not every delegation was accepted");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_AdmitDelegations_Causal(benchmark::State& state) { admit(state, false); }
void BM_AdmitDelegations_Reverse(benchmark::State& state) { admit(state, true); }
BENCHMARK(BM_AdmitDelegations_Causal)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AdmitDelegations_Reverse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

// A document whose parents are this device and a group of n - 1 further individuals.
struct Members {
    Signer me = Signer::generate();
    std::shared_ptr<Active> active = std::make_shared<Active>(Active::generate(me));
    std::vector<Signer> keys;
    std::vector<std::shared_ptr<Individual>> individuals;
    Stores stores;
    std::shared_ptr<Group> group;

    explicit Members(std::size_t n) {
        std::vector<Agent> parents;
        for (std::size_t i = 1; i < n; ++i) {
            keys.push_back(Signer::generate());
            individuals.push_back(new_individual(keys.back()));
            parents.push_back(Agent::individual(individuals.back()->id(), individuals.back()));
        }
        group = std::make_shared<Group>(Group::generate(parents, stores, Signer::generate()));
    }
    std::vector<Agent> doc_parents() const {
        return {Agent::active(active->id(), active), Agent::group(group->id(), group)};
    }
};

Members& members(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<Members>> all;
    auto& m = all[n];
    if (!m) m = std::make_unique<Members>(n);
    return *m;
}

// Making the document: n adds to its key agreement and one path update.
void BM_DocumentGenerate(benchmark::State& state) {
    auto& m = members(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Document d = Document::generate(m.doc_parents(), {ContentRef{}}, m.stores, m.me);
        benchmark::DoNotOptimize(d.cgka()->tree.member_count());
    }
}
BENCHMARK(BM_DocumentGenerate)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A forced key update of that document (what follows a member's removal), beside the
// key-agreement layer's own update on a tree of the same size.
void BM_DocumentPcsUpdate(benchmark::State& state) {
    auto& m = members(static_cast<std::size_t>(state.range(0)));
    Document d = Document::generate(m.doc_parents(), {ContentRef{}}, m.stores, m.me);
    for (auto _ : state) benchmark::DoNotOptimize(d.pcs_update(m.me));
}
BENCHMARK(BM_DocumentPcsUpdate)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_QuorrimUpdate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Signer creator = Signer::generate();
    const quorrim::MemberId creator_id{creator.public_key()};
    const quorrim::DocumentId doc{Signer::generate().public_key()};
    const auto leaf = ShareSecretKey::generate();
    const auto init = mintrel_crypto::sign_record(
        creator, quorrim::CgkaOperation{quorrim::CgkaAdd{creator_id, leaf.share_key(), 0, {}, {}, doc}});
    quorrim::Cgka c = quorrim::Cgka::new_from_init_add(doc, creator_id, leaf.share_key(), init);
    c.owner_secret_keys.insert_or_assign(leaf.share_key(), leaf);
    for (std::size_t i = 1; i < n; ++i) {
        c.add(quorrim::MemberId{Signer::generate().public_key()}, ShareSecretKey::generate().share_key(), creator);
    }
    for (auto _ : state) {
        const auto k = ShareSecretKey::generate();
        benchmark::DoNotOptimize(c.update(k.share_key(), k, creator));
    }
}
BENCHMARK(BM_QuorrimUpdate)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Adding and removing one member of the document, and sealing one item afterwards (which
// updates first): a membership change end to end.
void BM_DocumentMemberChange(benchmark::State& state) {
    auto& m = members(static_cast<std::size_t>(state.range(0)));
    Document d = Document::generate(m.doc_parents(), {ContentRef{}}, m.stores, m.me);
    const std::vector<std::uint8_t> content(4096, 7);
    std::uint8_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Signer k = Signer::generate();
        const auto ind = new_individual(k);
        state.ResumeTiming();
        d.add_member(Agent::individual(ind->id(), ind), Access::Edit, m.me, {});
        d.revoke_member(ind->id(), false, m.me, {});
        ContentRef ref{};
        ref[0] = ++n;
        benchmark::DoNotOptimize(d.try_encrypt_content_keyed(ref, content, {}, m.me));
    }
}
BENCHMARK(BM_DocumentMemberChange)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// ---- the engine ----

// n events from peers: n / 2 devices' contact cards (a prekey addition each) and a delegation
// tree of n / 2 delegations to them in one group (a DelegationTree). Sorted is causal
// order (each card and proof before the delegation that needs it).
struct EventBatch {
    std::vector<StaticEvent> sorted;
    std::vector<StaticEvent> reversed;
    std::vector<StaticEvent> shuffled;
    GroupId group;
    std::size_t delegations = 0;

    explicit EventBatch(std::size_t n) {
        const DelegationTree t(n / 2);
        group = GroupId{t.group_key.public_key()};
        delegations = t.delegations.size();
        for (std::size_t i = 0; i < delegations; ++i) {
            sorted.emplace_back(sign_prekey_op(AddKeyOp{ShareSecretKey::generate().share_key()}, t.keys[i]));
            sorted.emplace_back(to_static(*t.delegations[i]));
        }
        reversed.assign(sorted.rbegin(), sorted.rend());
        shuffled = sorted;
        std::mt19937_64 rng(5);
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
    }
};

const EventBatch& batch(std::size_t n = 10000) {
    static std::map<std::size_t, std::unique_ptr<EventBatch>> all;
    auto& b = all[n];
    if (!b) b = std::make_unique<EventBatch>(n);
    return *b;
}

const Signer& engine_key() {
    static const Signer k = Signer::generate();
    return k;
}

void check_ingested(benchmark::State& state, const EventBatch& b, const Mintrel& m, const IngestResult& r) {
    const auto g = m.get_group(b.group);
    if (!r.stuck.empty() || !r.rejected.empty() || !g || g->members().size() != b.delegations) {
        state.SkipWithError("the batch did not apply completely");
    }
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

enum class Order { Sorted, Reversed, Shuffled };

void ingest(benchmark::State& state, Order order) {
    const EventBatch& b = batch(static_cast<std::size_t>(state.range(0)));
    const auto& events = order == Order::Sorted ? b.sorted : order == Order::Reversed ? b.reversed : b.shuffled;
    std::size_t engine_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t before = heap_in_use();
        std::vector<StaticEvent> copy = events;
        {
            Mintrel m = Mintrel::generate(engine_key());
            state.ResumeTiming();
            const IngestResult r = m.ingest_unsorted_static_events(std::move(copy));
            state.PauseTiming();
            check_ingested(state, b, m, r);
            engine_bytes = heap_in_use() - before;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    state.counters["engine_MiB"] = static_cast<double>(engine_bytes) / (1 << 20);
}
void BM_EngineIngest_Sorted(benchmark::State& state) { ingest(state, Order::Sorted); }
void BM_EngineIngest_Reversed(benchmark::State& state) { ingest(state, Order::Reversed); }
void BM_EngineIngest_Shuffled(benchmark::State& state) { ingest(state, Order::Shuffled); }
BENCHMARK(BM_EngineIngest_Sorted)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EngineIngest_Reversed)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EngineIngest_Shuffled)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

// Baseline: checking the signature of every event of the batch, which ingest does once each.
void BM_EngineIngest_SignaturesOnly(benchmark::State& state) {
    const EventBatch& b = batch(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t valid = 0;
        for (const auto& e : b.sorted) {
            valid += std::visit([](const auto& s) { return s.signature_is_valid() ? 1u : 0u; }, e.value());
        }
        if (valid != b.sorted.size()) state.SkipWithError("a signature did not verify");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.sorted.size()));
}
BENCHMARK(BM_EngineIngest_SignaturesOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

// The engine that ingested the batch, made once.
Mintrel& ingested() {
    static Mintrel m = [] {
        Mintrel e = Mintrel::generate(engine_key());
        e.ingest_unsorted_static_events(batch().shuffled);
        return e;
    }();
    return m;
}

// Saving: the archive record taken from the engine and encoded.
void BM_EngineArchiveSave(benchmark::State& state) {
    Mintrel& m = ingested();
    std::size_t size = 0;
    for (auto _ : state) {
        const auto bytes = encode_membership_state(m.into_archive(), {});
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["archive_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_EngineArchiveSave)->Unit(benchmark::kMillisecond)->MinTime(2);

// Restoring: the bytes decoded and the engine rebuilt from them.
void BM_EngineArchiveRestore(benchmark::State& state) {
    const auto bytes = encode_membership_state(ingested().into_archive(), {});
    for (auto _ : state) {
        Mintrel m = Mintrel::try_from_archive(decode_membership_archive(bytes).archive, engine_key());
        if (m.get_group(batch().group)->members().size() != batch().delegations) {
            state.SkipWithError("the restored engine lost members");
        }
    }
}
BENCHMARK(BM_EngineArchiveRestore)->Unit(benchmark::kMillisecond)->MinTime(2);

// The decoding part of the restore alone.
void BM_EngineArchiveDecode(benchmark::State& state) {
    const auto bytes = encode_membership_state(ingested().into_archive(), {});
    for (auto _ : state) benchmark::DoNotOptimize(decode_membership_archive(bytes).archive.topsorted_ops.size());
}
BENCHMARK(BM_EngineArchiveDecode)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keep freed memory in the process: otherwise the larger runs pay for faulting fresh pages in
// again on every iteration.
const bool kKeepFreedMemory = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
