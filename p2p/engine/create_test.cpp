/*
 * Runs project creation against a device with real files and checks that the places a project
 * lives in agree: the document file, the membership entries, the engine registry in memory and
 * registry.bin. The fixture loads a node for each test, and its helpers run a coroutine to its end
 * on the shared io_context, so the test bodies read as plain sequential code. The cases cover
 * repeating, resuming, refusing and racing a creation. The last test drives the membership alone,
 * with a state write that can be made to fail.
 */
#include "p2p/engine/create.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "mintrel/engine.hpp"
#include "p2p/auth/create_project.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/test_support.hpp"
#include "p2p/node/error.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p {
namespace {

namespace fs = std::filesystem;
namespace model = share::model;
using testing::Device;

model::SharedProject project(const std::string& id, const std::string& name) {
    model::SharedProject p;
    p.share_id = id;
    p.name = name;
    p.tags = {"t"};
    return p;
}

// The io_context is declared before the device built on it, so it is also destroyed after it. The
// node is closed in TearDown, while both still exist.
struct CreateTest : ::testing::Test {
    asio::io_context io;
    Device dev{io};
    std::shared_ptr<EngineNode> node;
    fs::path share_dir() const { return dev.tmp / "share"; }

    void SetUp() override { node = testing::run(io, dev.load()); }
    void TearDown() override {
        if (node) testing::run(io, testing::close_node(*node));
    }

