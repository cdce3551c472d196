/*
 * Exercises the project writer on temporary folders and real files, checking it from three sides:
 * the recorded changes (actor, time, operation count), the project read back with hydrate_project
 * or load_project_doc, and the bytes and times of the file on disk. Since a reconciled project
 * must read back equal either way, operation counts and heads are what tell a minimal edit from a
 * full rewrite. Documents with other content are planted with write_project_doc before the writer
 * runs.
 */
#include "share/model/write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"
#include "share/model/test_support.hpp"

namespace norvex::share::model {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using am::Scalar;

const am::ObjId kRoot = am::ObjId::root();

fs::path file_of(const fs::path& dir, const SharedProject& p) { return doc_file_path(dir, ShareId::require(p.share_id)); }

struct timespec mtime_of(const fs::path& f) {
    struct stat st {};
    EXPECT_EQ(::stat(f.c_str(), &st), 0);
    return st.st_mtim;
}

// Only ShareError is caught; an exception of another type escapes and fails the test that called.
// The error returned at the end is there to satisfy the return type, as ADD_FAILURE has already
// marked the test as failed.
ShareError error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ShareError& e) {
        return e;
    }
    ADD_FAILURE() << "no ShareError";
    return ShareError::crdt("none");
}

int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Writer, ANewProjectIsOneChangeOfTheGivenActorInSecondsWithoutMessage) {
    norvex::testing::TempDir dir;
    const auto p = project();
    const auto actor = am::ActorId::from_hex("00112233445566778899aabbccddeeff");
    const auto t0 = now_s();
    const auto d = reconcile_project_doc(dir / "docs" / "nested", p, actor);
    const auto t1 = now_s();
    ASSERT_EQ(d.changes().size(), 1u);
    const auto& c = d.changes()[0];
    EXPECT_EQ(c.actor(), actor);
    // Both bounds and the change time are whole seconds cut from the same clock, so the inclusive
    // comparison holds even when all three fall in one second.
    EXPECT_GE(c.time(), t0);
    EXPECT_LE(c.time(), t1);
    EXPECT_EQ(c.message(), std::nullopt);
    EXPECT_EQ(d.keys(kRoot), (std::vector<std::string>{"annotations", "color", "description", "name", "notes",
                                                        "papers", "share_id", "tags"}));
    EXPECT_EQ(load_project_doc(dir / "docs" / "nested", ShareId::require(p.share_id)), p);
    EXPECT_FALSE(fs::exists(doc_temp_path(dir / "docs" / "nested", ShareId::require(p.share_id))));

    // Without an actor every call writes under a random one of its own.
    norvex::testing::TempDir other;
    auto q = p;
    const auto a1 = reconcile_project_doc(other.path(), q, std::nullopt).changes().back().actor();
    // Without the rename the second call would record nothing, and back() would return the first
    // change with the same actor.
    q.name = "renamed";
    const auto a2 = reconcile_project_doc(other.path(), q, std::nullopt).changes().back().actor();
    EXPECT_NE(a1, a2);
}

