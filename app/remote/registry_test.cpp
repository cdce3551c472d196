/*
 * Exercises the backend list in the user settings file and the per-backend PDF cache folders
 * beside it. The fixture points the data directory at a temporary folder, so `load_backends`,
 * `add_backend` and `remove_backend` work on a settings file the test writes itself. Tests seed
 * that file with `stored` or literal JSON, run one operation, then compare the reloaded list, the
 * raw text or the folders on disk. Much of the checking concerns refusals: the settings text or
 * the files must be the same afterwards.
 */
#include "app/remote/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/integration_test_support.hpp"
#include "app/remote/remote_test_support.hpp"
#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "net/core/endpoint.hpp"
#include "p2p/node/tickets.hpp"

namespace norvex::app::remote {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;

// The argument is ignored: each call makes a new key, so two calls with the same number give
// different tickets. Tests that compare addresses therefore keep one result in a variable.
std::string ticket_of(int) { return p2p::NodeTicket{net::NodeAddr(net::SecretKey::generate().public_key())}.encode(); }

// Gives each test its own data directory. `dir_` is declared before `env_`, so it is destroyed
// after it and the folder outlives the environment setting that names it.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { env_.set("NORVEX_DATA_DIR", dir_.path().string()); }
    fs::path settings_file() const { return dir_.path() / "user_settings.json"; }
    void write_settings(const std::string& text) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the test reads it. Opening it also truncates whatever an earlier round
        // wrote.
        std::ofstream(settings_file()) << text;
    }
    std::string settings_text() const { return base::read_file(settings_file()); }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& b : load_backends()) out.push_back(b.id);
        return out;
    }
    norvex::testing::TempDir dir_;
    app::testing::ScopedEnv env_;
};

// Pastes ids and ticket into the JSON unescaped, so neither may contain a quote or a backslash.
// The `theme` key comes first so that a test can see whether a rewrite keeps unrelated settings
// and their order.
std::string stored(const std::vector<std::string>& ids, const std::string& ticket) {
    std::string out = R"({"theme":"dark","remote_backends":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ",";
        out += R"({"id":")" + ids[i] + R"(","label":"L","node_address":")" + ticket + "\"}";
    }
    return out + "]}";
}

TEST(RemoteRegistryErrors, RecordsHaveTheirFixedShape) {
    EXPECT_EQ(base::to_compact(node_unreachable_message().to_json()),
              "{\"kind\":\"unreachable\",\"detail\":\"can't reach this node \u2014 it may be offline, or this device "
              "isn't admitted yet\"}");
    EXPECT_EQ(base::to_compact(RemoteBackendError::remote(404, "gone").to_json()),
              R"({"kind":"remote","status":404,"detail":"gone"})");
    EXPECT_EQ(base::to_compact(RemoteBackendError::invalid("x").to_json()), R"({"kind":"invalid","detail":"x"})");
}

TEST(RemoteRegistryErrors, SlugsAreLettersDigitsDashAndUnderscore) {
    struct Case {
        const char* id;
        bool slug;
    };
    // Letters means ASCII letters: the two bytes `\xc3\xa9` are one accented letter in UTF-8 and
    // are refused. Dots and slashes are refused as well, because an id doubles as a folder name.
    const Case cases[] = {{"b1", true},   {"A-z_09", true}, {"", false},        {"b1/../x", false},
                          {"..", false},  {"b 1", false},   {"b\xc3\xa9", false}, {"b.1", false}};
    for (const auto& c : cases) EXPECT_EQ(backend_id_is_slug(c.id), c.slug) << c.id;
}

TEST_F(Registry, IdsTakeTheFirstFreeNumber) {
    const auto t = ticket_of(7);
    struct Case {
        std::vector<std::string> before;
        std::string next;
    };
    // Ids are compared as exact text, so `b01` and `B1` do not occupy `b1`. With `b1` and `b3`
    // taken the gap `b2` is filled, not `b4`.
    const std::vector<Case> cases = {
        {{}, "b1"}, {{"b1", "b3"}, "b2"}, {{"b2"}, "b1"}, {{"b1", "b2"}, "b3"}, {{"b01", "B1"}, "b1"}};
    for (const auto& c : cases) {
        write_settings(stored(c.before, t));
        EXPECT_EQ(add_backend("x", t).id, c.next);
        auto after = ids();
        ASSERT_EQ(after.size(), c.before.size() + 1);
        // A reused number does not restore an old position: for `b1`, `b3` the new `b2` still goes
        // last.
        EXPECT_EQ(after.back(), c.next);
        // The neighbouring keys stay where they were.
        EXPECT_EQ(settings_text().find("\"theme\""), settings_text().find('"'));
    }
}

