#include "core/config/secret_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"

namespace {

using namespace norvex::core;
using norvex::base::Json;

// Stands in for the desktop's keyring; remembers what reached it.
class MemoryStore : public CredentialStore {
public:
    explicit MemoryStore(std::map<std::string, std::string>* items) : items_(items) {}
    std::optional<std::string> lookup(std::string_view key) override {
        ++*lookups;
        if (auto it = items_->find(std::string(key)); it != items_->end()) return it->second;
        return std::nullopt;
    }
    void store(std::string_view key, std::string_view value) override {
        if (fail) throw ServiceError(ServiceError::Internal, "keyring locked");
        if (value.empty()) {
            items_->erase(std::string(key));
        } else {
            (*items_)[std::string(key)] = std::string(value);
        }
    }
    std::map<std::string, std::string>* items_;
    int* lookups = nullptr;
    bool fail = false;
};

class CredentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("NORVEX_DATA_DIR");
        old_dir_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("NORVEX_DATA_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        set_credential_store(nullptr);
        if (old_dir_) {
            ::setenv("NORVEX_DATA_DIR", old_dir_->c_str(), 1);
        } else {
            ::unsetenv("NORVEX_DATA_DIR");
        }
    }
    MemoryStore* install() {
        auto store = std::make_unique<MemoryStore>(&items_);
        store->lookups = &lookups_;
        MemoryStore* raw = store.get();
        set_credential_store(std::move(store));
        return raw;
    }
    Json file() const { return norvex::base::parse_json(norvex::testing::read_file(dir_ / "user_settings.json")); }

    norvex::testing::TempDir dir_;
    std::optional<std::string> old_dir_;
    std::map<std::string, std::string> items_;
    int lookups_ = 0;
};

TEST_F(CredentialTest, CredentialsLeaveTheFileWhileAStoreIsThere) {
    MemoryStore* store = install();
    Json m = Json::object();
    m["theme_overrides"] = Json::object();
    m["GEMINI_API_KEY"] = "g-secret";
    m["p2p_relay_auth_token"] = "relay-secret";
    m["OPENAI_API_KEY"] = 5;  // not a text: nothing is kept for it
    save_user_settings(m);
    EXPECT_EQ(file(), Json::object({{"theme_overrides", Json::object()}}));
    EXPECT_EQ(items_, (std::map<std::string, std::string>{{"GEMINI_API_KEY", "g-secret"},
                                                          {"p2p_relay_auth_token", "relay-secret"}}));

    Settings s = load_settings();
    EXPECT_EQ(*s.get("GEMINI_API_KEY"), "g-secret");
    EXPECT_EQ(*s.get("p2p_relay_auth_token"), "relay-secret");  // over the default ""
    EXPECT_EQ(s.get("OPENAI_API_KEY"), nullptr);
    EXPECT_FALSE(s.user_overrides().contains("GEMINI_API_KEY"));
    EXPECT_EQ(read_env_setting("GEMINI_API_KEY"), "g-secret");
    const int after_first = lookups_;
    load_settings();
    EXPECT_EQ(lookups_, after_first);  // remembered, the service is asked once per key

    // The empty text removes the credential; the default shows again.
    update_user_settings([](Json& o) { o["p2p_relay_auth_token"] = ""; });
    EXPECT_EQ(items_.count("p2p_relay_auth_token"), 0u);
    EXPECT_EQ(*load_settings().get("p2p_relay_auth_token"), "");

    // A copy that an older version left in the file moves over at the next write.
    norvex::base::write_file_atomic(dir_ / "user_settings.json", R"({"OPENAI_API_KEY": "old-clear"})", 0600);
    update_user_settings([](Json& o) { o["x"] = 1; });
    EXPECT_EQ(file(), Json::object({{"x", 1}}));
    EXPECT_EQ(items_["OPENAI_API_KEY"], "old-clear");

    // A store that refuses (a locked keyring, a cancelled prompt) loses nothing: the credential
    // stays in the owner-only file beside the other keys of the same change, and wins over the
    // keyring's older copy; the log names the key, never the value.
    store->fail = true;
    std::vector<std::string> lines;
    norvex::base::set_log_sink([](std::string_view line, void* user) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(line);
    }, &lines);
    items_["p2p_relay_auth_token"] = "older";
    load_settings();
    const int before_refusal = lookups_;
    update_user_settings([](Json& o) {
        o["p2p_relay_auth_token"] = "typed-now";
        o["p2p_relay_url"] = "https://relay.example/";
    });
    EXPECT_EQ(file(), Json::object({{"x", 1}, {"p2p_relay_auth_token", "typed-now"}, {"p2p_relay_url", "https://relay.example/"}}));
    EXPECT_EQ(*load_settings().get("p2p_relay_auth_token"), "typed-now");
    EXPECT_EQ(lookups_, before_refusal) << "a refused store sent the next read to the keyring again";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("p2p_relay_auth_token"), std::string::npos);
    EXPECT_EQ(lines[0].find("typed-now"), std::string::npos);
    // Later writes leave that copy alone and do not ask the keyring again.
    update_user_settings([](Json& o) { o["y"] = 2; });
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(file()["p2p_relay_auth_token"], "typed-now");
    // Once the keyring takes a new value, the file's copy goes.
    store->fail = false;
    update_user_settings([](Json& o) { o["p2p_relay_auth_token"] = "typed-later"; });
    norvex::base::set_log_sink(nullptr, nullptr);
    EXPECT_FALSE(file().contains("p2p_relay_auth_token"));
    EXPECT_EQ(items_["p2p_relay_auth_token"], "typed-later");
}

