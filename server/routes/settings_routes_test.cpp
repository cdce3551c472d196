#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/error/route_error.hpp"
#include "server/routes/env_test_fixture.hpp"

namespace {

using norvex::base::parse_json;
using norvex::server::Json;
using norvex::server::testing::SettingsApiTest;

class SettingsRoutesTest : public SettingsApiTest {
protected:
    // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. After a
    // refusal the caller gets a null Json and the test carries on.
    Json patch_env(const std::string& key, const std::string& value) {
        auto r = call("PATCH", "/api/env", Json::object({{"key", key}, {"value", value}}));
        EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error().detail);
        return r.ok() ? r.value() : Json();
    }
    // Parses what is on disk now, so a check can tell what was stored from what a route answers.
    Json file() const { return parse_json(norvex::testing::read_file(settings_file())); }
    void write_file(const std::string& text) { norvex::base::write_file_atomic(settings_file(), text, 0600); }
};

TEST_F(SettingsRoutesTest, EnvPatchRefusesWhatItCannotSet) {
    // Key names are matched with their case, so the lower-case crossref_mailto is as unknown as
    // HOME. The explicit length 3 keeps the NUL inside the string; built from the literal alone,
    // the value would end after the a and be accepted as ordinary text.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object({{"key", "HOME"}, {"value", "/x"}}), "400 Key 'HOME' is not settable via this endpoint"},
        {Json::object({{"key", "crossref_mailto"}, {"value", "a@b"}}),
         "400 Key 'crossref_mailto' is not settable via this endpoint"},
        {Json::object({{"key", "ARXIV_MAILTO"}, {"value", std::string("a\0b", 3)}}),
         "400 value must not contain a NUL character"},
        {Json::object({{"key", "ARXIV_MAILTO"}}), "422 missing field `value`"},
    };
    for (const auto& [body, expected] : cases) {
        auto r = call("PATCH", "/api/env", body);
        ASSERT_FALSE(r.ok()) << body.dump();
        EXPECT_EQ(std::to_string(r.error().status) + " " + r.error().detail, expected);
    }
    // A refusal must leave no trace: neither a settings file nor a value that the process would
    // read.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(norvex::core::env_value("ARXIV_MAILTO"), std::nullopt);
}

TEST_F(SettingsRoutesTest, ApiKeyGoesToTheKeyringAndShowsOnlyAsSet) {
    EXPECT_EQ(patch_env("GEMINI_API_KEY", "gem-secret"), Json::object({{"ok", true}}));
    const Json s = ok("/api/settings");
    EXPECT_EQ(s["GEMINI_API_KEY_SET"], true);
    EXPECT_EQ(s["OPENAI_API_KEY_SET"], false);
    EXPECT_FALSE(s.contains("GEMINI_API_KEY"));
    // Searches the whole answer, so the secret would be found under whatever key it had slipped
    // in.
    EXPECT_EQ(s.dump().find("gem-secret"), std::string::npos);
    EXPECT_EQ(keyring_["GEMINI_API_KEY"], "gem-secret");
    EXPECT_FALSE(file().contains("GEMINI_API_KEY"));
    // The running process sees it without its environment being written.
    EXPECT_EQ(norvex::core::read_env_setting("GEMINI_API_KEY"), "gem-secret");
    EXPECT_EQ(std::getenv("GEMINI_API_KEY"), nullptr);
    // The key reaches child processes through the environment built for them, though getenv in
    // this process does not find it.
    const auto child = norvex::core::child_environment();
    EXPECT_NE(std::find(child.begin(), child.end(), "GEMINI_API_KEY=gem-secret"), child.end());
}

TEST_F(SettingsRoutesTest, WithoutAKeyringTheOwnerOnlyFileKeepsTheKey) {
    // Switches the fixture from the keyring to the settings file as the place for credentials, so
    // it has to come before the patch.
    use_settings_file();
    patch_env("OPENAI_API_KEY", "oa-secret");
    EXPECT_EQ(file()["OPENAI_API_KEY"], "oa-secret");
    struct stat st {};
    ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions, which must be read
    // and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Being stored in the plain file does not make the key part of the answer: it is still reduced
    // to its flag.
    const Json s = ok("/api/settings");
    EXPECT_EQ(s["OPENAI_API_KEY_SET"], true);
    EXPECT_FALSE(s.contains("OPENAI_API_KEY"));
}

