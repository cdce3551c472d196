/*
 * Exercises the file helpers on a real file system, with a fresh TempDir per test. Results are
 * judged by reading content back, by mode bits, and by listing the folder, since a leftover
 * temporary file shows up only in the listing. Failure cases also check that the old target is
 * still whole afterwards. The lock test needs a second thread, because taking the lock blocks.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"

namespace {

using namespace norvex::base;
namespace fs = std::filesystem;

// The mask drops the file type bits, so the result compares directly with a literal such as 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
    norvex::testing::TempDir dir;
    auto target = dir / "settings.json";
    write_file_atomic(target, "old", 0644);
    write_file_atomic(target, "new content", 0600);
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target), 0600u);
    // The target alone makes 1; a temporary sibling left by either write would make it more.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Files, AtomicWriteThroughANamedTemporary) {
    norvex::testing::TempDir dir;
    auto target = dir / "doc.bin";
    auto tmp = dir / "doc.bin.tmp";
    write_file_atomic_via(target, tmp, "old", 0644);
    write_file_atomic_via(target, tmp, "new", 0600);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(tmp));
    // A link planted at the temporary name is removed, never written through.
    const auto victim = dir / "victim";
    write_file_atomic(victim, "precious");
    fs::create_symlink(victim, tmp);
    write_file_atomic_via(target, tmp, "after the link", 0600);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(target), "after the link");
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    write_file_atomic_via(target, tmp, "new", 0600);
    // Something else at the temporary name: the write fails and the old file stays whole.
    fs::create_directory(tmp);
    // unlink does not remove a folder, so the O_EXCL open finds the name taken and throws before
    // the target is touched.
    EXPECT_THROW(write_file_atomic_via(target, tmp, "newer"), std::system_error);
    EXPECT_EQ(read_file(target), "new");
}

TEST(Files, AnAtomicCopyReplacesTheTargetWhole) {
    norvex::testing::TempDir dir;
    const auto source = dir / "source.bin";
    // Larger than the 65536-byte copy buffer: three full reads and a rest of 3392 bytes. The 'y'
    // falls in the second read, so a lost or misplaced block shows.
    std::string big(200'000, 'x');
    big[123'456] = 'y';
    write_file_atomic(source, big);
    const auto target = dir / "copy.bin";
    write_file_atomic(target, "old");
    copy_file_atomic(source, target, 0750);
    EXPECT_EQ(read_file(target), big);
    EXPECT_EQ(mode_of(target), 0750u);
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
    // The source is opened before anything is created, so a missing one leaves the target as it
    // was.
    EXPECT_THROW(copy_file_atomic(dir / "missing", target, 0644), std::system_error);
    EXPECT_EQ(read_file(target), big);
}

TEST(Files, AnExclusiveWriteMakesTheFileOnceAndNeverReplacesIt) {
    norvex::testing::TempDir dir;
    auto target = dir / "device.key";
    write_file_exclusive(target, "first", 0640);
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0640u);
    try {
        write_file_exclusive(target, "second");
        FAIL() << "an existing file was replaced";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(target), "first");
    // Neither write left its temporary file behind, and the kept file has one name only.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST(Files, TemporarySiblingsOfOneFileAreRemovedAndNothingElse) {
    norvex::testing::TempDir dir;
    auto target = dir / "state.bin";
    for (const char* name : {".state.bin.tmp-a1b2c3", ".state.bin.tmp-ZZZZZZ", ".state.bin.tmp-short", "state.bin.tmp",
                             ".other.tmp-a1b2c3", "state.bin"}) {
        // Only a suffix of exactly six characters after ".state.bin.tmp-" matches; "short" has
        // five and stays.
        write_file_atomic(dir / name, "x");
    }
    remove_temp_siblings(target);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".state.bin.tmp-short", "state.bin.tmp", ".other.tmp-a1b2c3", "state.bin"}));
}

TEST(Files, ErrorsCarryActionPathAndCode) {
    norvex::testing::TempDir dir;
    try {
        read_file(dir / "missing");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_TRUE(is_not_found(e));
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
    try {
        // Parents are not created by a write: making the temporary file already fails with ENOENT.
        write_file_atomic(dir / "no" / "such" / "folder.txt", "x");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_TRUE(is_not_found(e));
    }
}

TEST(Files, PrivateDirIsOwnerOnly) {
    norvex::testing::TempDir dir;
    auto p = dir / "a" / "b";
    create_private_dir(p);
    EXPECT_EQ(mode_of(p), 0700u);
    // Widened to 0777 so that the second call has to narrow a folder that already exists.
    fs::permissions(p, fs::perms::all);
    create_private_dir(p);
    EXPECT_EQ(mode_of(p), 0700u);
}

TEST(Files, FileLockExcludesSecondHolder) {
    norvex::testing::TempDir dir;
    auto path = dir / "db.init.lock";
    std::atomic<bool> second_has_it{false};
    std::thread other;
    {
        auto lock = FileLock::exclusive(path);
        other = std::thread([&] {
            // A second open of the same file gets a lock of its own, so flock makes it wait even
            // within one process.
            auto l = FileLock::exclusive(path);
            second_has_it = true;
        });
        // A slow thread start cannot fail this check wrongly: the flag is then still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(second_has_it.load());
    }
    // Joined only after the block has released the first lock; inside it, the join would wait
    // forever.
    other.join();
    EXPECT_TRUE(second_has_it.load());
}

}  // namespace
