/*
 * Checks which texts yield a front-matter map and which maps count as a vault note.
 */
#include "core/formats/front_matter.hpp"

#include <gtest/gtest.h>

namespace norvex::core {
namespace {

TEST(FrontMatter, Parsing) {
    using M = FrontMatter;
    struct Case {
        const char* text;
        M want;
    };
    // In the third row the blanks round the first marker are ignored, ": empty key" is stored
    // under "", the line without a colon is skipped, and the later "url" replaces the first.
    const Case cases[] = {
        {"---\nnorvex-editor-vault: true\n---\nbody", {{"norvex-editor-vault", "true"}}},
        {"---\nnorvex-editor-vault: true\n", {}},  // never closed
        {"  ---  \r\nurl: http://x:1/a \r\n: empty key\nno colon\nurl: later\n---", {{"url", "later"}, {"", "empty key"}}},
        {"---\r\nk: v\r\n --- \r\nk: after", {{"k", "v"}}},
        {"text\n---\nk: v\n---", {}},
        {"", {}},
        {"---\rk: v\n---", {}},  // a lone carriage return does not end a line
    };
    for (const auto& cs : cases) EXPECT_EQ(parse_front_matter(cs.text), cs.want) << cs.text;

    struct Vault {
        M map;
        bool want;
    };
    // The value is trimmed and compared without ASCII case, but the key must match exactly.
    for (const auto& v : {Vault{{{"norvex-editor-vault", "TRUE"}}, true}, Vault{{{"norvex-editor-vault", " True "}}, true},
                          Vault{{{"norvex-editor-vault", "yes"}}, false}, Vault{{{"Norvex-Editor-Vault", "true"}}, false},
                          Vault{{}, false}}) {
        EXPECT_EQ(is_vault_front_matter(v.map), v.want);
    }
}

}  // namespace
}  // namespace norvex::core
