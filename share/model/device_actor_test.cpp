/*
 * Checks how the stored device id is parsed, and that loading from a temporary folder keeps a good
 * file, replaces a bad one and gives nothing when the write fails.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "share/model/device_actor.hpp"

namespace norvex::share::model {
namespace {

std::optional<automerge::ActorId> bytes(std::vector<uint8_t> b) { return automerge::ActorId::from_bytes(b); }

TEST(DeviceActorTest, ParsesTrimmedEvenHexAndRefusesTheRest) {
    EXPECT_EQ(parse_device_actor("0a0B"), bytes({0x0a, 0x0b}));
    EXPECT_EQ(parse_device_actor(" \n00ff\t\n"), bytes({0x00, 0xff}));
    EXPECT_EQ(parse_device_actor("\xE2\x80\x83" "ab" "\xC2\xA0"), bytes({0xab}));  // Unicode white space
    // White space is trimmed at the ends only, so "ab cd" fails on its inner space, and "0x12"
    // fails because x is no hex digit.
    for (auto bad : {"", "  \n", "abc", "zz", "0x12", "ab cd"}) EXPECT_EQ(parse_device_actor(bad), std::nullopt) << bad;
}

TEST(DeviceActorTest, KeepsAValidFileAndReplacesAnInvalidOne) {
    norvex::testing::TempDir d;
    auto first = load_or_create_device_actor(d.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes().size(), 16u);
    const auto text = base::read_file(d / "device_actor");
    // Sixteen bytes at two digits each make 32 characters, with no line end after them.
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The second call must read the stored id back instead of drawing a new one.
    EXPECT_EQ(load_or_create_device_actor(d.path()), first);

    for (auto bad : {"", "abc", "not hex"}) {
        base::write_file_atomic(d / "device_actor", bad);
        auto fresh = load_or_create_device_actor(d.path());
        ASSERT_TRUE(fresh) << bad;
        EXPECT_EQ(fresh->bytes().size(), 16u);
        // The replacement has to be on disk too, not just in the returned value.
        EXPECT_EQ(parse_device_actor(base::read_file(d / "device_actor")), fresh);
    }

    // A folder where the file should be: nothing can be written, the actor stays unset.
    norvex::testing::TempDir blocked;
    std::filesystem::create_directory(blocked / "device_actor");
    EXPECT_EQ(load_or_create_device_actor(blocked.path()), std::nullopt);
}

}  // namespace
}  // namespace norvex::share::model
