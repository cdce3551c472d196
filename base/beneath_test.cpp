// File access confined to one folder: no path and no link, at any position of the path, leads
// out of it; FIFOs and deep trees cannot stall or exhaust the process.

#include "base/beneath.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::base::beneath {
namespace {

namespace fs = std::filesystem;

// The OS error a call ends with, 0 when it succeeds.
int error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const OsError& e) {
        return e.code();
    }
    return 0;
}

class BeneathTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "a" / "b");
        fs::create_directories(outside() / "sub");
        write(root() / "a" / "b" / "file", "inside");
        write(outside() / "secret", "outside");
        write(outside() / "sub" / "file", "outside too");
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    fs::path root() const { return dir_ / "root"; }
    fs::path outside() const { return dir_ / "outside"; }
    Folder folder() const { return Folder(root()); }

    norvex::testing::TempDir dir_;
};

TEST_F(BeneathTest, LinksAtEveryPositionAreNeverFollowed) {
    fs::create_symlink(outside() / "secret", root() / "a" / "b" / "last");      // the last component
    fs::create_directory_symlink(outside(), root() / "first");                  // the first one
    fs::create_directory_symlink(outside() / "sub", root() / "a" / "middle");  // one in between
    fs::create_symlink("../../../outside/secret", root() / "a" / "b" / "relative");
    constexpr int kLink = -1;  // ELOOP, or ENOTDIR where a folder was asked for
    struct Case {
        const char* what;
        Parts parts;
        int error;
    };
    const Case cases[] = {
        {"a plain file", {"a", "b", "file"}, 0},
        {"a link as the last component", {"a", "b", "last"}, kLink},
        {"a relative link as the last component", {"a", "b", "relative"}, kLink},
        {"a link as the first component", {"first", "secret"}, kLink},
        {"a link in the middle", {"a", "middle", "file"}, kLink},
        {"a folder", {"a", "b"}, EISDIR},
        {"nothing there", {"a", "b", "missing"}, ENOENT},
    };
    const auto matches = [](int got, int want) {
        return want == kLink ? (got == ELOOP || got == ENOTDIR) : got == want;
    };
    for (const auto& c : cases) {
        std::string got;
        const int error = error_of([&] { got = folder().read_file(c.parts); });
        EXPECT_TRUE(matches(error, c.error)) << c.what << ": " << error;
        if (c.error == 0) {
            EXPECT_EQ(got, "inside") << c.what;
        }
        // Writing through the same paths changes nothing outside either.
        if (c.error == kLink) {
            EXPECT_TRUE(matches(error_of([&] { folder().write_file(c.parts, "changed", false); }), kLink)) << c.what;
        }
    }
    EXPECT_EQ(folder().kind({"a", "b", "last"}), Kind::Symlink);
    EXPECT_EQ(folder().kind({"first"}), Kind::Symlink);
    EXPECT_NE(error_of([&] { folder().kind({"first", "secret"}); }), 0);
    EXPECT_NE(error_of([&] { folder().list({"first"}); }), 0);
    EXPECT_NE(error_of([&] { folder().make_dirs({"first", "new"}); }), 0);
    EXPECT_FALSE(fs::exists(outside() / "new"));

    // Removing a link removes the link, even recursively: never what it points at.
    folder().remove({"first"}, true);
    folder().remove({"a", "b", "last"}, false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "first")));
    EXPECT_EQ(norvex::testing::read_file(outside() / "secret"), "outside");
    EXPECT_EQ(norvex::testing::read_file(outside() / "sub" / "file"), "outside too");
}

TEST_F(BeneathTest, ComponentsThatNameAnotherPlaceAreRefused) {
    const Parts cases[] = {
        {".."}, {"a", ".."}, {"a", "..", "..", "outside", "secret"}, {"."}, {""}, {"/etc"}, {"a/b"},
        {std::string("file\0x", 6)},
    };
    for (const auto& parts : cases) {
        EXPECT_EQ(error_of([&] { folder().read_file(parts); }), EINVAL) << parts.back();
        EXPECT_EQ(error_of([&] { folder().write_file(parts, "x", true); }), EINVAL) << parts.back();
        EXPECT_EQ(error_of([&] { folder().remove(parts, true); }), EINVAL) << parts.back();
        EXPECT_EQ(error_of([&] { folder().kind(parts); }), EINVAL) << parts.back();
    }
    EXPECT_EQ(norvex::testing::read_file(outside() / "secret"), "outside");
}

// A hard link is the same file under a second name, which may lie outside the folder. A write
// that must stay inside refuses it; so it does with a FIFO, which would block the writer (and
// a reader) until someone opened its other end.
TEST_F(BeneathTest, HardLinksAndFifosUnderTheOwnFileRule) {
    ASSERT_EQ(::link((outside() / "secret").c_str(), (root() / "a" / "hard").c_str()), 0);
    ASSERT_EQ(::mkfifo((root() / "a" / "fifo").c_str(), 0600), 0);
    const auto own = Folder::Existing::OwnRegularFile;
    EXPECT_EQ(error_of([&] { folder().write_file({"a", "hard"}, "changed", false, own); }), EMLINK);
    EXPECT_EQ(norvex::testing::read_file(outside() / "secret"), "outside");
    EXPECT_EQ(error_of([&] { folder().write_file({"a", "fifo"}, "x", false, own); }), EINVAL);
    EXPECT_EQ(error_of([&] { folder().read_file({"a", "fifo"}); }), EINVAL);
    {
        // With a reader at the other end, the write still refuses instead of feeding it.
        const int reader = ::open((root() / "a" / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(error_of([&] { folder().write_file({"a", "fifo"}, "x", false, own); }), EINVAL);
        char c = 0;
        EXPECT_LE(::read(reader, &c, 1), 0);
        ::close(reader);
    }
    EXPECT_EQ(folder().kind({"a", "fifo"}), Kind::Other);
    // A file of its own is replaced whole; a new one is created.
    folder().write_file({"a", "b", "file"}, "new", false, own);
    EXPECT_EQ(folder().read_file({"a", "b", "file"}), "new");
    folder().write_file({"a", "c", "made"}, "made", true, own);
    EXPECT_EQ(folder().read_file({"a", "c", "made"}), "made");
}

// Thousands of levels would take a descriptor each to walk or remove the way a plain recursion
// does; under a small descriptor limit both still finish.
TEST_F(BeneathTest, DeepTreesAreWalkedAndRemovedWithFewDescriptors) {
    Parts deep{"deep"};
    for (int i = 0; i < 1500; ++i) deep.push_back("d");
    folder().make_dirs(deep);
    Parts file = deep;
    file.push_back("bottom.tex");
    folder().write_file(file, "\\bye", false);
    Parts side = {"deep", "d", "side.tex"};
    folder().write_file(side, "side", false);

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<Parts> files;
    const int walked = error_of([&] { files = folder().walk_files({"deep"}); });
    const int all = error_of([&] { folder().walk_files({}); });
    const int removed = error_of([&] { folder().remove({"deep"}, true); });
    ::setrlimit(RLIMIT_NOFILE, &before);

    EXPECT_EQ(walked, 0);
    EXPECT_EQ(all, 0);
    ASSERT_EQ(files.size(), 2u);
    const auto& longest = files[0].size() > files[1].size() ? files[0] : files[1];
    EXPECT_EQ(longest.size(), 1501u);
    EXPECT_EQ(longest.back(), "bottom.tex");
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(folder().kind({"deep"}), Kind::Missing);
    EXPECT_EQ(folder().kind({"a", "b", "file"}), Kind::File);
}

}  // namespace
}  // namespace norvex::base::beneath
