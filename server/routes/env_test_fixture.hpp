#pragma once

// Route tests whose handlers read the settings: the data directory of the temporary library is
// also the one the settings layer sees, the environment variables the settings routes read are
// cleared for the test, and credentials go to an in-memory keyring unless a test chooses the
// settings-file fallback.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/secret_store.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace norvex::server::testing {

class MemoryKeyring : public core::CredentialStore {
public:
    explicit MemoryKeyring(std::map<std::string, std::string>* items) : items_(items) {}
    std::optional<std::string> lookup(std::string_view key) override {
        if (auto it = items_->find(std::string(key)); it != items_->end()) return it->second;
        return std::nullopt;
    }
    void store(std::string_view key, std::string_view value) override {
        if (value.empty()) {
            items_->erase(std::string(key));
        } else {
            (*items_)[std::string(key)] = std::string(value);
        }
    }

private:
    std::map<std::string, std::string>* items_;
};

class SettingsApiTest : public ApiTest {
protected:
    static constexpr const char* kEnvNames[] = {"NORVEX_DATA_DIR", "CROSSREF_MAILTO", "OPENALEX_MAILTO",
                                                "ARXIV_MAILTO",    "GEMINI_API_KEY",  "OPENAI_API_KEY"};

    void SetUp() override {
        ApiTest::SetUp();
        for (const char* name : kEnvNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
            core::forget_env_override(name);
        }
        ::setenv("NORVEX_DATA_DIR", dir().c_str(), 1);
        use_keyring();
    }
    void TearDown() override {
        core::set_credential_store(nullptr);
        for (const auto& [name, value] : saved_) {
            core::forget_env_override(name);
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ApiTest::TearDown();
    }

    void use_keyring() { core::set_credential_store(std::make_unique<MemoryKeyring>(&keyring_)); }
    void use_settings_file() { core::set_credential_store(nullptr); }
    std::filesystem::path settings_file() const { return dir() / "user_settings.json"; }

    std::map<std::string, std::string> keyring_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace norvex::server::testing
