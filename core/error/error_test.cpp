/*
 * Checks the texts and statuses of ServiceError and RouteError, and how failures of the layers
 * below are converted. One test walks a table in the enum's order, comparing display, what, debug
 * and the RouteError made from each entry. Another throws sample exceptions through service_call
 * and looks at what comes out. None of the tests needs a database or a file.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/sql/sql.hpp"
#include "core/error/route_error.hpp"
#include "core/error/service_error.hpp"

namespace {

using norvex::core::RouteError;
using norvex::core::ServiceError;

TEST(ServiceError, EveryKindDisplaysDebugsAndMapsToItsStatus) {
    struct Case {
        ServiceError error;
        const char* display;
        const char* debug;
        uint16_t status;
    };
    // Rows stand in the enum's order, because the loop compares each error's index with its row
    // number. The first row uses the factory, since the two-argument constructor throws for
    // ProjectNotFound.
    const Case cases[] = {
        {ServiceError::project_not_found(-1), "Project -1 not found", "ProjectNotFound(-1)", 404},
        {{ServiceError::ProjectDeleted, "gone"}, "gone", "ProjectDeleted(\"gone\")", 400},
        {{ServiceError::PaperNotFound, "arxiv:1 \"x\""}, "Paper arxiv:1 \"x\" not found",
         "PaperNotFound(\"arxiv:1 \\\"x\\\"\")", 404},
        {{ServiceError::PdfImport, ""}, "Could not extract PDF metadata: ", "PdfImport(\"\")", 422},
        {{ServiceError::PaperLink, "m"}, "m", "PaperLink(\"m\")", 400},
        {{ServiceError::PdfTooLarge, "m"}, "m", "PdfTooLarge(\"m\")", 413},
        {{ServiceError::ArxivNotFound, "m"}, "m", "ArxivNotFound(\"m\")", 404},
        {{ServiceError::ArxivUaBlocked, "m"}, "m", "ArxivUaBlocked(\"m\")", 502},
        {{ServiceError::ArxivRatelimit, "m"}, "m", "ArxivRatelimit(\"m\")", 502},
        {{ServiceError::OpenAlexNotFound, "m"}, "m", "OpenAlexNotFound(\"m\")", 404},
        {{ServiceError::OpenAlexHttp, "m"}, "m", "OpenAlexHttp(\"m\")", 502},
        {{ServiceError::OpenAlexInput, "m"}, "m", "OpenAlexInput(\"m\")", 400},
        {{ServiceError::ProjectImport, "m"}, "m", "ProjectImport(\"m\")", 422},
        {{ServiceError::NotFound, "m"}, "m", "NotFound(\"m\")", 404},
        {{ServiceError::BadRequest, "m"}, "m", "BadRequest(\"m\")", 400},
        {{ServiceError::Conflict, "m"}, "m", "Conflict(\"m\")", 409},
        {{ServiceError::Validation, "m"}, "m", "Validation(\"m\")", 422},
        {{ServiceError::Upstream, "m"}, "m", "Upstream(\"m\")", 502},
        {{ServiceError::Internal, ""}, "", "Internal(\"\")", 500},
    };
    // A kind added with its count but without a row here stops the build.
    static_assert(std::size(cases) == ServiceError::kKindCount);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(c.error.index(), i);
        EXPECT_EQ(c.error.display(), c.display) << i;
        EXPECT_STREQ(c.error.what(), c.display) << i;
        EXPECT_EQ(c.error.debug(), c.debug) << i;
        auto r = RouteError::from_service_error(c.error);
        EXPECT_EQ(r.status, c.status) << i;
        EXPECT_EQ(r.detail, c.display) << i;
    }
    EXPECT_EQ(ServiceError::project_not_found(42).display(), "Project 42 not found");
}

TEST(ServiceError, LowerLevelFailuresBecomeInternal) {
    auto io = ServiceError::from_io(std::system_error(ENOENT, std::generic_category(), "open /x"));
    // The errno is not looked at: even ENOENT becomes Internal, and what() supplies both the
    // context and the system's text.
    EXPECT_EQ(io.kind(), ServiceError::Internal);  // not NotFound
    EXPECT_EQ(io.display(), "open /x: No such file or directory");

    // Runs the thrower through service_call and hands back the ServiceError by value, so its kind
    // and text can be checked after the catch.
    auto convert = [](auto thrower) -> ServiceError {
        try {
            norvex::core::service_call(thrower);
        } catch (const ServiceError& e) {
            return e;
        }
        // Reached only if the thrower returns normally. BadRequest is a kind that none of the
        // checks below expects, so they would fail.
        return ServiceError(ServiceError::BadRequest, "nothing thrown");
    };
    auto sql = convert([] { throw norvex::base::sql::SqlError("UNIQUE constraint failed: TAG.TAG", 2067); });
    EXPECT_EQ(sql.debug(), "Internal(\"UNIQUE constraint failed: TAG.TAG\")");
    auto json = convert([] { norvex::base::parse_json(""); });
    EXPECT_EQ(json.display(), "EOF while parsing a value at line 1 column 0");
    auto kept = convert([] { throw ServiceError(ServiceError::Conflict, "busy"); });
    EXPECT_EQ(kept.kind(), ServiceError::Conflict);
    // A RouteError already is the answer of a route, so it must pass with its type unchanged
    // instead of becoming Internal.
    EXPECT_THROW(norvex::core::service_call([] { throw RouteError(404, "route not found"); }), RouteError);
}

TEST(RouteError, KeepsItsTextVerbatim) {
    RouteError e(404, "route not found");
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.detail, "route not found");
}

}  // namespace
