#include "server/journal/journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/store_test_fixture.hpp"
#include "share/model/bridge.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/history.hpp"

namespace norvex::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using share::model::ShareId;

const automerge::ActorId& test_actor() {
    static const automerge::ActorId a = [] {
        auto id = automerge::ActorId::from_hex("0a0b0c0d0e0f10111213141516171819");
        share::model::set_device_actor(id);
        return id;
    }();
    return a;
}

// Log lines, kept while the sink is installed.
class LogCapture {
public:
    LogCapture() { base::set_log_sink(&LogCapture::sink, this); }
    ~LogCapture() { base::set_log_sink(nullptr, nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard l(m_);
        return lines_;
    }
    size_t count_prefix(std::string_view prefix) {
        size_t n = 0;
        for (const auto& l : lines()) n += l.starts_with(prefix);
        return n;
    }

private:
    static void sink(std::string_view line, void* self) {
        auto* c = static_cast<LogCapture*>(self);
        std::lock_guard l(c->m_);
        c->lines_.emplace_back(line);
    }
    std::mutex m_;
    std::vector<std::string> lines_;
};

class Journal : public core::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        test_actor();
        db_ = std::make_shared<core::AppDb>(db_file());
        jdir_ = dir() / "journal";
    }
    int64_t project(const std::string& name, std::vector<std::string> papers) {
        core::NewProject np;
        np.name = name;
        for (const auto& id : papers) {
            core::insert_paper(c(), paper(id));
            np.source_fks.push_back(core::get_paper_root(c(), id)->source_fk);
        }
        return core::create_project(c(), np);
    }
    std::vector<share::model::DocChange> changes(const std::string& name) {
        return share::model::list_doc_changes(jdir_, name);
    }
    void pass() { run_journal_pass(*db_, jdir_); }

    std::shared_ptr<core::AppDb> db_;
    fs::path jdir_;
};

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(Journal, FreshPassWritesOneChangePerDocumentAndIdlePassesWriteNothing) {
    const auto a = project("A", {"arxiv:1"});
    const auto b = project("B", {"arxiv:2"});
    const auto gone = project("Trashed", {});
    core::set_project_status(c(), b, core::ProjectStatus::Archived);
    core::set_project_status(c(), gone, core::ProjectStatus::Deleted);
    const auto before = std::chrono::system_clock::now();
    pass();
    for (const auto& name : {std::string("library"), project_doc_name(a), project_doc_name(b)}) {
        const auto ch = changes(name);
        ASSERT_EQ(ch.size(), 1u) << name;
        EXPECT_EQ(ch[0].actor, test_actor().hex());
        EXPECT_EQ(ch[0].message, std::nullopt);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        EXPECT_GE(ch[0].time, secs - 1);
        EXPECT_LE(ch[0].time, secs + 60);
    }
    EXPECT_FALSE(fs::exists(jdir_ / (project_doc_name(gone) + ".automerge")));

    // Each document reads back as the model it was written from.
    EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require("library")), library_document_model(c()));
    EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require(project_doc_name(a))),
              share::model::snapshot_project(c(), a, project_doc_name(a)));

    const auto lib = jdir_ / "library.automerge";
    const auto bytes = file_bytes(lib);
    const auto mtime = fs::last_write_time(lib);
    std::this_thread::sleep_for(20ms);  // an mtime that changed would differ
    pass();
    EXPECT_EQ(file_bytes(lib), bytes);
    EXPECT_EQ(fs::last_write_time(lib), mtime);
    EXPECT_EQ(changes(project_doc_name(a)).size(), 1u);

    // Several edits between two passes are one change.
    core::ProjectChanges ch;
    ch.project_fk = a;
    ch.name = "A2";
    core::update_project(c(), ch);
    ch.name = "A3";
    ch.description = "now with text";
    core::update_project(c(), ch);
    core::insert_paper(c(), paper("arxiv:3"));
    pass();
    EXPECT_EQ(changes(project_doc_name(a)).size(), 2u);
    EXPECT_EQ(changes("library").size(), 2u);
    EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require(project_doc_name(a))).name, "A3");
}

TEST_F(Journal, TrashedProjectsKeepTheirDocumentUntilPurged) {
    const auto a = project("A", {"arxiv:1"});
    pass();
    const auto doc = jdir_ / (project_doc_name(a) + ".automerge");
    ASSERT_TRUE(fs::exists(doc));
    core::set_project_status(c(), a, core::ProjectStatus::Deleted);
    c().execute("UPDATE PROJECT SET DESCRIPTION = 'changed in the trash' WHERE PROJECT_FK = ?1", a);
    pass();
    ASSERT_TRUE(fs::exists(doc));
    EXPECT_EQ(changes(project_doc_name(a)).size(), 1u);
    c().execute("DELETE FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?1", a);
    c().execute("DELETE FROM PROJECT_TO_TAG WHERE PROJECT_FK = ?1", a);
    c().execute("DELETE FROM PROJECT WHERE PROJECT_FK = ?1", a);
    pass();
    EXPECT_FALSE(fs::exists(doc));
    EXPECT_TRUE(fs::exists(jdir_ / "library.automerge"));
}