TEST_F(Registry, NoSettingsFileReadsEmptyAndTheFirstAddIsB1) {
    EXPECT_TRUE(load_backends().empty());
    const auto t = ticket_of(1);
    // The two arguments are treated differently: the label keeps its padding, while spaces, tab
    // and newline around the address are stripped before it is stored.
    auto b = add_backend("  padded  ", " \t" + t + "\n ");
    EXPECT_EQ(b, (Backend{"b1", "  padded  ", t}));
    EXPECT_EQ(load_backends(), std::vector<Backend>{b});
    // The empty label is kept as given too.
    EXPECT_EQ(add_backend("", t).label, "");
}

TEST_F(Registry, ABadAddressChangesNothing) {
    write_settings(stored({"b1"}, ticket_of(1)));
    const auto before = settings_text();
    // `norvexnode` is ten characters, so `substr(10)` swaps the ticket's prefix and leaves its
    // payload intact. That covers a wrong kind and a wrong case, while the last entry has the
    // right prefix and a bad payload.
    const std::string bad[] = {"", "   ", "norvexshare" + ticket_of(1).substr(10), "NORVEXNODE" + ticket_of(1).substr(10),
                               "norvexnode!!!"};
    for (const auto& address : bad) {
        SCOPED_TRACE(address);
        const auto e = error_of([&] { add_backend("x", address); });
        EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Invalid);
        // `rfind` with position 0 can match only at the start, so this is a prefix test that
        // leaves the parser's own wording free.
        EXPECT_EQ(e.detail().rfind("not a node address: ", 0), 0u) << e.detail();
    }
    EXPECT_EQ(settings_text(), before);
}

TEST_F(Registry, ADamagedListIsReportedAndNeverOverwritten) {
    const auto t = ticket_of(2);
    // The second text holds one good entry and one without a label. It must fail as a whole, since
    // loading only the good entry would let the next save drop the other.
    const std::string damaged[] = {
        R"({"remote_backends":{"id":"b1"}})",
        R"({"remote_backends":[{"id":"b1","label":"A","node_address":")" + t + R"("},{"id":"b2","node_address":"x"}]})",
        R"({"remote_backends":[["b1","A"]]})",
        R"({"remote_backends":[{"id":"b1","label":7,"node_address":"x"}]})",
        R"({"remote_backends":"b1"})",
        R"({"remote_backends":[)",  // the settings file itself unreadable
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        write_settings(text);
        auto expect_transport = [](const std::function<void()>& op) {
            const auto e = error_of(op);
            EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Transport) << e.detail();
        };
        expect_transport([&] { load_backends(); });
        expect_transport([&] { add_backend("new", t); });
        expect_transport([&] { remove_backend("b1"); });
        EXPECT_EQ(settings_text(), text);
    }
}

TEST_F(Registry, ElementsReadInBothFormsAndIgnoreFurtherMembers) {
    const auto t = ticket_of(3);
    // The array form is positional: id, label, address. The object form is read by key, so its
    // order and the additional member do not matter.
    write_settings(R"({"remote_backends":[["b1","Array",")" + t + R"("],{"extra":1,"id":"b2","label":"Obj","node_address":")" +
                   t + R"("}]})");
    EXPECT_EQ(load_backends(), (std::vector<Backend>{{"b1", "Array", t}, {"b2", "Obj", t}}));
    // The next change writes every element back in the object form.
    add_backend("third", t);
    const auto j = base::parse_json(settings_text());
    EXPECT_EQ(j["remote_backends"][0], backend_json({"b1", "Array", t}));
    EXPECT_EQ(j["remote_backends"][1], backend_json({"b2", "Obj", t}));
}

