/*
 * Checks the file commands against a real temporary tree that holds a picked folder, a folder
 * outside it and a link from the first to the second. The helper folds answers and exceptions into
 * one string, so that successes and refusals can be compared alike. The steps build on each other:
 * nothing is readable before the grant, and the link is removed last because earlier steps need
 * it.
 */
#include "app/commands/fs_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;

// "ok <answer>" or the refusal text.
std::string run(const FsScope& s, const std::string& cmd, Json args) {
    try {
        return "ok " + s.run("plugin:fs|" + cmd, args).dump();
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(FsScope, OnlyPickedFoldersWithoutLinksOut) {
    norvex::testing::TempDir tmp;
    const fs::path picked = tmp.path() / "thesis";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(picked / "sub");
    fs::create_directories(outside);
    std::ofstream(outside / "canary.tex") << "canary";
    std::ofstream(picked / "main.tex") << "main";
    fs::create_directory_symlink(outside, picked / "out");
    FsScope scope;
    const std::string p = picked.string();
    // The file exists at this point, so the refusal comes from the missing grant alone.
    EXPECT_EQ(run(scope, "read_file", {{"path", p + "/main.tex"}}), "forbidden path: " + p + "/main.tex");
    scope.grant(picked);

    struct Case {
        const char* cmd;
        std::string path;
        std::string want;
    };
    // The link can be examined by lstat, but reading through it fails as "Not a directory". The
    // "x/main.tex" case shares the folder's text prefix but not its last path part, which a plain
    // string comparison would let through.
    const Case cases[] = {
        {"read_file", p + "/main.tex", "ok \"bWFpbg==\""},
        {"lstat", p + "/out", R"(ok {"isFile":false,"isDirectory":false,"isSymlink":true})"},
        {"lstat", p + "/nothing", "No such file or directory (os error 2)"},
        {"read_file", p + "/out/canary.tex", "Not a directory (os error 20)"},
        {"read_file", p + "/../outside/canary.tex", "forbidden path: " + p + "/../outside/canary.tex"},
        {"read_file", p + "/./main.tex", "forbidden path: " + p + "/./main.tex"},
        {"read_file", outside.string() + "/canary.tex", "forbidden path: " + outside.string() + "/canary.tex"},
        {"read_file", p + "x/main.tex", "forbidden path: " + p + "x/main.tex"},
        {"remove", p, "forbidden path: " + p},
    };
    for (const auto& c : cases) EXPECT_EQ(run(scope, c.cmd, {{"path", c.path}}), c.want) << c.cmd << " " << c.path;

    EXPECT_EQ(run(scope, "write_text_file", {{"path", p + "/out/canary.tex"}, {"data", "x"}}), "Not a directory (os error 20)");
    // "AAE=" decodes to the two bytes 0 and 1. The expected string is built with an explicit
    // length, as it would otherwise end at the leading NUL.
    EXPECT_EQ(run(scope, "write_file", {{"path", p + "/sub/b.bin"}, {"data", "AAE="}}), "ok null");
    EXPECT_EQ(base::read_file(picked / "sub/b.bin"), std::string("\0\1", 2));
    // Neither "a" nor "b" exists yet, so this needs the recursive form.
    EXPECT_EQ(run(scope, "mkdir", {{"path", p + "/a/b"}, {"recursive", true}}), "ok null");
    EXPECT_EQ(run(scope, "read_dir", {{"path", p + "/a"}}), R"(ok [{"name":"b","isDirectory":true,"isFile":false,"isSymlink":false}])");
    // A recursive removal of a link must take away the link alone; the next check shows that the
    // file behind it is still there.
    EXPECT_EQ(run(scope, "remove", {{"path", p + "/out"}, {"recursive", true}}), "ok null");
    EXPECT_EQ(base::read_file(outside / "canary.tex"), "canary");
    EXPECT_TRUE(FsScope::is_command("plugin:fs|lstat"));
    EXPECT_FALSE(FsScope::is_command("plugin:fs|copy"));
}

}  // namespace
}  // namespace norvex::app
