/*
 * Exercises the pacing arithmetic, the marker files, the error and User-Agent texts and the URL
 * helpers without any network traffic. Marker cases write real files into a temporary directory
 * and compare them with a fixed instant, so the expected waits are exact. The politeness clock and
 * the source endpoints are shared by the whole process, so a test that replaces one puts the
 * default back before it ends.
 */
#include "core/sources/arxiv_politeness.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/sources_test_support.hpp"

namespace norvex::core {
namespace {

using namespace std::chrono_literals;

TEST(ArxivPoliteness, SlotsAreSevenSecondsApartInReservationOrder) {
    std::optional<SteadyTime> next;
    SteadyTime t0{std::chrono::seconds(1000)};
    EXPECT_EQ(reserve_request_slot(next, t0), t0);
    EXPECT_EQ(reserve_request_slot(next, t0), t0 + 7s);
    // The second call stored t0 + 14 s, so this one gets that slot although `now` is still t0, and
    // it leaves t0 + 21 s behind. The next call, at t0 + 60 s, is therefore past the stored slot.
    EXPECT_EQ(reserve_request_slot(next, t0), t0 + 14s);
    // A stored slot in the past: the request goes now, the next one 7 s later.
    EXPECT_EQ(reserve_request_slot(next, t0 + 60s), t0 + 60s);
    // Idle time earns no credit: the next slot counts from the request at 60 s, giving 67 s, and
    // not from the old slot at 21 s.
    EXPECT_EQ(*next, t0 + 67s);
}

TEST(ArxivPoliteness, MarkerWindows) {
    norvex::testing::TempDir dir;
    base::Timestamp now = base::utc_now();
    // A negative `ago` yields a time after `now`, which the future case below relies on.
    auto at = [&](std::chrono::nanoseconds ago) { return format_marker_time(now - ago); };
    struct Case {
        std::string content;
        uint64_t window;
        std::optional<Wait> want;
    };
    // A marker exactly as old as its window still counts, with a wait of zero, which is a
    // different answer from none; one second more gives none. White space around the time is
    // ignored: ten minutes into a 3600 s window leaves 50 minutes.
    const Case cases[] = {
        {at(3s), 7, Wait(4s)},
        {at(7s), 7, Wait(0s)},
        {at(8s), 7, std::nullopt},
        {at(-5s), 7, std::nullopt},  // in the future
        {"  " + at(10min) + "\n", 3600, Wait(50min)},
        {base::format_rfc3339(now - 3601s), 3600, std::nullopt},
        {"not a time", 3600, std::nullopt},
        {"", 60, std::nullopt},
    };
    for (const Case& c : cases) {
        base::write_file_atomic(dir / "marker", c.content);
        EXPECT_EQ(arxiv_marker_active(dir / "marker", c.window, now), c.want) << c.content;
    }
    // Any offset names the same instant: ten minutes ago, written at +02:00.
    std::string shifted = base::format_rfc3339(now - 10min + 2h);
    // The zone letter at the end becomes the sign of the offset. The clock reading is two hours
    // ahead and the offset takes the two hours off again, so the instant is ten minutes ago and 50
    // minutes of the hour remain.
    shifted.back() = '+';
    base::write_file_atomic(dir / "marker", shifted + "02:00");
    EXPECT_EQ(arxiv_marker_active(dir / "marker", 3600, now), Wait(50min));
    EXPECT_EQ(arxiv_marker_active(dir / "missing", 60, now), std::nullopt);
}

TEST(ArxivPoliteness, MarkersAreWrittenWithTheirDirectoryAndReadBack) {
    norvex::testing::TempDir dir;
    testing::VirtualClock clock;
    set_politeness_clock(clock);
    // Two missing levels, so the writer has to create the parents too.
    std::filesystem::path data = dir / "not" / "yet";
    write_arxiv_ua_block_marker(data);
    base::Timestamp now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
    // The marker and `now` come from the same virtual clock, which has not moved in between, so
    // the full hour is left. The rate-limit query below stays empty because each kind of marker
    // has its own file.
    EXPECT_EQ(arxiv_ua_block_active(data, now), Wait(3600s));
    EXPECT_EQ(arxiv_ratelimit_active(data, now), std::nullopt);
    std::string text = base::read_file(data / ".arxiv_ua_block");
    EXPECT_NE(text.find("+00:00"), std::string::npos) << text;
    // A data directory that cannot be created is no failure.
    write_arxiv_ratelimit_marker("/proc/no/such/dir");
    // `clock` is a local object, so the process must stop referring to it before the test returns.
    // The checks above are EXPECT, not ASSERT, so a failed one still reaches this line.
    set_politeness_clock(base::rt::system_clock());
}

TEST(ArxivPoliteness, MessagesAndUserAgents) {
    std::string big(5000, 'x');
    // The phrase has 13 characters, so the length stays 5000. It starts at 2000, beyond the 1024
    // bytes passed on, so the ordinary 429 message is expected; in the second check the phrase is
    // within the text and selects the other message.
    big.replace(2000, 13, "Rate exceeded");
    EXPECT_EQ(std::string(arxiv_ratelimit_error(big.substr(0, 1024)).what()).rfind(
                  "arXiv returned 429, rate limited; retry in 60s. Setting your arXiv contact", 0),
              0u);
    EXPECT_EQ(std::string(arxiv_ratelimit_error("... Rate exceeded.").what()).rfind(
                  "arXiv API is temporarily unavailable for all users, retry later. Setting", 0),
              0u);
    EXPECT_EQ(arxiv_ua_blocked_error().kind(), ServiceError::ArxivUaBlocked);

    EXPECT_EQ(default_user_agent("  me@example.test "), "norVex/1.0 (mailto:me@example.test)");
    EXPECT_EQ(default_user_agent("\x01\x02\xc3\xa9"), "norVex/1.0");
    EXPECT_EQ(user_agent_for_request(" me@x.test", {}), "norVex/1.0 (mailto:me@x.test)");
    EXPECT_EQ(user_agent_for_request("   ", {}), std::nullopt);
    // Header names compare without regard to case, so the caller's own agent is found and wins
    // over the contact.
    EXPECT_EQ(user_agent_for_request("me@x.test", {{"USER-AGENT", "mine"}}), std::nullopt);

    // The kind decides, not a "429" inside an identifier.
    EXPECT_FALSE(is_rate_limit_error(ServiceError(ServiceError::ArxivNotFound,
                                                  "Paper '2301.04290' not found on arXiv.")));
    EXPECT_TRUE(is_rate_limit_error(arxiv_ratelimit_error("")));
}

TEST(ArxivPoliteness, UrlUtilities) {
    set_source_endpoints(testing::test_endpoints());
    EXPECT_TRUE(is_arxiv_url("https://arxiv.test/abs/1"));
    EXPECT_TRUE(is_arxiv_url("http://EXPORT.arxiv.test/api"));
    // The host ends in the letters of the site domain but has no dot before them, so a bare suffix
    // comparison would wrongly accept it.
    EXPECT_FALSE(is_arxiv_url("https://notarxiv.test/"));
    EXPECT_FALSE(is_arxiv_url("not a url"));
    EXPECT_EQ(with_arxiv_export_host("http://arxiv.test/abs/2101.00001?x=1"),
              "http://export.arxiv.test/abs/2101.00001?x=1");
    EXPECT_THROW(with_arxiv_export_host("relative/path"), ServiceError);
    // This text does parse as a URL but has no host that could be replaced, unlike the relative
    // path above, which has no scheme.
    EXPECT_EQ(testing::service_error_of([] { with_arxiv_export_host("mailto:a@b.test"); }).kind(),
              ServiceError::BadRequest);
    set_source_endpoints(SourceEndpoints{});

    EXPECT_EQ(pdf_url_to_src_url("https://a/pdf/x/pdf/y"), "https://a/src/x/src/y");
    EXPECT_EQ(sanitize_path_component("https://arxiv.test/pdf/2101.00001v2", "tar.gz"),
              "2101.00001v2.tar.gz");
    // The blank and the colon become "_", while the two bytes of the accented letter stay, since
    // letters outside ASCII count as letters.
    EXPECT_EQ(sanitize_path_component("https://a/b c:d\xc3\xa9", "tar.gz"), "b_c_d\xc3\xa9.tar.gz");
    // After the final slash the last path piece is empty, which leaves just the dot and the
    // extension.
    EXPECT_EQ(sanitize_path_component("https://a/b/", "tar.gz"), ".tar.gz");
}

}  // namespace
}  // namespace norvex::core
