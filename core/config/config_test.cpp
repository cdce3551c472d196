/*
 * Exercises the settings, data directory and PDF library lookups against real files and the real
 * process environment. Tests that touch the environment hold an Env, which puts the old values
 * back when it goes out of scope. The settings tests share a fixture that points NORVEX_DATA_DIR
 * at a fresh temporary folder, so what one of them writes to user_settings.json is gone before the
 * next. Most cases sit in tables that pair an input with its exact expected result, error texts
 * included.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/config/config_embedded.hpp"
#include "core/error/service_error.hpp"

namespace {

using namespace norvex::core;
using norvex::base::Json;
namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class Env {
public:
    ~Env() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // A null value removes the variable, which is a different case from setting it to "". The old
    // value is copied into saved_ before the change, because the pointer from getenv need not
    // survive setenv.
    void set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    // An entry without a value means the variable was not set before, so the destructor unsets it
    // instead of leaving an empty one.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DataDir, Resolution) {
    struct Case {
        const char* data_dir;
        const char* home;
        const char* xdg;
        const char* expected;
    };
    // The rows show that the two variables treat relative paths differently: "rel/dir" in
    // NORVEX_DATA_DIR is taken as it stands, while "relative" in XDG_DATA_HOME is ignored in
    // favour of ~/.local/share. An empty value counts as unset for both.
    const Case cases[] = {
        {"/srv/lib", "/home/u", "/x", "/srv/lib"},
        {"rel/dir", "/home/u", nullptr, "rel/dir"},
        {"", "/home/u", nullptr, "/home/u/.local/share/com.norvex.app"},
        {nullptr, "/home/u", "/data", "/data/com.norvex.app"},
        {nullptr, "/home/u", "relative", "/home/u/.local/share/com.norvex.app"},
        {nullptr, "/home/u", "", "/home/u/.local/share/com.norvex.app"},
    };
    for (const auto& c : cases) {
        // Built inside the loop so that each row's variables are restored before the next row sets
        // its own.
        Env env;
        env.set("NORVEX_DATA_DIR", c.data_dir);
        env.set("HOME", c.home);
        env.set("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(data_dir(), fs::path(c.expected));
    }
    // without HOME the user database supplies the home folder
    Env env;
    env.set("NORVEX_DATA_DIR", nullptr);
    env.set("HOME", nullptr);
    env.set("XDG_DATA_HOME", nullptr);
    // The home folder now depends on the account that runs the test, so only the last path
    // component can be compared.
    EXPECT_EQ(data_dir().filename(), "com.norvex.app");
}


// The data directory holds the library, keys and tokens: one the user made open to others is
// narrowed to the owner, one of another user is left alone, a missing one is made private.
TEST(DataDir, PreparedOwnerOnly) {
    norvex::testing::TempDir tmp;
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Keeps the set-id and sticky bits as well as the permissions, which the "sticky" row
        // needs to tell 01700 from 0700.
        return st.st_mode & 07777;
    };
    struct Case {
        const char* name;
        int existing;  // -1: not there yet
        bool other_owner;
        mode_t expected;
    };
    // Narrowing clears just the group and other bits: 01777 becomes 01700, with the sticky bit
    // kept.
    const Case cases[] = {
        {"new/nested", -1, false, 0700}, {"open", 0777, false, 0700}, {"readable", 0755, false, 0700},
        {"private", 0700, false, 0700},  {"sticky", 01777, false, 01700}, {"theirs", 0777, true, 0777},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        const fs::path dir = tmp / cs.name;
        if (cs.existing >= 0) {
            fs::create_directories(dir);
            ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(cs.existing)), 0);
            if (cs.other_owner && ::chown(dir.c_str(), 4242, 4242) != 0) {
                continue;  // only root can hand a folder to someone else
            }
        }
        prepare_data_dir(dir);
        EXPECT_EQ(mode(dir), cs.expected);
        if (cs.existing < 0) {
            // For "new/nested" the parent "new" was missing too, and it must come out just as
            // private as the folder asked for.
            EXPECT_EQ(mode(dir.parent_path()), 0700u);
        }
    }
    // A regular file where the directory should be can be neither used nor created over, so the
    // call has to throw.
    norvex::base::write_file_atomic(tmp / "file", "x");
    EXPECT_THROW(prepare_data_dir(tmp / "file"), ServiceError);
}

// Gives each test its own data directory. dir_ is declared before env_, so env_ is destroyed first
// and NORVEX_DATA_DIR is restored before the folder it named is removed.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { env_.set("NORVEX_DATA_DIR", dir_.path().c_str()); }
    fs::path file() const { return dir_ / "user_settings.json"; }
    void write(const std::string& text) { norvex::base::write_file_atomic(file(), text); }
    norvex::testing::TempDir dir_;
    Env env_;
};

TEST_F(SettingsTest, DefaultsAreTheBuiltInFifteen) {
    const Json& d = default_settings();
    EXPECT_EQ(d.size(), 15u);
    // The first key is checked because the defaults keep the order of their text; a map sorted by
    // key could start elsewhere.
    EXPECT_EQ(d.begin().key(), "pdf_save_limit_mb");
    // the compiled-in text is the pretty form of the map, with a final newline
    EXPECT_EQ(norvex::core::embedded::default_settings_json.size(), 477u);
    EXPECT_EQ(norvex::core::embedded::default_settings_json, norvex::base::to_pretty(d) + "\n");
    Settings s = load_settings();  // no file
    EXPECT_EQ(*s.get("search_history_max"), 200);
    // A key with no override, credential or default answers nullptr, not a JSON null.
    EXPECT_EQ(s.get("ARXIV_MAILTO"), nullptr);
    EXPECT_EQ(*s.get("full_text_worker_enabled"), false);
}

TEST_F(SettingsTest, FileContents) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: loads
    };
    // An empty file is an error, unlike a missing one. The column counts the characters read: the
    // truncated object is six characters long, hence column 6.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "invalid type: array, expected a map"},
        {"{\"a\": ", "EOF while parsing a value at line 1 column 6"},
        {"{\"search_history_max\": 5, \"theme_overrides\": null, \"x\": \"y\"}", nullptr},
    };
    for (const auto& c : cases) {
        write(c.text);
        if (c.error) {
            try {
                load_settings();
                // Reached only when load_settings did not throw, which would otherwise let the row
                // pass unnoticed.
                ADD_FAILURE() << c.text;
            } catch (const ServiceError& e) {
                EXPECT_EQ(e.kind(), ServiceError::Internal);
                EXPECT_EQ(e.display(), c.error);
            }
        } else {
            Settings s = load_settings();
            EXPECT_EQ(*s.get("search_history_max"), 5);
            EXPECT_TRUE(s.get("theme_overrides")->is_null());  // a user null hides the default
            EXPECT_EQ(*s.get("x"), "y");
            EXPECT_EQ(*s.get("tex_rendering_enabled"), true);
        }
    }
}

TEST_F(SettingsTest, SaveKeepsLayoutOrderAndPrivacy) {
    save_user_settings(Json::object());
    EXPECT_EQ(norvex::testing::read_file(file()), "{}");
    // "b" goes in before "a", so the expected text fails if saving sorts the keys.
    Json m = Json::object();
    m["b"] = 1;
    m["a"] = Json::object({{"k", Json::array({1, 2})}});
    save_user_settings(m);
    EXPECT_EQ(norvex::testing::read_file(file()), "{\n  \"b\": 1,\n  \"a\": {\n    \"k\": [\n      1,\n      2\n    ]\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_settings().user_overrides(), m);
}

TEST_F(SettingsTest, ConcurrentUpdatesKeepEveryKey) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            for (int j = 0; j < 5; ++j) {
                // The key number i * 5 + j is unique per thread and step, from k0 to k39 (7 * 5 +
                // 4). One lost read-modify-write would leave fewer than 40 keys.
                update_user_settings([&](Json& m) { m["k" + std::to_string(i * 5 + j)] = j; });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_settings().user_overrides().size(), 40u);
}

TEST_F(SettingsTest, PdfLimit) {
    struct Case {
        const char* value;  // JSON text, nullptr: absent
        uint64_t bytes;
    };
    // The limit is MiB times 1048576. 17592186044415 is 2^44 - 1 and still fits, giving 2^64 -
    // 2^20; one more would be 2^64, so it is capped at UINT64_MAX. Zero, negatives, non-integers
    // (even 1024.0) and numbers beyond the signed 64-bit range fall back to 1 GiB.
    const Case cases[] = {
        {nullptr, 1073741824},       {"1", 1048576},           {"0", 1073741824},
        {"-5", 1073741824},          {"1024.0", 1073741824},   {"1024.5", 1073741824},
        {"\"5\"", 1073741824},       {"true", 1073741824},     {"null", 1073741824},
        {"17592186044415", 18446744073708503040ull},           {"17592186044416", UINT64_MAX},
        {"9223372036854775807", UINT64_MAX},                   {"18446744073709551615", 1073741824},
    };
    for (const auto& c : cases) {
        Json m = Json::object();
        if (c.value) m["pdf_save_limit_mb"] = norvex::base::parse_json(c.value);
        EXPECT_EQ(pdf_save_limit_bytes(Settings(m)), c.bytes) << (c.value ? c.value : "absent");
    }
    EXPECT_EQ(pdf_save_limit_bytes(Settings()), 1073741824u);  // the default 1024 MiB
}

TEST_F(SettingsTest, EnvironmentWinsOverSettings) {
    write(R"({"ARXIV_MAILTO": "me@example.org", "CROSSREF_MAILTO": 5})");
    // An empty variable does not hide the setting, so the address in the file is used.
    env_.set("ARXIV_MAILTO", "");
    env_.set("CROSSREF_MAILTO", nullptr);
    env_.set("OPENALEX_MAILTO", "env@example.org");
    EXPECT_EQ(read_env_setting("ARXIV_MAILTO"), "me@example.org");
    // The setting is the number 5, and a value that is not a string reads as "".
    EXPECT_EQ(read_env_setting("CROSSREF_MAILTO"), "");
    EXPECT_EQ(read_env_setting("OPENALEX_MAILTO"), "env@example.org");
    write("not json");
    // With the file broken, the reader answers "" and does not pass on the error that
    // load_settings throws.
    EXPECT_EQ(read_env_setting("ARXIV_MAILTO"), "");
}

// Depends on being the first lookup in this process, since the answer is kept from then on. The
// second variable change must therefore have no effect.
TEST(Pdfium, NoneWithoutLibraryAndFixedForTheProcess) {
    Env env;
    env.set("NORVEX_PDFIUM_LIB", nullptr);
    auto exe_dir = norvex::base::current_executable()->parent_path();
    ASSERT_FALSE(fs::exists(exe_dir / "pdfium" / "libpdfium.so"));
    EXPECT_EQ(pdfium_library_path(), std::nullopt);
    env.set("NORVEX_PDFIUM_LIB", "/opt/libpdfium.so");
    EXPECT_EQ(pdfium_library_path(), std::nullopt);
}

}  // namespace