TEST_F(SettingsRoutesTest, EffectiveSettingsKeepTheDefaultsOrder) {
    use_settings_file();
    // Each entry tries another rule: a key the defaults lack, an override of a default, an empty
    // key, a key of the wrong type, an address that the environment overrides and one that it does
    // not.
    write_file(R"({"zz_extra": 1, "search_history_max": 7, "OPENAI_API_KEY": "", "GEMINI_API_KEY": 5,
                  "CROSSREF_MAILTO": "stored@example.org", "OPENALEX_MAILTO": "kept@example.org"})");
    ::setenv("CROSSREF_MAILTO", "env@example.org", 1);
    ::setenv("ARXIV_MAILTO", "", 1);  // set, though empty: it still wins in this answer
    const Json s = ok("/api/settings");
    // The keys are gathered in the order the answer lists them, which the position checks below
    // depend on.
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    const auto& defaults = norvex::core::default_settings();
    ASSERT_GE(keys.size(), defaults.size());
    EXPECT_EQ(keys.front(), "pdf_save_limit_mb");
    // The file names search_history_max second, yet it must stand at index 4, where the defaults
    // have it.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "search_history_max") - keys.begin(), 4);  // in its default place
    // The relay token is answered only as its flag, standing where the token stands among the
    // defaults; an override the defaults lack follows them.
    size_t token_index = 0;
    for (const auto& [k, v] : defaults.items()) {
        if (k == "p2p_relay_auth_token") break;
        ++token_index;
    }
    // Guards the index used next: had the token been missing from the defaults, the loop would
    // have run to the end and token_index would equal the size.
    ASSERT_LT(token_index, defaults.size());
    EXPECT_EQ(keys[token_index], "p2p_relay_auth_token_SET");
    // The token's flag replaces the token one for one, so the defaults still fill the indexes 0 to
    // size - 1 and the first extra key stands at size.
    EXPECT_EQ(keys[defaults.size()], "zz_extra");
    EXPECT_EQ(s["search_history_max"], 7);
    EXPECT_EQ(s["CROSSREF_MAILTO"], "env@example.org");
    EXPECT_EQ(s["OPENALEX_MAILTO"], "kept@example.org");
    EXPECT_EQ(s["ARXIV_MAILTO"], "");
    EXPECT_EQ(s["GEMINI_API_KEY_SET"], false);  // not a text
    EXPECT_EQ(s["OPENAI_API_KEY_SET"], false);  // empty
    // The two API-key flags go last, then a contact address that only the environment has.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"GEMINI_API_KEY_SET", "OPENAI_API_KEY_SET", "ARXIV_MAILTO"}));
    // The flag must stand once, in the token's place, and not a second time with the API-key flags
    // at the end.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "p2p_relay_auth_token_SET"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "p2p_relay_auth_token"), 0);
    ::setenv("OPENAI_API_KEY", "from-env", 1);
    // The file still holds an empty OPENAI_API_KEY, so the flag can only have turned true through
    // the environment.
    EXPECT_EQ(ok("/api/settings")["OPENAI_API_KEY_SET"], true);
}

