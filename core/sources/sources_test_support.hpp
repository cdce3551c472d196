#pragma once

// Shared by the tests of the metadata sources: every configured service host served by one
// loopback HTTPS server, a data directory of its own, and a clock whose sleeps pass at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/testing/loopback_server.hpp"
#include "base/rt.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/loopback_services.hpp"

namespace norvex::core::testing {

// Sleeping moves this clock forward by the time slept, so waits of minutes take no time and
// their length can be read off the clock.
class VirtualClock final : public base::rt::Clock {
public:
    base::rt::SteadyTime now() const override { return steady_base_ + offset(); }
    base::rt::SystemTime system_now() const override {
        return system_base_ + std::chrono::duration_cast<base::rt::SystemTime::duration>(offset());
    }
    std::chrono::nanoseconds slept() const { return offset(); }

protected:
    void block(const std::shared_ptr<WaitState>&, std::unique_lock<std::mutex>&, std::stop_token,
               base::rt::SteadyTime deadline) override {
        auto behind = deadline - now();
        if (behind.count() > 0) {
            offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(behind).count();
        }
    }

private:
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
    base::rt::SteadyTime steady_base_ = std::chrono::steady_clock::now();
    base::rt::SystemTime system_base_ = std::chrono::system_clock::now();
    std::atomic<int64_t> offset_ns_{0};
};

// A recorded answer of a metadata service, from testdata/sources.
inline std::string fixture(const std::string& name) {
    return norvex::testing::read_file(norvex::testing::source_dir() / "testdata/sources" / name);
}

inline SourceEndpoints test_endpoints() { return loopback_endpoints(); }

// The services' hosts, and one more outside every allow-list for redirects to point at.
inline const std::vector<std::string>& test_hosts() {
    static const std::vector<std::string> hosts = [] {
        auto h = loopback_service_hosts();
        h.push_back("elsewhere.test");
        return h;
    }();
    return hosts;
}

// One request as the server saw it.
struct Seen {
    std::string host;
    std::string path;  // with the query, as sent
    std::string user_agent;
    std::chrono::nanoseconds at;  // on the virtual clock
};

// Every configured service host served by one loopback HTTPS server, with a data directory and
// a virtual politeness clock of its own. Tests of higher layers (the routes) hold one of these
// beside their own fixture.
class LoopbackSources {
public:
    void start() {
        for (const char* name : {"ARXIV_MAILTO", "CROSSREF_MAILTO", "OPENALEX_MAILTO"}) {
            ::unsetenv(name);
        }
        ::setenv("NORVEX_DATA_DIR", data_.path().c_str(), 1);
        set_politeness_clock(clock_);
        set_source_endpoints(test_endpoints());
        server_.server().set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response&) {
                std::lock_guard lock(seen_mutex_);
                std::string target = req.target;
                seen_.push_back({req.get_header_value("Host"), target,
                                 req.get_header_value("User-Agent"), clock_.slept()});
                return httplib::Server::HandlerResponse::Unhandled;
            });
        server_.start();
        base::http::set_routing(server_.routing());
    }

    void stop() {
        server_.stop();
        base::http::set_routing(std::nullopt);
        set_source_endpoints(SourceEndpoints{});
        set_politeness_clock(base::rt::system_clock());
        ::unsetenv("NORVEX_DATA_DIR");
    }

    httplib::Server& srv() { return server_.server(); }
    const std::filesystem::path& dir() const { return data_.path(); }

    std::vector<Seen> seen() {
        std::lock_guard lock(seen_mutex_);
        return seen_;
    }
    std::size_t requests() { return seen().size(); }

    // Serves `body` with `content_type` at `path`.
    void serve(const std::string& path, std::string body,
               std::string content_type = "application/json", int status = 200) {
        srv().Get(path, [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, content_type.c_str());
        });
    }

    norvex::testing::TempDir data_;
    VirtualClock clock_;
    norvex::testing::LoopbackHttpsServer server_{test_hosts()};
    std::mutex seen_mutex_;
    std::vector<Seen> seen_;
};

class SourcesTest : public ::testing::Test, protected LoopbackSources {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

// Runs `f` and returns the ServiceError it throws; fails the test when it throws nothing.
template <typename F>
ServiceError service_error_of(F&& f) {
    try {
        f();
    } catch (const ServiceError& e) {
        return e;
    }
    ADD_FAILURE() << "no ServiceError";
    return ServiceError(ServiceError::Internal, "none");
}

}  // namespace norvex::core::testing
