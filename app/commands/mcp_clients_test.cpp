/*
 * Runs the MCP registration commands through the dispatcher against the fixture's fake home folder
 * and checks both the answers and the bytes left on disk. A typical test writes a client's
 * configuration file, calls install_mcp or uninstall_mcp, and then reads the file back, or asks
 * list_mcp_clients how it sees that client. Besides the plain round trip, the tests pin down what
 * must survive a rewrite: foreign members and their order, number spellings, file modes and
 * symbolic links. The later tests cover refusals and failed writes, where the target has to keep
 * its old content.
 */
#include "app/commands/mcp_clients.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/commands/integration_test_support.hpp"
#include "base/files.hpp"

namespace norvex::app {
namespace {

using base::Json;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// The server file has to exist before a test installs anything, because install_mcp checks the
// sidecar's location ahead of everything else, the client id included. Its content does not matter
// here; its path is what ends up as "command" in the written entry.
struct McpTest : testing::IntegrationTest {
    fs::path server() const { return app_dir() / "norvex-mcp"; }
    fs::path data_dir() const { return fake.home() / ".local/share/com.norvex.app"; }
    fs::path home() const { return fake.home(); }

    McpTest() {
        write_text(server(), "mcp");
        add_mcp_commands(d, sidecars());
    }
    testing::Answer run(const std::string& command, const std::string& id) {
        return testing::call(d, command, Json{{"clientId", id}});
    }
    // Uses EXPECT rather than ASSERT because gtest's fatal checks work only in functions returning
    // void. An id that is not in the listing gives a null value.
    Json row(const std::string& id) {
        auto a = testing::call(d, "list_mcp_clients");
        EXPECT_TRUE(a.ok);
        for (const auto& r : a.value)
            if (r["id"] == id) return r;
        return Json();
    }
    // Builds the three members in the same order as flags_of, so the two results can be compared
    // as whole objects.
    static Json flags(bool installed, bool stale, bool config_error) {
        return Json{{"installed", installed}, {"stale", stale}, {"config_error", config_error}};
    }
    static Json flags_of(const Json& r) {
        return Json{{"installed", r["installed"]}, {"stale", r["stale"]}, {"config_error", r["config_error"]}};
    }
};

// Only the two clients whose folders are created here have "available" checked; for the other four
// the flag is left unasserted.
TEST_F(McpTest, ListsTheSixClientsInOrderWithTheirMembers) {
    fs::create_directories(home() / ".config/Claude");
    fs::create_directories(home() / ".claude");
    auto a = testing::call(d, "list_mcp_clients");
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.value.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"claude", "Claude Desktop"}, {"claude-code", "Claude Code"}, {"cursor", "Cursor"},
        {"antigravity", "Antigravity"}, {"windsurf", "Windsurf"},     {"vscode", "VS Code"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const Json& r = a.value[i];
        std::vector<std::string> keys;
        // The listing's members are collected in stored order, so the comparison fails on a
        // reordered member as well as on a missing or extra one.
        for (const auto& [k, v] : r.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "installed", "available", "stale", "config_error"}));
        EXPECT_EQ(r["id"], expected[i].first);
        EXPECT_EQ(r["name"], expected[i].second);
        EXPECT_EQ(flags_of(r), flags(false, false, false));
    }
    EXPECT_EQ(a.value[0]["available"], true);  // ~/.config/Claude
    EXPECT_EQ(a.value[1]["available"], true);  // ~/.claude
}

