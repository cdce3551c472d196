/*
 * Checks the form-to-body conversion through its public function: the encoded file, the keys taken
 * from the query, and the refusals with their status and text. The last two tests run tables of
 * cases through one loop each.
 */
#include "tools/dev/multipart.hpp"

#include <gtest/gtest.h>

namespace norvex::tools {
namespace {

TEST(MultipartUploadTest, FileBecomesBase64AndName) {
    // The explicit length 6 keeps the bytes after the NUL, where a plain C string would end at 4.
    // The last three, 46 00 ff, encode to "RgD/", so the NUL and the non-UTF-8 byte are both
    // covered.
    auto r = multipart_upload_body({{"note", "", "ignored"}, {"file", "paper one.pdf", std::string("%PDF\0\xff", 6)}});
    ASSERT_TRUE(std::holds_alternative<base::Json>(r));
    const auto& body = std::get<base::Json>(r);
    EXPECT_EQ(body.at("file_b64"), "JVBERgD/");
    EXPECT_EQ(body.at("filename"), "paper one.pdf");
    // The `note` part must leave no member behind.
    EXPECT_EQ(body.size(), 2u);
}

TEST(MultipartUploadTest, TheImportsProjectAndConflictRuleComeFromTheQuery) {
    struct Case {
        QueryPairs query;
        base::Json want;  // the body's members besides the file's
    };
    const Case cases[] = {
        {{{"project_id", "7"}, {"on_conflict", "copy"}}, {{"project_id", 7}, {"on_conflict", "copy"}}},
        {{{"project_id", "7x"}}, {{"project_id", "7x"}}},
        {{{"project_id", ""}}, {{"project_id", ""}}},
        {{{"project_id", "3"}, {"project_id", "4"}}, {{"project_id", 3}}},
        {{{"sort", "title"}, {"filename", "other.bib"}}, base::Json::object()},
    };
    for (const auto& c : cases) {
        auto r = multipart_upload_body({{"file", "refs.bib", "@article{a,}"}}, c.query);
        ASSERT_TRUE(std::holds_alternative<base::Json>(r));
        auto body = std::get<base::Json>(r);
        // The last case sends its own `filename` in the query; the form's name has to win.
        EXPECT_EQ(body.at("filename"), "refs.bib") << c.want.dump();
        // With the file's two members gone, an exact comparison also catches a stray key such as
        // `sort`.
        body.erase("file_b64");
        body.erase("filename");
        EXPECT_EQ(body, c.want);
    }
}

TEST(MultipartUploadTest, Refusals) {
    struct Case {
        std::vector<FormPart> parts;
        int status;
        std::string detail;
    };
    // In the 413 case the file alone is exactly at the limit, and the one-byte second part tips
    // the total over.
    const Case cases[] = {
        {{{"upload", "a.pdf", "x"}}, 400, "multipart upload without a `file` field"},
        {{{"file", "a.pdf", "x"}, {"file", "b.pdf", "y"}}, 400, "multipart upload with more than one `file` field"},
        // Over the limit across the form, refused before any encoding.
        {{{"file", "a.pdf", std::string(kUploadLimitBytes, 'a')}, {"x", "", "1"}}, 413, "Upload rejected: file size exceeds 100 MB limit"},
    };
    for (const auto& c : cases) {
        auto r = multipart_upload_body(c.parts);
        // Asserted first, because std::get throws when the variant holds the other type.
        ASSERT_TRUE(std::holds_alternative<UploadRefusal>(r)) << c.detail;
        EXPECT_EQ(std::get<UploadRefusal>(r).status, c.status);
        EXPECT_EQ(std::get<UploadRefusal>(r).detail, c.detail);
    }
    // Exactly the limit passes.
    EXPECT_TRUE(std::holds_alternative<base::Json>(multipart_upload_body({{"file", "a.pdf", std::string(kUploadLimitBytes, 'a')}})));
}

}  // namespace
}  // namespace norvex::tools
