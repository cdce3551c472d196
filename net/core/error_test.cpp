/*
 * Checks the texts and predicates that describe how a connection ended, and the log line written
 * for an error that cannot be passed on. Close values are built by hand, so no connection is
 * opened. The logging test puts a capturing sink in place of the process-wide one and restores the
 * default before it compares.
 */
#include "net/core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"

namespace norvex::net {
namespace {

TEST(CloseInfo, TextsNameWhoClosedHowAndEscapeHostileReasons) {
    using K = CloseInfo::Kind;
    struct Case {
        CloseInfo info;
        const char* text;
    };
    // Transport codes are printed in hex and application codes in decimal. 0x174 is
    // kTransportCryptoBase (0x100) plus alert 116, certificate required. Control bytes in a reason
    // come out as visible escapes, so a newline sent by the peer becomes the four characters \x0a
    // and cannot split a log line.
    for (const Case& c : std::vector<Case>{
             {{K::Application, true, 1, "refused"}, "closed by peer (application code 1: refused)"},
             {{K::Application, false, 0, ""}, "closed locally (application code 0)"},
             {{K::Transport, true, 0x174, ""}, "closed by peer (transport code 0x174)"},
             {{K::Application, true, 2, "a\nb\x01"}, "closed by peer (application code 2: a\\x0ab\\x01)"},
             {{K::IdleTimeout, false, 0, ""}, "timed out"},
             {{K::StatelessReset, true, 0, ""}, "reset by peer (stateless reset)"},
             {{K::EndpointClosed, false, 0, ""}, "endpoint closed"},
         }) {
        EXPECT_EQ(c.info.to_string(), c.text);
    }
    EXPECT_STREQ(NetError::connection_lost({K::Application, true, 1, "refused"}).what(),
                 "connection lost: closed by peer (application code 1: refused)");
}

TEST(CloseInfo, PeerApplicationCloseTest) {
    using K = CloseInfo::Kind;
    EXPECT_TRUE(peer_app_closed({K::Application, true, 1, "x"}, 1));
    EXPECT_TRUE(peer_app_closed({K::Application, true, 7, ""}));
    // Code 0 is a code like the others: it matches when no code is asked for, but not when 1 is.
    EXPECT_FALSE(peer_app_closed({K::Application, true, 0, ""}, 1));
    EXPECT_FALSE(peer_app_closed({K::Application, false, 1, ""}, 1));
    EXPECT_FALSE(peer_app_closed({K::Transport, true, 1, ""}, 1));
}

// The catch-all sites that cannot pass an error on (destructors, releases, C callbacks) must
// still leave a line saying what failed, whatever type was thrown.
TEST(LogUnpropagated, WritesWhatFailedAndWhyForAnyThrownType) {
    // Must outlive the sink, which holds a bare pointer to it.
    std::vector<std::string> lines;
    base::set_log_sink([](std::string_view line, void* user) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(line);
    }, &lines);
    try {
        throw NetError::stream_closed();
    } catch (...) {
        log_unpropagated("releasing a stream");
    }
    try {
        // An int has no what(), so this takes the branch for types outside std::exception.
        throw 7;
    } catch (...) {
        log_unpropagated("closing a connection");
    }
    // Removed before lines goes out of scope; a later log line would otherwise write through a
    // dangling pointer.
    base::set_log_sink(nullptr, nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[norvex] net: releasing a stream failed: stream already closed on this side",
                         "[norvex] net: closing a connection failed: an exception that is not a "
                         "std::exception",
                     }));
}

}  // namespace
}  // namespace norvex::net
