#include "sorvane/stratree.hpp"

#include <gtest/gtest.h>

#include "sorvane/commit_dag.hpp"
#include "sorvane/harness/values.hpp"

namespace norvex::sorvane {
namespace {

using harness::hash_with_level;

// Distinct hashes of a chosen level: L(level, n).
CommitHash L(std::uint32_t level, std::uint64_t n) { return hash_with_level(level, n); }

Stratum stratum(std::optional<CommitHash> start, CommitHash end,
                std::vector<CommitHash> checkpoints = {}, std::uint64_t blob_tag = 0) {
    Stratum s;
    s.start = start;
    s.end = end;
    s.checkpoints = std::move(checkpoints);
    s.blob.hash.bytes[0] = static_cast<std::uint8_t>(blob_tag);
    s.blob.size = blob_tag;
    return s;
}

LooseCommit commit(CommitHash h, std::vector<CommitHash> parents = {}) {
    LooseCommit c;
    c.hash = h;
    c.parents = std::move(parents);
    return c;
}

std::vector<CommitHash> hashes_of(const std::vector<LooseCommit>& cs) {
    std::vector<CommitHash> out;
    for (const auto& c : cs) out.push_back(c.hash);
    return out;
}

TEST(Stratum, LevelsAndCoverRules) {
    CommitHash A = L(3, 1), Z = L(3, 2), B = L(2, 3), C = L(2, 4), Y = L(2, 5);
    EXPECT_EQ(stratum(std::nullopt, Z).min_level(), 3u);
    EXPECT_EQ(stratum(B, Z).min_level(), 2u);

    Stratum K = stratum(A, Z, {B, C});
    EXPECT_EQ(K.min_level(), 3u);
    EXPECT_TRUE(K.covers_stratum(stratum(A, B)));   // same start, end is a checkpoint
    EXPECT_TRUE(K.covers_stratum(stratum(B, C)));   // start and end are checkpoints
    EXPECT_TRUE(K.covers_stratum(stratum(C, Z)));   // start a checkpoint, end K's end
    EXPECT_FALSE(K.covers_stratum(stratum(B, Y)));  // Y neither checkpoint nor end
    EXPECT_FALSE(K.covers_stratum(stratum(A, L(3, 9))));  // same level is never covered
    EXPECT_FALSE(K.covers_stratum(stratum(std::nullopt, B)));  // root stratum needs a root K

    Stratum rootK = stratum(std::nullopt, Z, {B});
    EXPECT_TRUE(rootK.covers_stratum(stratum(std::nullopt, B)));
    EXPECT_FALSE(rootK.covers_stratum(stratum(A, B)));

    EXPECT_FALSE(K.covers_commit(A));
    EXPECT_TRUE(K.covers_commit(Z));
    EXPECT_TRUE(K.covers_commit(C));
}

TEST(Stratree, SummaryAndAllHashes) {
    Stratree empty;
    EXPECT_TRUE(empty.summarize().strata.empty());
    EXPECT_TRUE(empty.summarize().loose_commits.empty());

    harness::Values v(1);
    CommitHash E = v.commit(), C1 = v.commit(), C2 = v.commit(), X = v.commit(), S = v.commit();
    Stratree t;
    t.strata = {stratum(std::nullopt, E, {C1, C2}, 1), stratum(S, E, {}, 2)};
    t.loose_commits = {commit(X)};
    EXPECT_EQ(t.all_hashes(), (std::vector<CommitHash>{E, C1, C2, S, E, X}));
    auto sum = t.summarize();
    ASSERT_EQ(sum.strata.size(), 2u);
    EXPECT_EQ(sum.strata[0], t.strata[0].meta());
    EXPECT_EQ(sum.strata[1], t.strata[1].meta());
    EXPECT_EQ(sum.loose_commits, t.loose_commits);
}

TEST(CompareWithSummary, ListsBothDirections) {
    harness::Values v(2);
    Stratree local;
    local.strata = {v.stratum(), v.stratum()};
    local.loose_commits = {v.loose_commit(), v.loose_commit()};

    auto same = compare_with_summary(local, local.summarize());
    EXPECT_TRUE(same.strata_to_fetch.empty() && same.commits_to_fetch.empty() &&
                same.strata_to_send.empty() && same.commits_to_send.empty());

    auto none = compare_with_summary(std::nullopt, std::nullopt);
    EXPECT_TRUE(none.strata_to_fetch.empty() && none.strata_to_send.empty());

    auto no_peer = compare_with_summary(local, std::nullopt);
    EXPECT_EQ(no_peer.strata_to_send, local.strata);
    EXPECT_EQ(no_peer.commits_to_send, local.loose_commits);
    EXPECT_TRUE(no_peer.strata_to_fetch.empty());

    auto no_local = compare_with_summary(std::nullopt, local.summarize());
    EXPECT_EQ(no_local.strata_to_fetch, local.summarize().strata);
    EXPECT_EQ(no_local.commits_to_fetch, local.loose_commits);

    // The peer holds one commit with other parents, one stratum with another blob, and
    // something local lacks entirely.
    StratreeSummary peer = local.summarize();
    peer.loose_commits[0].parents.push_back(v.commit());
    peer.strata[1].blob.size += 1;
    LooseCommit extra = v.loose_commit();
    peer.loose_commits.push_back(extra);
    auto diff = compare_with_summary(local, peer);
    EXPECT_EQ(diff.commits_to_fetch,
              (std::vector<LooseCommit>{peer.loose_commits[0], extra}));
    EXPECT_EQ(diff.commits_to_send, (std::vector<LooseCommit>{local.loose_commits[0]}));
    EXPECT_EQ(diff.strata_to_fetch, (std::vector<StratumMeta>{peer.strata[1]}));
    EXPECT_EQ(diff.strata_to_send, (std::vector<Stratum>{local.strata[1]}));

    // Checkpoints do not take part in the comparison.
    Stratree with_cp = local;
    with_cp.strata[0].checkpoints.push_back(v.commit());
    auto cp = compare_with_summary(with_cp, local.summarize());
    EXPECT_TRUE(cp.strata_to_send.empty() && cp.strata_to_fetch.empty());
}

// A commit listed more than once is fetched or sent once, whole, whatever the other side holds;
// the records to fetch are taken out of the peer's summary, so each must still be found whole
// after the ones before it were taken.
TEST(CompareWithSummary, RepeatedCommitsAreListedOnceAndWhole) {
    harness::Values v(9);
    LooseCommit a = v.loose_commit(), b = v.loose_commit(), held = v.loose_commit();
    a.parents = {v.commit(), v.commit()};
    LooseCommit b_again = b;  // the same hash under other parents: another record
    b_again.parents.push_back(v.commit());
    struct Case {
        const char* name;
        std::vector<LooseCommit> local, peer, fetch, send;
    } cases[] = {
        {"twice, lacked", {held}, {a, held, a}, {a}, {}},
        {"twice, held", {a, held}, {a, a, held}, {}, {}},
        {"one hash, two records", {held}, {b, b_again, b, held}, {b, b_again}, {}},
        {"twice on this side", {a, held, a}, {held}, {}, {a}},
        {"interleaved", {held, b}, {a, b, a, b_again, held, b_again}, {a, b_again}, {}},
    };
    for (const auto& c : cases) {
        Stratree local;
        local.loose_commits = c.local;
        StratreeSummary peer;
        peer.loose_commits = c.peer;
        auto got = compare_with_summary(local, peer);
        EXPECT_EQ(got.commits_to_fetch, c.fetch) << c.name;
        EXPECT_EQ(got.commits_to_send, c.send) << c.name;
    }
}

TEST(CommitDag, HeadsParentsAndRepeatedLinks) {
    harness::Values v(3);
    CommitHash a = v.commit(), b = v.commit(), c = v.commit(), outside = v.commit();
    auto dag = CommitDag::from_commits({commit(a), commit(b, {a, a}), commit(c, {a, outside})});
    auto na = *dag.node_of(a), nb = *dag.node_of(b);
    EXPECT_EQ(dag.parents(nb), (std::vector<std::size_t>{na, na}));
    EXPECT_TRUE(dag.parents(na).empty());
    std::vector<CommitHash> heads;
    for (auto n : dag.heads()) heads.push_back(dag.hash(n));
    std::vector<CommitHash> expected{b, c};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heads, expected);
    EXPECT_FALSE(dag.contains(outside));
}

TEST(Minimal, StrataFilter) {
    CommitHash A = L(3, 1), Z = L(3, 2), B = L(2, 3), C = L(2, 4);
    EXPECT_EQ(Stratree{}.minimal(), Stratree{});

    Stratree t;
    Stratum first = stratum(A, Z, {B}, 1), twin = stratum(A, Z, {C}, 1);
    Stratum other_blob = stratum(A, Z, {}, 2);
    Stratum covered = stratum(A, B);                 // level 2, end a checkpoint of `first`
    Stratum same_level = stratum(A, L(3, 7), {}, 3);  // level 3: never covered by `first`
    t.strata = {covered, first, twin, other_blob, same_level};
    auto m = t.minimal();
    // Highest level first, then stored order; the first of equal metadata survives.
    EXPECT_EQ(m.strata, (std::vector<Stratum>{first, other_blob, same_level}));
    EXPECT_TRUE(m.loose_commits.empty());
}

TEST(Minimal, LooseCommitsCoveredByKeptStrata) {
    CommitHash B = L(2, 1), X = L(0, 2), W = L(0, 3);
    // X (head) ← B (boundary) ← W
    Stratree t;
    t.loose_commits = {commit(X, {B}), commit(B, {W}), commit(W)};
    auto loose = t.minimal().loose_commits;
    EXPECT_EQ(hashes_of(loose), (std::vector<CommitHash>{X, B, W}));  // no stratum covers B

    t.strata = {stratum(std::nullopt, B, {}, 1)};
    auto m = t.minimal();
    EXPECT_EQ(hashes_of(m.loose_commits), (std::vector<CommitHash>{X}));  // X is uncovered
    t.strata = {stratum(std::nullopt, L(3, 9), {B}, 1)};
    EXPECT_EQ(hashes_of(t.minimal().loose_commits), (std::vector<CommitHash>{X}));
}

TEST(Minimal, WalkOrderAndSharedAncestry) {
    // H with parents P1 < P2, P2 a boundary: P1 is popped after P2's ancestry and joins its run.
    CommitHash P2 = L(2, 5), P1 = L(0, 1), H = L(0, 9);
    ASSERT_LT(P1, P2);
    Stratree t;
    t.loose_commits = {commit(H, {P1, P2}), commit(P1), commit(P2)};
    t.strata = {stratum(std::nullopt, P2, {}, 1)};
    auto m = t.minimal();
    EXPECT_EQ(hashes_of(m.loose_commits), (std::vector<CommitHash>{H}));

    // Two heads meeting below a boundary each: shared commits stay while one boundary is open.
    CommitHash B1 = L(2, 11), B2 = L(2, 12), S = L(0, 13), H1 = L(0, 14), H2 = L(0, 15);
    Stratree u;
    u.loose_commits = {commit(H1, {B1}), commit(H2, {B2}), commit(B1, {S}), commit(B2, {S}),
                       commit(S)};
    u.strata = {stratum(std::nullopt, B1, {}, 1)};
    auto mu = u.minimal();
    EXPECT_EQ(hashes_of(mu.loose_commits), (std::vector<CommitHash>{H1, H2, B2, S}));
    u.strata.push_back(stratum(std::nullopt, B2, {}, 2));
    EXPECT_EQ(hashes_of(u.minimal().loose_commits), (std::vector<CommitHash>{H1, H2}));

    // A cycle with no head above it is reached by no walk and leaves the minimal form.
    CommitHash c1 = L(0, 21), c2 = L(0, 22);
    Stratree cyc;
    cyc.loose_commits = {commit(c1, {c2}), commit(c2, {c1})};
    EXPECT_TRUE(cyc.minimal().loose_commits.empty());
}

// reduced() is none exactly when minimal() would give the tree back as it is, and otherwise
// is minimal(): trees that drop a stratum, a loose commit, both, or nothing, and strata that all
// stay but are listed again highest level first.
TEST(Minimal, ReducedIsNoneOnlyForATreeThatIsMinimalAlready) {
    CommitHash A = L(3, 1), Z = L(3, 2), B = L(2, 3), X = L(0, 4), W = L(0, 5);
    struct Case {
        const char* name;
        Stratree tree;
    };
    const std::vector<Case> cases = {
        {"empty", Stratree{}},
        {"loose only", Stratree{{}, {commit(X, {W}), commit(W)}}},
        {"a stratum and the loose commits above it", Stratree{{stratum(std::nullopt, B, {}, 1)}, {commit(X, {B})}}},
        {"a loose commit the stratum covers", Stratree{{stratum(std::nullopt, B, {}, 1)}, {commit(X, {B}), commit(B)}}},
        {"a stratum covered by another", Stratree{{stratum(A, B), stratum(A, Z, {B}, 1)}, {}}},
        {"strata that all stay, stored lowest level first", Stratree{{stratum(A, B), stratum(A, Z, {}, 1)}, {}}},
        {"strata that all stay, stored highest level first", Stratree{{stratum(A, Z, {}, 1), stratum(A, B)}, {}}},
        {"a twin stratum and a covered commit",
         Stratree{{stratum(A, Z, {B}, 1), stratum(A, Z, {}, 1)}, {commit(X, {B}), commit(B)}}},
    };
    // The minimal form as the selection lists it, built without minimal() or reduced().
    auto selected = [](const Stratree& t) {
        std::vector<const Stratum*> s;
        for (const auto& x : t.strata) s.push_back(&x);
        std::vector<const LooseCommit*> l;
        for (const auto& x : t.loose_commits) l.push_back(&x);
        const auto keep = minimal_selection(s, l);
        Stratree out;
        for (std::size_t i : keep.strata) out.strata.push_back(t.strata[i]);
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (keep.loose[i]) out.loose_commits.push_back(t.loose_commits[i]);
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stratree m = c.tree.minimal();
        EXPECT_EQ(m, selected(c.tree));
        const auto r = c.tree.reduced();
        EXPECT_EQ(r.has_value(), !(m == c.tree));
        if (r) {
            EXPECT_EQ(*r, m);
        }
    }
}

TEST(AncestryWalk, FollowsParentsAndTheHighestStratum) {
    CommitHash E = L(3, 1), S2 = L(2, 2), S3 = L(3, 3), K = L(2, 4);
    Stratree t;
    t.strata = {stratum(S2, E, {}, 1), stratum(S3, E, {K}, 2)};
    CommitDag empty = CommitDag::from_commits({});
    AncestryWalk w(empty, t.strata, E);
    std::vector<CommitHash> seen;
    while (auto h = w.next()) seen.push_back(*h);
    EXPECT_EQ(seen, (std::vector<CommitHash>{E, S3, K}));
    EXPECT_FALSE(w.next().has_value());

    CommitHash P1 = L(0, 1), P2 = L(0, 2), G = L(0, 3), C = L(0, 9);
    ASSERT_LT(P1, P2);
    std::vector<LooseCommit> cs{commit(C, {P2, P1}), commit(P2, {G}), commit(P1), commit(G)};
    auto dag = CommitDag::from_commits(cs);
    std::vector<Stratum> none;
    AncestryWalk w2(dag, none, C);
    seen.clear();
    while (auto h = w2.next()) seen.push_back(*h);
    EXPECT_EQ(seen, (std::vector<CommitHash>{C, P2, G, P1}));
}

}  // namespace
}  // namespace norvex::sorvane
