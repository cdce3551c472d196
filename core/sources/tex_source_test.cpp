/*
 * Runs extract_tex_text and the two strip functions on archives that each test writes into its own
 * temporary directory. The archive tests compare the status together with the joined text or the
 * reason, so a refused archive is told apart from one without TeX. The two limit tests write
 * inputs that are small on disk and large once expanded, and the memory check relies on running
 * before the others. The remaining tests pin down member choice and order, the clean-up rules, the
 * text budget and the accepted file kinds.
 */
#include "core/sources/tex_source.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "core/sources/tex_archive_writer_test_support.hpp"

namespace norvex::core {
namespace {

using testing_support::TarMember;
using testing_support::write_single_gzip;
using testing_support::write_tar;

// On Linux ru_maxrss is in KiB and is a high-water mark: it does not fall when memory is freed, so
// a test can measure growth only above the highest peak reached so far.
long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// First in this file, so the process's peak memory is still low when it is measured.
TEST(TexSource, AHugeMemberIsReadOnlyAsFarAsTheBudget) {
    norvex::testing::TempDir dir;
    const auto path = dir / "bomb.tar.gz";
    // 256 MiB of one repeated line compresses to well under a megabyte.
    testing_support::write_tar_streamed(path, "huge.tex", uint64_t{256} << 20, true);
    // Taken after the archive is written, so the writer's own peak is not counted as growth of the
    // reader.
    const long before = max_rss_kib();
    TexExtraction got = extract_tex_text(path);
    const long grown_mib = (max_rss_kib() - before) / 1024;
    ASSERT_EQ(got.status, TexExtraction::Text);
    EXPECT_LE(got.text.size(), size_t{16} << 20);
    // The lower bound shows that the member was cut at the budget and not dropped: close to 16 of
    // its 256 MiB must come back.
    EXPECT_GE(got.text.size(), size_t{15} << 20);
    // Reading the member whole would have taken 256 MiB at least.
    EXPECT_LT(grown_mib, 160);

    // The archive as a whole may expand only so far, whatever its members are.
    TexLimits tight;
    // The 64 MiB member is no .tex file, so the text budget does not come into play; the 8 MiB cap
    // has to count the bytes of members that are skipped as well.
    tight.max_expanded = 8u << 20;
    testing_support::write_tar_streamed(dir / "wide.tar.gz", "figure.eps", uint64_t{64} << 20, true);
    TexExtraction wide = extract_tex_text(dir / "wide.tar.gz", tight);
    EXPECT_EQ(wide.status, TexExtraction::Unreadable);
    EXPECT_THAT(wide.reason, ::testing::HasSubstr("expands past"));
}

// Members without data expand to nothing but their headers: a small archive of hundreds of
// thousands of them once passed the expansion cap and took a minute of CPU. They count now,
// whether they are TeX files or anything else, and so do their headers' bytes.
TEST(TexSource, ArchivesOfManyEmptyMembersAreRefused) {
    norvex::testing::TempDir dir;
    struct Case {
        const char* what;
        const char* name;  // printf pattern of each member's name
        uint64_t members;
        TexLimits limits;
        const char* reason;
    };
    // The member cap is raised far above 60,000 so that the expansion cap is the one reached. A
    // tar header takes at least 512 bytes, so 1 MiB is used up after 2048 empty members at the
    // latest.
    TexLimits small_expansion;
    small_expansion.max_expanded = 1u << 20;
    small_expansion.max_members = 1'000'000;
    const Case cases[] = {
        {"empty .tex members", "s%06llu.tex", 60'000, {}, "archive holds more than 10000 members"},
        {"empty other members", "f%06llu.eps", 60'000, {}, "archive holds more than 10000 members"},
        {"headers past the expansion cap", "h%06llu.tex", 60'000, small_expansion, "archive expands past 1048576 bytes"},
    };
    for (const auto& c : cases) {
        const auto path = dir / "empty.tar.gz";
        {
            // The inner block ends the writer's life before the file is measured and read.
            testing_support::ArchiveWriter w(path, true, true);
            char name[64];
            for (uint64_t i = 0; i < c.members; ++i) {
                std::snprintf(name, sizeof name, c.name, static_cast<unsigned long long>(i));
                w.header(name, 0);
            }
        }
        // Shows that the input is small on disk, so the refusal comes from the count or the
        // expansion and not from the size of the file.
        EXPECT_LT(std::filesystem::file_size(path), 4u << 20) << c.what;
        const TexExtraction got = extract_tex_text(path, c.limits);
        EXPECT_EQ(got.status, TexExtraction::Unreadable) << c.what;
        EXPECT_EQ(got.reason, c.reason) << c.what;
    }
    // An archive within the count reads as before.
    write_tar(dir / "few.tar.gz", {{"a.tex", ""}, {"b.tex", "B"}}, true);
    // The empty a.tex still takes its place in the join: nothing, the blank-line separator, then
    // "B".
    EXPECT_EQ(extract_tex_text(dir / "few.tar.gz").text, "\n\nB");
}

TEST(TexSource, MembersShallowestFirstInArchiveOrder) {
    norvex::testing::TempDir dir;
    // Only three members survive. The two at the top level come first in archive order, then the
    // one inside sections/. Main.TEX falls out because the suffix is matched by case, the next two
    // because of their paths, and link.tex, hard.tex and dev.tex because they are no plain files;
    // the hard link is typed as a regular file and is known only by its link target.
    write_tar(dir / "a.tar.gz",
              {{"sections/intro.tex", "Intro"}, {"main.tex", "Main"}, {"second.tex", "Second"},
               {"Main.TEX", "upper"}, {"../x.tex", "parent"}, {"/abs/x.tex", "absolute"},
               {"link.tex", "", AE_IFLNK, "main.tex"}, {"hard.tex", "", AE_IFREG, "main.tex"},
               {"dev.tex", "", AE_IFCHR}, {"notes.txt", "text"}},
              true);
    TexExtraction got = extract_tex_text(dir / "a.tar.gz");
    ASSERT_EQ(got.status, TexExtraction::Text);
    EXPECT_EQ(got.text, "Main\n\nSecond\n\nIntro");
}

TEST(TexSource, CommentsAndCommands) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A comment goes up to its newline, which stays, so the whole-line comment leaves an empty
    // line; an escaped percent sign is kept. A command is removed only when its brace follows the
    // name directly, which spares \cite[p. 3]{a} and \citep{a}. The argument ends at the first
    // closing brace, so \input{a{b}c} leaves "c}", and an unclosed one is left as it stands.
    const Case cases[] = {
        {"50\\% done % note\n% whole line\nnext", "50\\% done \n\nnext"},
        {"a\\cite{a} b \\input{sec1}c", "a b c"},
        {"\\cite[p. 3]{a} \\citep{a} \\usepackage[utf8]{inputenc}", "\\cite[p. 3]{a} \\citep{a} \\usepackage[utf8]{inputenc}"},
        {"\\label{x without close", "\\label{x without close"},
        {"\\input{a{b}c}", "c}"},
        {"\\includegraphics{f} \\include{ch1}!", "\\includegraphics{f} !"},
        {"\\documentclass{article}\\bibliographystyle{plain}\\bibliography{refs}\\ref{s}x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_tex_commands(strip_tex_comments(c.in)), c.out) << c.in;
    }
}

TEST(TexSource, BudgetCutsTheLastMemberAndDropsTheRest) {
    norvex::testing::TempDir dir;
    TexLimits limits;
    // a.tex takes 6 of the 10 bytes and b.tex gets the remaining 4. The separator is not charged,
    // so the result is 12 bytes long. deep/z.tex is first in the archive but deeper, so nothing is
    // left for it.
    limits.text_budget = 10;
    write_tar(dir / "b.tar.gz", {{"deep/z.tex", "zzzz"}, {"a.tex", "aaaaaa"}, {"b.tex", "bbbbbbbb"}}, true);
    TexExtraction got = extract_tex_text(dir / "b.tar.gz", limits);
    ASSERT_EQ(got.status, TexExtraction::Text);
    EXPECT_EQ(got.text, "aaaaaa\n\nbbbb");
}

TEST(TexSource, ArchiveKinds) {
    norvex::testing::TempDir dir;
    write_tar(dir / "plain.tar", {{"main.tex", "plain tar"}}, false);
    // The clean-up applies to a single file too: the \cite and the trailing comment go, which
    // leaves "single file " with its last space.
    write_single_gzip(dir / "single.gz", "single \\cite{x}file % c");
    write_tar(dir / "none.tar.gz", {{"paper.pdf", "%PDF-1.4"}}, true);
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is read.
        std::ofstream(dir / "page.html") << "<!DOCTYPE html><html><body>Rate limited</body></html>";
    }
    // Half of the compressed file is cut off below. The expected text is empty, so whatever could
    // still be read of main.tex must not be returned as if it were the whole.
    write_tar(dir / "cut.tar.gz", {{"main.tex", std::string(200000, 'x')}, {"more.tex", "y"}}, true);
    std::filesystem::resize_file(dir / "cut.tar.gz", std::filesystem::file_size(dir / "cut.tar.gz") / 2);

    struct Case {
        const char* file;
        TexExtraction::Status status;
        const char* text;
    };
    // A missing file is reported through the status like a damaged one, not by an exception.
    const Case cases[] = {
        {"plain.tar", TexExtraction::Text, "plain tar"},
        {"single.gz", TexExtraction::Text, "single file "},
        {"none.tar.gz", TexExtraction::NoTex, ""},
        {"page.html", TexExtraction::Unreadable, ""},
        {"cut.tar.gz", TexExtraction::Unreadable, ""},
        {"missing.tar.gz", TexExtraction::Unreadable, ""},
    };
    for (const auto& c : cases) {
        TexExtraction got = extract_tex_text(dir / c.file);
        EXPECT_EQ(got.status, c.status) << c.file << ": " << got.reason;
        EXPECT_EQ(got.text, c.text) << c.file;
    }
}

}  // namespace
}  // namespace norvex::core