// Takes every client through the same cycle: uninstall with no file, install into a new file, then
// uninstall again. The last step removes the entry but keeps the servers object, so the file ends
// as an empty object under the client's key and is not deleted.
TEST_F(McpTest, InstallCreatesTheFileAndUninstallLeavesTheServersObject) {
    struct Case {
        std::string id;
        fs::path file;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"claude", home() / ".config/Claude/claude_desktop_config.json", "mcpServers"},
        {"claude-code", home() / ".claude.json", "mcpServers"},
        {"cursor", home() / ".cursor/mcp.json", "mcpServers"},
        {"antigravity", home() / ".gemini/config/mcp_config.json", "mcpServers"},
        {"windsurf", home() / ".codeium/windsurf/mcp_config.json", "mcpServers"},
        {"vscode", home() / ".config/Code/User/mcp.json", "servers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // nothing there: uninstall succeeds and creates nothing
        ASSERT_TRUE(run("uninstall_mcp", c.id).ok);
        EXPECT_FALSE(fs::exists(c.file));

        ASSERT_TRUE(run("install_mcp", c.id).ok);
        // The whole file is compared as text below, so the order of command, args and env matters,
        // and so does "type" coming last for vscode.
        Json entry = {{"command", server().string()},
                      {"args", Json::array()},
                      {"env", {{"NORVEX_DATA_DIR", data_dir().string()}}}};
        if (c.id == "vscode") entry["type"] = "stdio";
        EXPECT_EQ(read_text(c.file), base::to_pretty(Json{{c.key, {{"norvex", entry}}}}));
        EXPECT_EQ(flags_of(row(c.id)), flags(true, false, false));
        EXPECT_EQ(run("is_mcp_installed", c.id).value, true);
        EXPECT_FALSE(fs::exists(c.file.string() + ".tmp"));

        ASSERT_TRUE(run("uninstall_mcp", c.id).ok);
        // Pins the exact layout: two spaces of indent, an empty object written as {} on one line,
        // and no newline at the end of the file.
        EXPECT_EQ(read_text(c.file), "{\n  \"" + c.key + "\": {}\n}");
        EXPECT_EQ(run("is_mcp_installed", c.id).value, false);
    }
}

// The entry starts in the middle of the servers object, between "a" and "b", so that an install
// which removed and re-added it would show up as a changed order.
TEST_F(McpTest, ForeignContentIsKeptInPlace) {
    const fs::path file = home() / ".cursor/mcp.json";
    write_text(file, R"({"z": 1, "mcpServers": {"a": {"command": "a"}, "norvex": {"command": "old", "extra": [1]},
                      "b": {"command": "b", "args": ["x"]}}, "after": {"deep": [true, null, 1.5]}})");
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(run("install_mcp", "cursor").ok);
    Json doc = base::parse_json(read_text(file));
    std::vector<std::string> top, servers;
    for (const auto& [k, v] : doc.items()) top.push_back(k);
    for (const auto& [k, v] : doc["mcpServers"].items()) servers.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"z", "mcpServers", "after"}));
    EXPECT_EQ(servers, (std::vector<std::string>{"a", "norvex", "b"}));
    EXPECT_EQ(doc["mcpServers"]["norvex"]["command"], server().string());
    // An install replaces the entry as a whole; members of the old one, such as "extra", are not
    // merged into the new one.
    EXPECT_FALSE(doc["mcpServers"]["norvex"].contains("extra"));
    EXPECT_EQ(doc["mcpServers"]["b"], Json::parse(R"({"command": "b", "args": ["x"]})"));
    EXPECT_EQ(doc["after"], Json::parse(R"({"deep": [true, null, 1.5]})"));
    // Replacing a file by rename puts a new inode in its place, so the old mode survives only if
    // it is carried over explicitly.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // a private file stays private

    ASSERT_TRUE(run("uninstall_mcp", "cursor").ok);
    doc = base::parse_json(read_text(file));
    servers.clear();
    for (const auto& [k, v] : doc["mcpServers"].items()) servers.push_back(k);
    EXPECT_EQ(servers, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(doc["z"], 1);
}

// Follows symbolic links, since it uses stat and not lstat. If stat fails, the check is recorded
// and the zeroed struct makes the answer 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(McpTest, ANewFileIsTheUsersAloneAnExistingOneKeepsItsMode) {
    const fs::path file = home() / ".cursor/mcp.json";
    ASSERT_TRUE(run("install_mcp", "cursor").ok);
    EXPECT_EQ(mode_of(file), 0600u);
    ::chmod(file.c_str(), 0640);
    // Both commands rewrite the file, so the mode has to come through two replacements in a row.
    ASSERT_TRUE(run("uninstall_mcp", "cursor").ok);
    ASSERT_TRUE(run("install_mcp", "cursor").ok);
    EXPECT_EQ(mode_of(file), 0640u);
}