TEST_F(SettingsRoutesTest, PatchSettingsStoresValuesAsSentAndCredentialsApart) {
    // With no file and no updates the patch succeeds without creating one. This differs from a
    // damaged file, which even an empty patch replaces.
    EXPECT_EQ(call("PATCH", "/api/settings", Json::object({{"updates", Json::object()}})).value(),
              Json::object({{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(settings_file()));  // nothing to write

    auto r = call("PATCH", "/api/settings",
                  parse_json(R"({"updates": {"theme_overrides": null, "anything": [1],
                                             "p2p_relay_auth_token": "relay-secret"}})"));
    ASSERT_TRUE(r.ok()) << r.error().detail;
    // One patch is split in two: the token goes to the keyring, and the rest to the file
    // unchanged. A null is stored as a null and does not remove the key, and names unknown to the
    // defaults are accepted.
    EXPECT_EQ(file(), parse_json(R"({"theme_overrides": null, "anything": [1]})"));
    EXPECT_EQ(keyring_["p2p_relay_auth_token"], "relay-secret");
    // Like the API keys, the token is kept but never answered: only whether there is one.
    Json s = ok("/api/settings");
    EXPECT_FALSE(s.contains("p2p_relay_auth_token"));
    EXPECT_EQ(s["p2p_relay_auth_token_SET"], true);
    EXPECT_EQ(s.dump().find("relay-secret"), std::string::npos);
    EXPECT_TRUE(s["theme_overrides"].is_null());
    // Sending an empty text is how a stored token is cleared; the flag stays in the answer and
    // turns false.
    ASSERT_TRUE(call("PATCH", "/api/settings",
                     parse_json(R"({"updates": {"p2p_relay_auth_token": ""}})")).ok());
    s = ok("/api/settings");
    EXPECT_EQ(s["p2p_relay_auth_token_SET"], false);
    EXPECT_FALSE(s.contains("p2p_relay_auth_token"));

    // Updates that are not an object, and a request without a body, are both refused as malformed.
    EXPECT_EQ(call("PATCH", "/api/settings", Json::object({{"updates", 3}})).error().status, 422);
    EXPECT_EQ(call("PATCH", "/api/settings", std::nullopt).error().status, 422);
}

// A damaged settings file is set aside (kept whole, under a name the answer gives) by a read as
// by a change, and a sound file starts, so the application can always repair its settings itself.
TEST_F(SettingsRoutesTest, APatchSetsADamagedFileAsideAndWritesASoundOne) {
    // One damaged starting point with the change sent to it and the content expected in the fresh
    // file.
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: a folder stands at the file's name
        const char* method;
        const char* path;
        Json body;
        Json stored;  // what the new file holds afterwards
    };
    const Json theme = Json::object({{"updates", Json::object({{"theme_overrides", Json::object({{"bg", "#111"}})}})}});
    const Json stored_theme = Json::object({{"theme_overrides", Json::object({{"bg", "#111"}})}});
    // The damage ranges from broken JSON over valid JSON that is not an object to bytes that are
    // not UTF-8 and a folder in the file's place. The last two cases show that an empty patch
    // leaves an empty object behind, and that the environment route repairs the file as well.
    const Case cases[] = {
        {"truncated", std::string(R"({"theme_overrides": {"bg")"), "PATCH", "/api/settings", theme, stored_theme},
        {"not an object", std::string("[1, 2]"), "PATCH", "/api/settings", theme, stored_theme},
        {"empty", std::string(), "PATCH", "/api/settings", theme, stored_theme},
        {"not UTF-8", std::string("{\"a\": \"\xff\xfe\"}"), "PATCH", "/api/settings", theme, stored_theme},
        {"a folder", std::nullopt, "PATCH", "/api/settings", theme, stored_theme},
        {"no change", std::string("{oops"), "PATCH", "/api/settings", Json::object({{"updates", Json::object()}}),
         Json::object()},
        {"contact address", std::string("{oops"), "PATCH", "/api/env",
         Json::object({{"key", "ARXIV_MAILTO"}, {"value", "a@b.example"}}),
         Json::object({{"ARXIV_MAILTO", "a@b.example"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left a sound file here, and creating the folder needs the name to be
        // free.
        std::filesystem::remove_all(settings_file());
        if (c.content) {
            write_file(*c.content);
        } else {
            // The file inside lets the test see later that the folder was moved with its content.
            std::filesystem::create_directory(settings_file());
            norvex::base::write_file_atomic(settings_file() / "inside", "kept", 0600);
        }
        // Confirms that the damage is real. Loading by itself only throws; it is the routes that
        // set the file aside.
        EXPECT_THROW(norvex::core::load_settings(), norvex::core::ServiceError);

        auto r = call(c.method, c.path, c.body);
        ASSERT_TRUE(r.ok()) << r.error().status << " " << r.error().detail;
        ASSERT_TRUE(r.value().contains("settings_file_set_aside")) << r.value().dump();
        EXPECT_EQ(r.value()["ok"], true);
        const std::filesystem::path aside = r.value()["settings_file_set_aside"].get<std::string>();
        EXPECT_EQ(aside.parent_path(), dir());
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the name is left open because it varies from run to run.
        EXPECT_EQ(aside.filename().string().rfind("user_settings.json.damaged-", 0), 0u) << aside;
        if (c.content) {
            EXPECT_EQ(norvex::testing::read_file(aside), *c.content);
        } else {
            EXPECT_EQ(norvex::testing::read_file(aside / "inside"), "kept");
        }
        // The new file holds the patch alone: nothing is salvaged from the damaged text, and the
        // defaults are not written out.
        EXPECT_EQ(file(), c.stored);
        EXPECT_TRUE(call("GET", "/api/settings").ok());

        // The file is sound now: the next change reads it and sets nothing aside.
        auto again = call("PATCH", "/api/settings", Json::object({{"updates", Json::object({{"k", 1}})}}));
        ASSERT_TRUE(again.ok());
        // The exact comparison matters here, as it also proves that settings_file_set_aside is
        // absent from the answer.
        EXPECT_EQ(again.value(), Json::object({{"ok", true}}));
        std::filesystem::remove_all(aside);
    }
    // A second damage in the same second does not overwrite the first one set aside.
    write_file("{one");
    // An empty patch is enough to have the damaged file set aside, so both rounds differ only in
    // the text they damage it with.
    auto first = call("PATCH", "/api/settings", Json::object({{"updates", Json::object()}}));
    write_file("{two");
    auto second = call("PATCH", "/api/settings", Json::object({{"updates", Json::object()}}));
    ASSERT_TRUE(first.ok() && second.ok());
    const std::string a = first.value()["settings_file_set_aside"].get<std::string>();
    const std::string b = second.value()["settings_file_set_aside"].get<std::string>();
    // Both names are kept and both contents read back, since a shared name would have lost the
    // first text.
    EXPECT_NE(a, b);
    EXPECT_EQ(norvex::testing::read_file(a), "{one");
    EXPECT_EQ(norvex::testing::read_file(b), "{two");
}

// Reading while the file is damaged answers the defaults with the place the file went, instead
// of failing the settings page until the file is mended by hand.
TEST_F(SettingsRoutesTest, AReadSetsADamagedFileAsideAndAnswersTheDefaults) {
    use_settings_file();
    // Taken before any damage, this answer is the yardstick for what each later read must give.
    const auto sound = ok("/api/settings");
    ASSERT_FALSE(sound.contains("settings_file_set_aside"));
    // Text that does not parse, JSON of the wrong type and an empty file must all be treated
    // alike.
    for (const char* damaged : {"{oops", "[1]", ""}) {
        SCOPED_TRACE(damaged);
        write_file(damaged);
        const Json s = ok("/api/settings");
        ASSERT_TRUE(s.contains("settings_file_set_aside")) << s.dump();
        const std::filesystem::path aside = s["settings_file_set_aside"].get<std::string>();
        EXPECT_EQ(aside.parent_path(), dir());
        EXPECT_EQ(aside.filename().string().rfind("user_settings.json.damaged-", 0), 0u) << aside;
        EXPECT_EQ(norvex::testing::read_file(aside), damaged);
        // The defaults, in their order, with the note before the two API-key flags.
        Json rest = s;
        rest.erase("settings_file_set_aside");
        // Apart from the note, the answer must equal the one given before the damage.
        EXPECT_EQ(rest, sound);
        std::vector<std::string> keys;
        for (const auto& [k, v] : s.items()) keys.push_back(k);
        EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
                  (std::vector<std::string>{"settings_file_set_aside", "GEMINI_API_KEY_SET", "OPENAI_API_KEY_SET"}));
        // Set aside once: the next read finds a sound file.
        EXPECT_EQ(ok("/api/settings"), sound);
        std::filesystem::remove(aside);
    }
}

}  // namespace