TEST(Writer, TheSameRecordTwiceLeavesTheFileAlone) {
    norvex::testing::TempDir dir;
    const auto p = project();
    const auto first = reconcile_project_doc(dir.path(), p, std::nullopt);
    const auto bytes = base::read_file(file_of(dir.path(), p));
    const auto before = mtime_of(file_of(dir.path(), p));
    // Equal bytes would not reveal a rewrite with the same content; the modification time does,
    // and the pause keeps it from landing on the same tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto second = reconcile_project_doc(dir.path(), p, std::nullopt);
    EXPECT_EQ(second.heads(), first.heads());
    EXPECT_EQ(base::read_file(file_of(dir.path(), p)), bytes);
    const auto after = mtime_of(file_of(dir.path(), p));
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

TEST(Writer, ChangesAreMinimalAndForeignRootKeysSurvive) {
    norvex::testing::TempDir dir;
    auto p = project();
    reconcile_project_doc(dir.path(), p, std::nullopt);
    // Keys that belong to others, put there by another writer of the same file.
    {
        auto d = read_project_doc(dir.path(), ShareId::require(p.share_id));
        auto tx = d.transaction();
        tx.put_object(kRoot, "member_meta", am::ObjType::List);
        tx.put_object(kRoot, "presence", am::ObjType::List);
        tx.put(kRoot, "admin_member", Scalar::str("ab"));
        tx.put(kRoot, "later", Scalar::integer(9));
        tx.commit(5);
        write_project_doc(dir.path(), ShareId::require(p.share_id), d.save());
    }
    p.papers[1].title = "Retitled";
    auto d = reconcile_project_doc(dir.path(), p, std::nullopt);
    // Every field of every paper is put again, yet only the title differs from what is stored, so
    // one operation is recorded.
    EXPECT_EQ(d.changes().back().op_count(), 1u);
    EXPECT_EQ(hydrate_project(d), p);
    for (auto k : {"member_meta", "presence", "admin_member", "later"}) EXPECT_TRUE(d.get(kRoot, k)) << k;

    p.color.reset();
    p.notes[0].paper_source_id.reset();
    d = reconcile_project_doc(dir.path(), p, std::nullopt);
    // Two values went from set to absent, and each costs one put of null. The checks below want
    // the keys still present and holding null, not deleted.
    EXPECT_EQ(d.changes().back().op_count(), 2u);
    const auto color = d.get(kRoot, "color");
    ASSERT_TRUE(color);
    EXPECT_EQ(std::get<Scalar>(*color).kind, am::ScalarKind::Null);
    const auto note = obj_at(d, obj_at(d, kRoot, "notes"), 0);
    EXPECT_EQ(std::get<Scalar>(*d.get(note, "paper_source_id")).kind, am::ScalarKind::Null);
}

TEST(Writer, AValueOfAnotherKindIsReplacedByAList) {
    norvex::testing::TempDir dir;
    const auto p = project();
    auto d = doc_with(p, [](am::Transaction& tx) {
        // The two planted values take different ways through the type check: papers holds a scalar
        // and so no object reference, while tags is an object reference whose type is Text. Both
        // must end as fresh lists filled from p.
        tx.put(kRoot, "papers", Scalar::str("not a list"));
        tx.put_object(kRoot, "tags", am::ObjType::Text);
    });
    write_project_doc(dir.path(), ShareId::require(p.share_id), d.save());
    EXPECT_EQ(hydrate_project(reconcile_project_doc(dir.path(), p, std::nullopt)), p);
}

TEST(Writer, AFileThatDoesNotReadOrLoadIsLeftAsItWas) {
    norvex::testing::TempDir dir;
    const auto p = project();
    const auto path = file_of(dir.path(), p);
    base::write_file_atomic(path, "not a document");
    auto e = error_of([&] { reconcile_project_doc(dir.path(), p, std::nullopt); });
    EXPECT_EQ(e.kind(), ShareError::Crdt);
    EXPECT_EQ(base::read_file(path), "not a document");

    fs::remove(path);
    fs::create_directory(path);  // reading it fails, but not because it is missing
    e = error_of([&] { reconcile_project_doc(dir.path(), p, std::nullopt); });
    EXPECT_EQ(e.kind(), ShareError::Io);
    EXPECT_TRUE(fs::is_directory(path));

    // A folder where the temporary file goes: the write fails and the old file stays whole.
    fs::remove(path);
    reconcile_project_doc(dir.path(), p, std::nullopt);
    const auto old_bytes = base::read_file(path);
    fs::create_directory(doc_temp_path(dir.path(), ShareId::require(p.share_id)));
    auto q = p;
    // The name must change, since an unchanged project returns before any write and would not meet
    // the blocked temporary path.
    q.name = "changed";
    e = error_of([&] { reconcile_project_doc(dir.path(), q, std::nullopt); });
    EXPECT_EQ(e.kind(), ShareError::Io);
    EXPECT_EQ(base::read_file(path), old_bytes);

    // An id that could leave the folder names no file.
    auto bad = p;
    bad.share_id = "../escape";
    e = error_of([&] { reconcile_project_doc(dir.path(), bad, std::nullopt); });
    EXPECT_EQ(e.kind(), ShareError::NotFound);
    EXPECT_STREQ(e.what(), "shared project not found: ../escape");
}

TEST(Writer, CommitAsRefusesAnEmptyActor) {
    norvex::testing::TempDir dir;
    EXPECT_EQ(error_of([&] { commit_project_doc_as(dir.path(), project(), {}); }).kind(), ShareError::Crdt);
    // A three byte actor is accepted and comes back as given, so no fixed length is asked for.
    const std::vector<uint8_t> actor = {1, 2, 3};
    EXPECT_EQ(commit_project_doc_as(dir.path(), project(), actor).changes().back().actor().bytes(), actor);
}

// Two devices edit copies of one file at the same time and exchange their documents.
TEST(Writer, ConcurrentEditsOfTwoDevicesMerge) {
    norvex::testing::TempDir a_dir, b_dir;
    auto base_project = project();
    base_project.papers.push_back(paper("arxiv:3"));
    const auto actor_a = am::ActorId::from_hex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    const auto actor_b = am::ActorId::from_hex("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    const auto start = reconcile_project_doc(a_dir.path(), base_project, actor_a);
    // Both folders start from the same saved history. The lists then have the same object ids on
    // either side, which is what lets the later edits merge inside them instead of competing as
    // separate lists.
    write_project_doc(b_dir.path(), ShareId::require(base_project.share_id), start.save());

    auto on_a = base_project;
    on_a.name = "Retitled on A";                               // a title ...
    // base_project now holds arxiv:1, arxiv:2 and arxiv:3, so offset 2 takes out arxiv:3, which is
    // missing from the merged ids below.
    on_a.papers.erase(on_a.papers.begin() + 2);                 // ... a remove ...
    on_a.papers.push_back(paper("arxiv:both", "from A"));      // ... the same paper on both sides
    on_a.notes[0].body = "A's body";                            // ... and one note edited on both
    auto on_b = base_project;
    on_b.tags.push_back("from-b");                              // against tags ...
    on_b.papers.push_back(paper("arxiv:b-only"));               // ... an add ...
    on_b.papers.push_back(paper("arxiv:both", "from B"));
    on_b.notes[0].body = "B's body";
    auto a = reconcile_project_doc(a_dir.path(), on_a, actor_a);
    auto b = reconcile_project_doc(b_dir.path(), on_b, actor_b);

    // Each direction merges into a clone, so a and b stay as written and the second merge does not
    // start from a document that already took in the first.
    auto ab = a.clone();
    ab.merge(b);
    auto ba = b.clone();
    ba.merge(a);
    EXPECT_EQ(ab.heads(), ba.heads());
    const auto merged = hydrate_project(ab);
    EXPECT_EQ(hydrate_project(ba), merged);
    EXPECT_EQ(merged.name, "Retitled on A");
    EXPECT_EQ(merged.tags, (std::vector<std::string>{"ml", "theory", "from-b"}));
    std::vector<std::string> ids;
    for (const auto& p : merged.papers) ids.push_back(p.source_id);
    // Sorting keeps the check free of the order in which the merge places items that both sides
    // inserted at the end.
    std::sort(ids.begin(), ids.end());
    // arxiv:both stands twice because each device inserted a map of its own, and a merge does not
    // compare source_id; keys are matched only while reconciling.
    EXPECT_EQ(ids, (std::vector<std::string>{"arxiv:1", "arxiv:2", "arxiv:b-only", "arxiv:both", "arxiv:both"}));
    // Both bodies were written concurrently; the greater actor's wins on either side.
    EXPECT_EQ(merged.notes[0].body, "B's body");

    // The next write of the merged state by either device leaves one copy of the doubled paper.
    write_project_doc(a_dir.path(), ShareId::require(merged.share_id), ab.save());
    auto wanted = merged;
    std::vector<SharedPaper> unique;
    for (const auto& p : wanted.papers) {
        // Keeps the first of each source_id, so wanted has four papers against the five stored
        // ones and the writer has to delete one of the doubled entries.
        if (std::none_of(unique.begin(), unique.end(), [&](const SharedPaper& u) { return u.source_id == p.source_id; })) {
            unique.push_back(p);
        }
    }
    wanted.papers = unique;
    EXPECT_EQ(hydrate_project(reconcile_project_doc(a_dir.path(), wanted, actor_a)), wanted);
}

}  // namespace
}  // namespace norvex::share::model
