#pragma once

// Shared by the tests of the desktop integrations: a private fake home, environment changes
// undone after each test, captured diagnostics and one IPC call through the dispatcher.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/cli_shim.hpp"
#include "app/commands/dispatcher.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/log_capture.hpp"

namespace norvex::app::testing {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using norvex::testing::LogCapture;

// A fake home (and nothing of the real one reachable through HOME or XDG_DATA_HOME).
struct FakeHome {
    norvex::testing::TempDir tmp;
    ScopedEnv env;
    FakeHome() {
        fs::create_directories(home());
        env.set("HOME", home().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        env.set("APPIMAGE", std::nullopt);
    }
    fs::path home() const { return tmp.path() / "home"; }
};

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fake home with diagnostics captured, a dispatcher for the commands under test, and the
// folder the bundled programs are shipped in.
struct IntegrationTest : ::testing::Test {
    FakeHome fake;
    LogCapture logs;
    base::rt::WorkerPool pool{1};
    Wakeups w;
    CommandDispatcher d{pool, w};

    fs::path app_dir() const { return fake.tmp.path() / "opt/norvex"; }
    SidecarEnv sidecars() const {
        return {"com.norvex.app", [dir = app_dir()] { return dir / "norvex-app"; }};
    }
};

struct Answer {
    bool ok = false;
    base::Json value;
};

// One command through the shell's routing and the dispatcher, waiting for its answer.
inline Answer call(const CommandDispatcher& d, const std::string& name, const base::Json& args = base::Json::object()) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    shell::Responder r([p](bool ok, base::Json v) { p->set_value({ok, std::move(v)}); });
    shell::route_command(name, args, shell::Caller{}, r, nullptr,
                         [&d](const std::string& n, const base::Json& a, const shell::Caller& c, shell::Responder resp) {
                             return d(n, a, c, std::move(resp));
                         });
    r = shell::Responder();
    return f.get();
}

}  // namespace norvex::app::testing
