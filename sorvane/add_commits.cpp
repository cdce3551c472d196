/*
 * Stores a batch of commits for one document and reports which strata could be built from them.
 * add_commits_story starts one add_commit per commit and joins them, and only when a boundary hash
 * was in the batch does it load the tree again and hand it to find_strata. The join has to finish
 * first, so that the reloaded tree includes the new commits.
 */
#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "sorvane/commit_dag.hpp"
#include "sorvane/records.hpp"
#include "sorvane/stories.hpp"
#include "sorvane/storage.hpp"

namespace norvex::sorvane {

namespace {

Task<> add_commit(Effects fx, DocumentId doc, NewCommit c) {
    StorageKey tree = StorageKey::stratree(doc, CommitCategory::Content);
    BlobMeta meta = BlobMeta::for_content(c.contents);
    auto stored = co_await fx.load(StorageKey::loose_commit(tree, c.hash));
    // A stored value that no longer decodes is written over: the commit is not really there.
    if (stored && decode_stored_loose_commit(*stored)) co_return;
    // The blob goes in before the record that names its hash, so stopping between the two leaves
    // an unused blob and not a commit without contents. c.contents is moved only further down,
    // after its last use here.
    co_await fx.put(StorageKey::blob(meta.hash), c.contents);
    LooseCommit record{c.hash, c.parents, meta};
    co_await save_uploaded_commit(fx, tree, std::move(record));
    UploadItem item{BlobRef{BlobRef::Inline{std::move(c.contents)}},
                    TreePart{TreePart::Commit{c.hash, std::move(c.parents)}}};
    fx.state().log_change(doc, fx.state().local_peer(), std::move(item), CommitCategory::Content);
}

struct OpenStratum {
    CommitHash end;
    std::vector<CommitHash> checkpoints;
};

std::vector<NewStratum> find_strata(const Stratree& t, const DocumentId& doc) {
    CommitDag dag = CommitDag::from_commits(t.loose_commits);
    std::vector<CommitHash> heads;
    // A stratum end with no loose commit of its own is not a node of the graph, so the walk needs
    // it as an extra start.
    for (const auto& s : t.strata) {
        if (!dag.contains(s.end)) heads.push_back(s.end);
    }
    for (std::size_t n = 0; n < dag.node_count(); ++n) {
        if (!dag.has_children(n)) heads.push_back(dag.hash(n));
    }
    if (heads.size() >= 2) std::stable_sort(heads.begin(), heads.end());

    std::map<std::uint32_t, OpenStratum> open;
    std::vector<NewStratum> out;
    for (const auto& head : heads) {
        AncestryWalk walk(dag, t.strata, head);
        while (auto h = walk.next()) {
            std::uint32_t lv = hash_level(*h);
            // A commit marks a checkpoint in open strata of lower levels only: at level 3 it is
            // added to an open level 2 stratum, but an open level 3 one is closed by it instead.
            for (auto& [k, o] : open) {
                if (k >= 2 && k < lv) o.checkpoints.push_back(*h);
            }
            if (lv < 2) continue;
            auto it = open.find(lv);
            if (it != open.end()) {
                OpenStratum closed = std::move(it->second);
                open.erase(it);
                bool known = std::any_of(t.strata.begin(), t.strata.end(),
                                         [&](const Stratum& s) { return s.covers_commit(*h); });
                if (!known) out.push_back(NewStratum{doc, *h, closed.end, std::move(closed.checkpoints)});
            } else {
                open.emplace(lv, OpenStratum{*h, {}});
            }
        }
    }
    for (auto& [k, o] : open) out.push_back(NewStratum{doc, std::nullopt, o.end, std::move(o.checkpoints)});
    return out;
}

}  // namespace

Task<CommitsAdded> add_commits_story(Effects fx, DocumentId doc, std::vector<NewCommit> commits) {
    // Checked before the loop below moves the commits out.
    bool boundary = std::any_of(commits.begin(), commits.end(),
                                [](const NewCommit& c) { return is_boundary(c.hash); });
    std::vector<Task<>> adds;
    adds.reserve(commits.size());
    for (auto& c : commits) adds.push_back(add_commit(fx, doc, std::move(c)));
    co_await join_all(std::move(adds));
    if (!boundary) co_return CommitsAdded{};
    auto tree = co_await load_stratree(fx, StorageKey::stratree(doc, CommitCategory::Content));
    if (!tree) co_return CommitsAdded{};
    co_return CommitsAdded{find_strata(*tree, doc)};
}

}  // namespace norvex::sorvane
