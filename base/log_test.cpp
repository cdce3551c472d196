/*
 * Checks through a capturing sink that each event arrives as one line, with its newline turned
 * into a space.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void capture(std::string_view line, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(line);
}

TEST(Log, OneLinePerEventWithNewlinesFlattened) {
    std::vector<std::string> lines;
    norvex::base::set_log_sink(capture, &lines);
    norvex::base::logf("[norvex] {} of {}", 3, "five\nlines");
    norvex::base::log_line("[full-text] done");
    // The sink holds a pointer to `lines`, so it is removed before that vector goes away.
    norvex::base::set_log_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[norvex] 3 of five lines");
    EXPECT_EQ(lines[1], "[full-text] done");
}

}  // namespace