// Renaming onto the link's own path would replace the link with a regular file and leave the
// linked one outdated. Both link forms are tried because a relative target is resolved against the
// folder of the link, not the working folder of the process.
TEST_F(McpTest, ALinkedConfigIsWrittenWhereItLives) {
    const fs::path file = home() / ".claude.json";
    const fs::path kept = home() / "dotfiles/claude.json";
    const std::vector<std::pair<const char*, fs::path>> links = {
        {"absolute link", kept},
        {"relative link", "dotfiles/claude.json"},
    };
    for (const auto& [what, target] : links) {
        SCOPED_TRACE(what);
        // Removes the link from the previous round, not the file it points to; create_symlink
        // fails if the name is still taken.
        fs::remove(file);
        write_text(kept, R"({"theme": "dark"})");
        ::chmod(kept.c_str(), 0640);
        fs::create_symlink(target, file);
        ASSERT_TRUE(run("install_mcp", "claude-code").ok);
        ASSERT_TRUE(fs::is_symlink(file)) << "the link stays a link";
        // Compares the text stored in the link, so a relative link must not come back as an
        // absolute one.
        EXPECT_EQ(fs::read_symlink(file), target);
        const Json doc = base::parse_json(read_text(kept));
        EXPECT_EQ(doc["theme"], "dark");
        EXPECT_EQ(doc["mcpServers"]["norvex"]["command"], server().string());
        EXPECT_EQ(mode_of(kept), 0640u);
        EXPECT_FALSE(fs::exists(kept.string() + ".tmp"));
        EXPECT_EQ(flags_of(row("claude-code")), flags(true, false, false));

        ASSERT_TRUE(run("uninstall_mcp", "claude-code").ok);
        ASSERT_TRUE(fs::is_symlink(file));
        EXPECT_FALSE(base::parse_json(read_text(kept))["mcpServers"].contains("norvex"));
    }
}

TEST_F(McpTest, NumbersAndEscapesComeBackAsWritten) {
    const fs::path file = home() / ".codeium/windsurf/mcp_config.json";
    // Numbers as other programs write them: past 64 bits, at the edges of 64 bits, and floats in
    // forms a double would print differently.
    const std::vector<std::string> numbers = {
        "123456789012345678901234567890", "-98765432109876543210987654321", "18446744073709551615",
        "-9223372036854775808", "0.1", "0.10", "1e5", "2.5E+300", "-0.0", "1.7976931348623157e308", "5e-324"};
    std::string text = "{\"numbers\": [";
    for (std::size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + numbers[i];
    const std::string escaped =
        R"("tab\t nl\n quote\" back\\ slash\/ e\u00e9 pair\ud83d\ude00 sep\u2028 ctrl\u0001\u001f del\u007f")";
    text += "], \"text\": " + escaped + ", \"mcpServers\": {\"other\": {\"port\": 12345678901234567890123}}}";
    // Each command starts from the same fresh text. It holds no "norvex" entry, so uninstall has
    // nothing to remove, yet the file is still rewritten in the pretty form the searches below
    // expect.
    for (const char* command : {"install_mcp", "uninstall_mcp"}) {
        SCOPED_TRACE(command);
        write_text(file, text);
        ASSERT_TRUE(run(command, "windsurf").ok);
        const std::string written = read_text(file);
        for (const auto& n : numbers) {
            // The line break, indent and trailing comma or line break are part of the search so
            // that a whole token is matched: without them "0.1" would also be found inside "0.10".
            EXPECT_NE(written.find("\n    " + n + (n == numbers.back() ? "\n" : ",\n")), std::string::npos) << n;
        }
        EXPECT_NE(written.find("\"port\": 12345678901234567890123\n"), std::string::npos) << written;
        const Json before = base::parse_json(text);
        const Json after = base::parse_json(written);
        // Strings are compared after decoding, so an escape may be spelled differently as long as
        // it stands for the same text. Numbers were checked by their spelling above, because
        // parsing could round two different forms to one value.
        EXPECT_EQ(after["text"], before["text"]);
        EXPECT_EQ(after["numbers"], before["numbers"]);
        EXPECT_EQ(after["mcpServers"]["other"], before["mcpServers"]["other"]);
    }
}