TEST_F(Registry, RemoveDropsEveryEntryOfTheIdAndItsCacheOnly) {
    const auto t = ticket_of(4);
    // `b1` is listed twice, so a removal that stopped at the first match would leave one behind.
    write_settings(stored({"b1", "b2", "b1"}, t));
    const fs::path cache = dir_.path() / "remote_pdf_cache";
    fs::create_directories(cache / "b1" / "sub");
    std::ofstream(cache / "b1" / "sub" / "a.pdf") << "x";
    fs::create_directories(cache / "b2");
    std::ofstream(cache / "b2" / "keep.pdf") << "x";
    remove_backend("b1");
    EXPECT_EQ(ids(), std::vector<std::string>{"b2"});
    EXPECT_FALSE(fs::exists(cache / "b1"));
    EXPECT_TRUE(fs::exists(cache / "b2" / "keep.pdf"));

    // Never fetched anything: no folder, still fine.
    remove_backend("b2");
    EXPECT_TRUE(ids().empty());

    // Removing an unknown id is an error, not a silent success.
    const auto e = error_of([] { remove_backend("b9"); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Invalid);
    EXPECT_EQ(e.detail(), "unknown backend b9");
}

TEST_F(Registry, RemoveSparesWhatAPlantedLinkPointsAt) {
    const auto t = ticket_of(5);
    const fs::path cache = dir_.path() / "remote_pdf_cache";
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "precious.pdf") << "keep me";
    fs::create_directories(cache);
    fs::create_directory_symlink(elsewhere, cache / "b1");
    // A hand-edited id that walks out of the cache names no folder at all.
    fs::create_directories(dir_.path() / "x");
    std::ofstream(dir_.path() / "x" / "other.pdf") << "keep me too";
    write_settings(stored({"b1", "b1/../../x"}, t));

    remove_backend("b1");
    // `symlink_status` looks at the link itself. Plain `exists` would follow it and could not tell
    // a removed link from one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "b1")));
    EXPECT_TRUE(fs::exists(elsewhere / "precious.pdf"));
    remove_backend("b1/../../x");
    EXPECT_TRUE(fs::exists(dir_.path() / "x" / "other.pdf"));
    EXPECT_TRUE(ids().empty());

    // The cache root itself replaced by a link: nothing is deleted through it.
    write_settings(stored({"b1"}, t));
    fs::remove_all(cache);
    fs::create_directories(elsewhere / "b1");
    std::ofstream(elsewhere / "b1" / "precious.pdf") << "keep";
    fs::create_directory_symlink(elsewhere, cache);
    // When the cache cannot be cleared, the call throws and the entry stays on the list, as the
    // last check confirms.
    EXPECT_THROW(remove_backend("b1"), RemoteBackendError);
    EXPECT_TRUE(fs::exists(elsewhere / "b1" / "precious.pdf"));
    EXPECT_EQ(ids(), std::vector<std::string>{"b1"});
}

// A stored id that names a folder other than its own (a hand-edited or copied settings file)
// takes the backend off the list and deletes nothing: not the data folder, not the cache of
// another backend, not a folder the id walks to.
TEST_F(Registry, RemovingAnIdThatIsNoFolderNameDeletesNothing) {
    const auto t = ticket_of(6);
    const fs::path cache = dir_.path() / "remote_pdf_cache";
    struct Case {
        const char* id;
        std::vector<fs::path> kept;
    };
    // Joined to the cache root, `..` means the data directory, while `.`, the empty id and `b2/..`
    // mean the root itself. Deleting any of these would take `b2` along.
    const std::vector<Case> cases = {
        {"..", {dir_.path() / "marker", cache / "b2" / "keep.pdf"}},
        {".", {cache / "b2" / "keep.pdf"}},
        {"", {cache / "b2" / "keep.pdf"}},
        {"b2/..", {cache / "b2" / "keep.pdf"}},
        {"b2/../../x", {dir_.path() / "x" / "other.pdf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        fs::create_directories(cache / "b2");
        std::ofstream(cache / "b2" / "keep.pdf") << "x";
        std::ofstream(dir_.path() / "marker") << "beside the cache";
        fs::create_directories(dir_.path() / "x");
        std::ofstream(dir_.path() / "x" / "other.pdf") << "x";
        write_settings(stored({c.id, "b2"}, t));
        remove_backend(c.id);
        EXPECT_EQ(ids(), std::vector<std::string>{"b2"});
        for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(p)) << p;
    }
}

}  // namespace
}  // namespace norvex::app::remote