    // Turns the thrown ShareError into a value: nullopt means success, which is why the tests
    // assert false on the result. Another kind of exception passes through.
    std::optional<model::ShareError> create(const model::SharedProject& p) {
        return testing::run(io, [&]() -> asio::awaitable<std::optional<model::ShareError>> {
            try {
                co_await create_e2ee_doc(*node, share_dir(), p);
            } catch (const model::ShareError& e) {
                co_return e;
            }
            co_return std::nullopt;
        }());
    }
    // Copies the id out while the engine lock is held, so the result does not point into the
    // registry once the lock is gone. An unregistered project gives nullopt.
    std::optional<sorvane::DocumentId> engine_doc(const std::string& id) {
        return testing::run(io, [&]() -> asio::awaitable<std::optional<sorvane::DocumentId>> {
            auto held = co_await lock_engine(*node);
            auto& reg = node->core(*held).registry;
            auto it = reg.find(id);
            if (it == reg.end()) co_return std::nullopt;
            co_return it->second.engine_doc;
        }());
    }
    std::size_t groups() {
        return testing::run(io,
                            dev.auth->with_engine([](mintrel::Mintrel& m) { return m.principals().groups.size(); }));
    }
    RegistryFile registry_on_disk() {
        return decode_registry_file(testing::read_bytes(dev.engine_dir() / kRegistryFileName));
    }
};

TEST_F(CreateTest, ASecondCallCreatesNothingAndMergesTheProject) {
    ASSERT_FALSE(create(project("p1", "first")));
    const auto entry = dev.auth->find_project("p1");
    ASSERT_TRUE(entry);
    const auto doc_id = engine_doc("p1");
    ASSERT_TRUE(doc_id);
    // Counted after the first creation: a second call that made another group would raise the
    // number even if the entry stayed the same.
    const auto made = groups();
    EXPECT_EQ(registry_on_disk().projects.size(), 1u);

    ASSERT_FALSE(create(project("p1", "renamed")));
    EXPECT_EQ(dev.auth->find_project("p1"), entry);
    EXPECT_EQ(engine_doc("p1"), doc_id);
    EXPECT_EQ(groups(), made);
    auto got = testing::run(io, registered_project_doc(*node, "p1"));
    ASSERT_TRUE(got);
    const auto on_disk = model::read_project_doc(share_dir() / model::kE2eeDirName, model::ShareId::require("p1"));
    // Equal heads mean both documents hold the same changes, which a comparison of the name alone
    // would not show.
    EXPECT_EQ(got->heads(), on_disk.heads());
    EXPECT_EQ(model::load_project_doc(share_dir() / model::kE2eeDirName, model::ShareId::require("p1")).name,
              "renamed");
}

TEST_F(CreateTest, AMembershipEntryWithoutARegistryEntryIsCompleted) {
    // An earlier creation got as far as the membership entry.
    const auto entry = testing::run(io, create_project(dev.auth, "p2"));
    // Confirms the half-finished state first; otherwise the test could pass without going through
    // the completion path.
    ASSERT_FALSE(engine_doc("p2"));
    ASSERT_FALSE(create(project("p2", "again")));
    EXPECT_TRUE(engine_doc("p2"));
    // The entry must be the one made above: completing the project may not replace its group or
    // membership document.
    EXPECT_EQ(dev.auth->find_project("p2"), entry);
    ASSERT_EQ(registry_on_disk().projects.size(), 1u);
    EXPECT_EQ(registry_on_disk().projects[0].project_id, "p2");
}

// The three ids are a nested path, a climb out of the folder and an empty name. None may leave a
// trace on disk or in the membership.
TEST_F(CreateTest, AShareIdThatCannotNameAFileWritesNothing) {
    for (const std::string id : {"a/b", "../x", ""}) {
        SCOPED_TRACE(id);
        auto error = create(project(id, "x"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), model::ShareError::NotFound);
    }
    EXPECT_FALSE(fs::exists(share_dir() / model::kE2eeDirName / "a"));
    // Where "../x" would land if it were joined to the "e2ee" folder: one level up, in the share
    // folder itself.
    EXPECT_FALSE(fs::exists(share_dir() / "x.automerge"));
    EXPECT_TRUE(dev.auth->project_entries().empty());
    EXPECT_FALSE(fs::exists(dev.engine_dir() / kRegistryFileName));
}

TEST_F(CreateTest, TwoFirstCreationsAtOnceMakeOneProject) {
    // Both find no membership entry and generate one; the second to record it is refused, and
    // both documents end up in the one registry entry.
    std::vector<std::string> refused;
    // The two documents edit different keys, so the merged result has to contain both changes and
    // neither can stand in for the other.
    automerge::Document one, two;
    testing::edit(one, "name", "one");
    testing::edit(two, "tag", "two");
    testing::run(io, [&]() -> asio::awaitable<void> {
        int done = 0;
        for (automerge::Document* doc : {&one, &two}) {
            // The document pointer is captured by value because the loop variable moves on before
            // the coroutine is done. The counters are captured by reference, which holds because
            // the outer coroutine waits below until both have finished.
            asio::co_spawn(
                io,
                [&, doc]() -> asio::awaitable<void> {
                    try {
                        co_await create_project(dev.auth, "p4");
                    } catch (const P2pError& e) {
                        if (e.find<ProjectExists>()) refused.push_back(e.what());
                    }
                    // Runs for the refused creation too, so that its document reaches the registry
                    // through the merge branch.
                    co_await create_engine_doc(*node, "p4", *doc);
                    ++done;
                },
                asio::detached);
        }
        co_await testing::until([&] { return done == 2; });
    }());
    EXPECT_EQ(refused, std::vector<std::string>{"project p4 already exists"});
    EXPECT_EQ(dev.auth->project_entries().size(), 1u);
    ASSERT_TRUE(engine_doc("p4"));
    const auto on_disk = registry_on_disk();
    ASSERT_EQ(on_disk.projects.size(), 1u);
    EXPECT_EQ(on_disk.projects[0].project_id, "p4");
    EXPECT_EQ(on_disk.projects[0].doc, *engine_doc("p4"));
    auto got = testing::run(io, registered_project_doc(*node, "p4"));
    ASSERT_TRUE(got);
    // Merging here gives the expected heads whichever creation came first, since the heads depend
    // on the changes held and not on the merge order.
    one.merge(two);
    EXPECT_EQ(got->heads(), one.heads());
}

TEST(CreateProject, AFailedSaveRemovesTheEntrySoARetryStartsOver) {
    asio::io_context io;
    Device dev{io};
    bool fail = true;
    MembershipOptions o;
    // Reads the flag by reference at each write, so the same open membership fails at first and
    // succeeds after the flag is cleared.
    o.write_state = [&](const fs::path& dir, std::span<const std::uint8_t> content) {
        if (fail) throw P2pError("no space left on device");
        write_state_file(dir, content);
    };
    testing::run(io, dev.open_membership(std::move(o)));
    testing::LogCapture log;
    const auto error = testing::run(io, [&]() -> asio::awaitable<std::string> {
        try {
            co_await create_project(dev.auth, "p3");
        } catch (const P2pError& e) {
            co_return e.what();
        }
        co_return "";
    }());
    EXPECT_EQ(error, "writing state.bin: no space left on device");
    EXPECT_FALSE(dev.auth->find_project("p3"));
    // The group and document generated before the failed save are not taken back, and exactly one
    // log line has to say so.
    EXPECT_EQ(log.matching("create_project: p3 group/doc now orphaned").size(), 1u);

    fail = false;
    // A leftover entry would make this call throw that the project already exists.
    const auto entry = testing::run(io, create_project(dev.auth, "p3"));
    EXPECT_EQ(dev.auth->find_project("p3"), entry);
}

}  // namespace
}  // namespace norvex::p2p