TEST_F(McpTest, UnreadableOrMisshapenFilesAreReportedNotRepaired) {
    const fs::path file = home() / ".claude.json";
    struct Case {
        std::string text;
        Json row_flags;
        std::string install_error;  // empty: the JSON reader's text
        std::optional<std::string> after_uninstall;  // none: uninstall fails and keeps the file
    };
    // The first three texts cannot be parsed: one is empty, one is cut off and one holds a byte
    // that is not valid UTF-8. They set config_error, and both commands fail. The last two are
    // valid JSON of the wrong shape: they raise no flag and install refuses them, but uninstall
    // succeeds and only reformats the file, since there is no entry to remove.
    const std::vector<Case> cases = {
        {"", flags(false, false, true), "", std::nullopt},
        {"{\"mcpServers\": {", flags(false, false, true), "", std::nullopt},
        {"{\"a\": \"\xff\"}", flags(false, false, true), "", std::nullopt},
        {"[1, {}]", flags(false, false, false), "Config root is not a JSON object", "[\n  1,\n  {}\n]"},
        {R"({"mcpServers": "x"})", flags(false, false, false), "mcpServers is not a JSON object",
         "{\n  \"mcpServers\": \"x\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(file, c.text);
        // Drops whatever was logged before, so that the count below covers just this one listing.
        logs.take();
        EXPECT_EQ(flags_of(row("claude-code")), c.row_flags);
        const auto lines = logs.take();
        if (c.row_flags["config_error"] == true) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("[norvex] registration_state: failed to read config at " + file.string() + ": ", 0),
                      0u);
        }
        auto a = run("install_mcp", "claude-code");
        EXPECT_FALSE(a.ok);
        if (!c.install_error.empty()) {
            EXPECT_EQ(a.value, c.install_error);
        } else {
            EXPECT_NE(a.value.get<std::string>().find("line 1"), std::string::npos) << a.value.dump();
        }
        EXPECT_EQ(read_text(file), c.text);

        a = run("uninstall_mcp", "claude-code");
        EXPECT_EQ(a.ok, c.after_uninstall.has_value()) << a.value.dump();
        EXPECT_EQ(read_text(file), c.after_uninstall.value_or(c.text));
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    }
}

TEST_F(McpTest, StaleEntries) {
    const fs::path file = home() / ".codeium/windsurf/mcp_config.json";
    // Every entry counts as installed, whatever its value; only the stale flag varies. A missing,
    // non-string or blank command is stale, and so is an absolute path with no file behind it,
    // while the bare name "norvex-mcp" is accepted.
    const std::vector<std::pair<Json, bool>> cases = {
        {Json::object(), true},
        {{{"command", 5}}, true},
        {{{"command", " \t "}}, true},
        {"norvex-mcp", true},
        {{{"command", "/nonexistent/norvex-mcp"}}, true},
        {{{"command", "norvex-mcp"}}, false},
        {{{"command", server().string()}}, false},
    };
    for (const auto& [entry, stale] : cases) {
        SCOPED_TRACE(entry.dump());
        write_text(file, Json{{"mcpServers", {{"norvex", entry}}}}.dump());
        EXPECT_EQ(flags_of(row("windsurf")), flags(true, stale, false));
    }
}