TEST_F(Journal, CleanUpTakesOnlyProjectDocumentNames) {
    struct Case {
        const char* name;
        std::optional<int64_t> id;
    };
    const Case cases[] = {
        {"p7.automerge", 7},
        {"p+7.automerge", 7},
        {"p007.automerge", 7},
        {"p-3.automerge", -3},
        {"p9223372036854775807.automerge", INT64_MAX},
        {"p-9223372036854775808.automerge", INT64_MIN},
        {"p9223372036854775808.automerge", std::nullopt},
        {"p.automerge", std::nullopt},
        {"p-.automerge", std::nullopt},
        {"p+.automerge", std::nullopt},
        {"pabc.automerge", std::nullopt},
        {"p7.automerge.tmp", std::nullopt},
        {"p 7.automerge", std::nullopt},
        {"p7a.automerge", std::nullopt},
        {"P7.automerge", std::nullopt},
        {"library.automerge", std::nullopt},
    };
    fs::create_directories(jdir_);
    for (const auto& cs : cases) {
        EXPECT_EQ(journal_project_id(cs.name), cs.id) << cs.name;
        std::ofstream(jdir_ / cs.name) << "x";
    }
    const auto kept = project("Kept", {});
    std::ofstream(jdir_ / ("p" + std::to_string(kept) + ".automerge")) << "x";
    pass();  // the kept project's placeholder does not load: logged, left alone
    for (const auto& cs : cases) {
        EXPECT_EQ(fs::exists(jdir_ / cs.name), !cs.id.has_value() || *cs.id == kept) << cs.name;
    }
    EXPECT_TRUE(fs::exists(jdir_ / ("p" + std::to_string(kept) + ".automerge")));
}

TEST_F(Journal, FailuresStayWithTheirDocument) {
    const auto a = project("A", {"arxiv:1"});
    const auto b = project("B", {"arxiv:2"});
    fs::create_directories(jdir_ / (project_doc_name(a) + ".automerge.tmp"));
    {
        LogCapture log;
        pass();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("journal: project " + std::to_string(a) + ": share io error: ")) << lines[0];
    }
    EXPECT_FALSE(fs::exists(jdir_ / (project_doc_name(a) + ".automerge")));
    EXPECT_EQ(changes(project_doc_name(b)).size(), 1u);
    EXPECT_EQ(changes("library").size(), 1u);

    // The project list cannot be read: that line alone, and nothing touched.
    const auto lib_bytes = file_bytes(jdir_ / "library.automerge");
    core::AppDb broken(dir() / "no-such-folder" / "papers.db");
    LogCapture log;
    run_journal_pass(broken, jdir_);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("journal: project list: ")) << lines[0];
    EXPECT_EQ(file_bytes(jdir_ / "library.automerge"), lib_bytes);
}

TEST_F(Journal, LibraryDocumentHoldsLatestPapersAndUnscopedItems) {
    EXPECT_EQ(library_document_model(c()), (share::model::SharedProject{"library", "Library", "", std::nullopt, {}, {}, {}, {}}));
    core::insert_paper(c(), paper("arxiv:1", 1, "Old"));
    core::insert_paper(c(), paper("arxiv:1", 2, "New"));
    auto later = paper("arxiv:2");
    later.published = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1};
    core::insert_paper(c(), later);
    const auto p = project("P", {});
    core::NewNote free_note;
    free_note.source_fk = core::get_paper_root(c(), "arxiv:1")->source_fk;
    free_note.title = "Library note";
    core::insert_note(c(), free_note);
    core::NewNote project_note = free_note;
    project_note.project_fk = p;
    project_note.title = "Project note";
    core::insert_note(c(), project_note);
    const auto m = library_document_model(c());
    ASSERT_EQ(m.papers.size(), 2u);
    EXPECT_EQ(m.papers[0].source_id, "arxiv:2");  // newest publication first
    EXPECT_EQ(m.papers[1].title, "New");
    ASSERT_EQ(m.notes.size(), 1u);
    EXPECT_EQ(m.notes[0].title, "Library note");
    EXPECT_EQ(m.notes[0].paper_source_id, "arxiv:1");
}

TEST_F(Journal, TaskRunsAtStartAfterASettledSignalAndOnThePeriod) {
    // A project whose document cannot be saved makes every pass say so once.
    const auto a = project("A", {});
    fs::create_directories(jdir_ / (project_doc_name(a) + ".automerge.tmp"));
    const std::string line = "journal: project " + std::to_string(a) + ": ";
    LogCapture log;
    base::rt::ManualClock clock;
    base::rt::Notifier changed(clock);
    auto wait_passes = [&](size_t n) {
        for (int i = 0; i < 2000 && log.count_prefix(line) < n; ++i) std::this_thread::sleep_for(5ms);
        return log.count_prefix(line);
    };
    // Signals before the first wait collapse into one pending signal.
    changed.notify();
    changed.notify();
    std::jthread task([&](std::stop_token st) { journal_task(*db_, jdir_, changed, st); });
    EXPECT_EQ(wait_passes(1), 1u);
    clock.wait_for_sleepers(1);  // the settle: the signal was pending
    clock.advance(2s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count_prefix(line), 1u);
    clock.advance(1s);
    EXPECT_EQ(wait_passes(2), 2u);
    clock.wait_for_sleepers(1);  // the idle period
    clock.advance(299s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count_prefix(line), 2u);
    clock.advance(1s);
    EXPECT_EQ(wait_passes(3), 3u);
    task.request_stop();
    task.join();
    EXPECT_EQ(log.count_prefix(line), 3u);
}

}  // namespace
}  // namespace norvex::server
