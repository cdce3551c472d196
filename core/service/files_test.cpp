#include "core/service/files.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/storage/queries/pdf_storage.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;

TEST(ValidateFileName, Cases) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"3f2b9c1e-0d7a-4b8e-9f00-1a2b3c4d5e6f", true},
        {"a.b", true},
        {"with inner blanks", true},
        {"Ünïcödé", true},
        {"-leading-hyphen", true},
        {std::string(255, 'a'), true},
        {"", false},
        {".hidden", false},
        {"a/b", false},
        {"a\\b", false},
        {"c:d", false},
        {"..", false},
        {"a..b", false},
        {"ab..", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},  // U+0085, a C1 control
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_file_name(c.name), c.ok) << c.name;
}

void write(const fs::path& p, size_t bytes) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

TEST(RelocatePdfFile, KeepsTheSizeCacheInStep) {
    norvex::testing::TempDir dir;
    write(dir / "a.pdf", 10);
    write(dir / "b.pdf", 20);
    ASSERT_EQ(pdf_storage_total(dir.path()), 30u);

    relocate_pdf_file(dir.path(), dir / "a.pdf", dir / "renamed.pdf");
    EXPECT_TRUE(fs::exists(dir / "renamed.pdf"));
    EXPECT_EQ(pdf_storage_total(dir.path()), 30u);

    // A name the cache never counts takes the file out of the total.
    relocate_pdf_file(dir.path(), dir / "renamed.pdf", dir / "upper.PDF");
    EXPECT_EQ(pdf_storage_total(dir.path()), 20u);

    // A failed rename reports its error and leaves the cache alone.
    EXPECT_THROW(relocate_pdf_file(dir.path(), dir / "missing.pdf", dir / "x.pdf"), std::system_error);
    EXPECT_EQ(pdf_storage_total(dir.path()), 20u);
}

TEST(RelocatePdfFile, UnscannedFolderAndUnknownSize) {
    norvex::testing::TempDir dir;
    write(dir / "a.pdf", 10);
    relocate_pdf_file(dir.path(), dir / "a.pdf", dir / "b.pdf");
    EXPECT_FALSE(PdfSizeCache::instance().knows(dir.path()));

    // The new file cannot be examined and the old name has no recorded size: the folder is
    // forgotten, so the next total counts it from the disk.
    norvex::testing::TempDir other;
    write(other / "x.pdf", 5);
    ASSERT_EQ(pdf_storage_total(other.path()), 5u);
    write(other / "late.pdf", 7);  // not known to the cache
    fs::create_symlink(other / "nowhere", other / "dangling");
    relocate_pdf_file(other.path(), other / "dangling", other / "late-link.pdf");
    EXPECT_FALSE(PdfSizeCache::instance().knows(other.path()));
    EXPECT_EQ(pdf_storage_total(other.path()),
              12u + static_cast<uint64_t>(fs::read_symlink(other / "late-link.pdf").native().size()));
}

}  // namespace
}  // namespace norvex::core