TEST_F(McpTest, AntigravityChoosesAmongItsTwoFiles) {
    const fs::path first = home() / ".gemini/config/mcp_config.json";
    const fs::path second = home() / ".codeium/antigravity/mcp_config.json";
    const std::string registered = R"({"mcpServers": {"norvex": {"command": "norvex-mcp"}}})";

    // only the folder of the second exists: install writes there
    fs::create_directories(second.parent_path());
    ASSERT_TRUE(run("install_mcp", "antigravity").ok);
    // Both candidates are absent at this point, so the choice came from the existing folder and
    // not from an earlier registration.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(registration_state(second, "mcpServers").installed);
    fs::remove(second);

    // registered in the second only: reported, and uninstall removes it there
    write_text(second, registered);
    EXPECT_EQ(run("is_mcp_installed", "antigravity").value, true);
    EXPECT_EQ(flags_of(row("antigravity")), flags(true, false, false));
    ASSERT_TRUE(run("uninstall_mcp", "antigravity").ok);
    EXPECT_FALSE(registration_state(second, "mcpServers").installed);

    // registered in both: uninstall takes the first, the second still counts
    write_text(first, registered);
    write_text(second, registered);
    ASSERT_TRUE(run("uninstall_mcp", "antigravity").ok);
    EXPECT_FALSE(registration_state(first, "mcpServers").installed);
    EXPECT_TRUE(registration_state(second, "mcpServers").installed);
    // The row combines both candidates: one remaining registration is enough for "installed", even
    // though the first file no longer has the entry.
    EXPECT_EQ(flags_of(row("antigravity")), flags(true, false, false));

    // an unreadable candidate is reported only while nothing is registered
    write_text(first, "{");
    // The first file is broken but the second still registers the server, so config_error stays
    // false. Once the second is removed below, the same broken file is reported.
    EXPECT_EQ(flags_of(row("antigravity")), flags(true, false, false));
    fs::remove(second);
    EXPECT_EQ(flags_of(row("antigravity")), flags(false, false, true));
}

TEST_F(McpTest, FailuresInTheirOrder) {
    EXPECT_EQ(run("install_mcp", "nope").value, "Unknown MCP client: nope");
    EXPECT_EQ(run("uninstall_mcp", "nope").value, "Unknown MCP client: nope");
    // The same unknown id that makes the other two commands fail is answered here with a plain
    // false.
    auto a = run("is_mcp_installed", "nope");
    EXPECT_TRUE(a.ok && a.value == false);

    // the server's location is checked first
    fs::remove(server());
    // The id is unknown as well, so the message shows which of the two checks comes first.
    a = run("install_mcp", "nope");
    EXPECT_EQ(a.value.get<std::string>().rfind("Sidecar binary 'norvex-mcp' was not found at " + server().string(), 0),
              0u);

    a = testing::call(d, "install_mcp", Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("clientId"), std::string::npos);
}

TEST_F(McpTest, AFailedWriteLeavesTheTargetAsItWas) {
    const fs::path file = home() / ".cursor/mcp.json";
    const std::string before = R"({"mcpServers": {"a": {}}})";
    write_text(file, before);
    // The write fails once the new text is in its temporary file, before that replaces the file.
    base::set_fsync_observer([](int, void*) { throw std::system_error(EIO, std::generic_category(), "injected"); },
                             nullptr);
    auto a = run("install_mcp", "cursor");
    // Cleared before the checks, so that the throwing observer cannot reach the writes of a later
    // test.
    base::set_fsync_observer(nullptr, nullptr);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("injected"), std::string::npos) << a.value.dump();
    EXPECT_EQ(read_text(file), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    // The exact list of names proves that the temporary file is gone whatever it was called, which
    // a check for one fixed name could not.
    EXPECT_EQ(names, std::vector<std::string>{"mcp.json"});
}

// Links planted where a fixed temporary name once was are never written through.
TEST_F(McpTest, ALinkPlantedBesideTheConfigurationIsNotWrittenThrough) {
    const fs::path file = home() / ".cursor/mcp.json";
    write_text(file, R"({"mcpServers": {}})");
    const fs::path victim = home() / "victim";
    write_text(victim, "precious");
    fs::create_symlink(victim, file.string() + ".tmp");
    auto a = run("install_mcp", "cursor");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_NE(read_text(file).find("mcpServers"), std::string::npos);
    // The planted link is neither followed nor replaced nor cleaned up, so the write must have
    // used another temporary name.
    EXPECT_TRUE(fs::is_symlink(file.string() + ".tmp"));
}

}  // namespace
}  // namespace norvex::app