TEST_F(CredentialTest, WithoutAStoreTheFileKeepsThemAndSaysSoOnce) {
    set_credential_store(nullptr);
    std::vector<std::string> lines;
    norvex::base::set_log_sink([](std::string_view line, void* user) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(line);
    }, &lines);
    save_user_settings(Json::object({{"GEMINI_API_KEY", "key-one"}}));
    save_user_settings(Json::object({{"GEMINI_API_KEY", "key-two"}, {"OPENAI_API_KEY", "key-three"}}));
    norvex::base::set_log_sink(nullptr, nullptr);
    EXPECT_EQ(file(), Json::object({{"GEMINI_API_KEY", "key-two"}, {"OPENAI_API_KEY", "key-three"}}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no Secret Service"), std::string::npos);
    EXPECT_EQ(lines[0].find("key-"), std::string::npos);
    EXPECT_EQ(*load_settings().get("GEMINI_API_KEY"), "key-two");
}

TEST(SecretService, NoneWithoutASessionBus) {
    const char* names[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    std::vector<std::optional<std::string>> old;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        old.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(n);
    }
    EXPECT_EQ(open_secret_service_store(), nullptr);
    for (size_t i = 0; i < old.size(); ++i) {
        if (old[i]) ::setenv(names[i], old[i]->c_str(), 1);
    }
}

// The libsecret path against a real Secret Service: secret_service_check.sh starts one on a
// private session bus and sets NORVEX_SECRET_SERVICE_TEST; elsewhere there is none to use.
TEST_F(CredentialTest, SecretServiceKeepsCredentialsPerDataDirectoryOnARealService) {
    const char* flag = std::getenv("NORVEX_SECRET_SERVICE_TEST");
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "runs under secret_service_check.sh";
    auto service = open_secret_service_store();
    ASSERT_NE(service, nullptr) << "no Secret Service answered on the private bus";
    EXPECT_EQ(service->lookup("GEMINI_API_KEY"), std::nullopt);
    service->store("GEMINI_API_KEY", "gem-one");
    service->store("GEMINI_API_KEY", "gem-two");  // replaces, never a second item
    service->store("OPENAI_API_KEY", "oa-one");
    EXPECT_EQ(service->lookup("GEMINI_API_KEY"), "gem-two");
    EXPECT_EQ(service->lookup("OPENAI_API_KEY"), "oa-one");

    // Another library of the same user sees none of it.
    norvex::testing::TempDir other;
    ::setenv("NORVEX_DATA_DIR", other.path().c_str(), 1);
    EXPECT_EQ(service->lookup("GEMINI_API_KEY"), std::nullopt);
    ::setenv("NORVEX_DATA_DIR", dir_.path().c_str(), 1);

    // The settings layer over the service: the key leaves the file and comes back on reading,
    // also through a store opened afresh, as the next start of the application would.
    set_credential_store(open_secret_service_store());
    save_user_settings(Json{{"theme_overrides", Json::object()}, {"p2p_relay_auth_token", "relay-1"}});
    EXPECT_EQ(file(), (Json{{"theme_overrides", Json::object()}}));
    set_credential_store(open_secret_service_store());
    EXPECT_EQ(*load_settings().get("p2p_relay_auth_token"), "relay-1");
    EXPECT_EQ(*load_settings().get("GEMINI_API_KEY"), "gem-two");

    // The empty value removes the item.
    service->store("GEMINI_API_KEY", "");
    EXPECT_EQ(open_secret_service_store()->lookup("GEMINI_API_KEY"), std::nullopt);
    EXPECT_EQ(service->lookup("OPENAI_API_KEY"), "oa-one");
}

TEST(EnvOverrides, ReachReadersAndChildrenWithoutTouchingTheEnvironment) {
    ::setenv("NORVEX_TEST_OVERRIDDEN", "from-env", 1);
    EXPECT_EQ(env_value("NORVEX_TEST_OVERRIDDEN"), "from-env");
    EXPECT_EQ(env_value("NORVEX_TEST_NEVER_SET"), std::nullopt);
    set_env_override("NORVEX_TEST_OVERRIDDEN", "from-override");
    set_env_override("NORVEX_TEST_ADDED", "");
    EXPECT_STREQ(std::getenv("NORVEX_TEST_OVERRIDDEN"), "from-env");
    EXPECT_EQ(std::getenv("NORVEX_TEST_ADDED"), nullptr);
    EXPECT_EQ(env_value("NORVEX_TEST_OVERRIDDEN"), "from-override");
    EXPECT_EQ(read_env_setting("NORVEX_TEST_OVERRIDDEN"), "from-override");
    EXPECT_EQ(env_value("NORVEX_TEST_ADDED"), "");

    const auto child = child_environment();
    auto count = [&](const std::string& prefix) {
        return std::count_if(child.begin(), child.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("NORVEX_TEST_OVERRIDDEN="), 1);
    EXPECT_NE(std::find(child.begin(), child.end(), "NORVEX_TEST_OVERRIDDEN=from-override"), child.end());
    EXPECT_NE(std::find(child.begin(), child.end(), "NORVEX_TEST_ADDED="), child.end());
    EXPECT_EQ(count("PATH="), std::getenv("PATH") ? 1 : 0);
}

}  // namespace
