/*
 * Runs a table of share-layer errors through route_error_from_share_error and compares the status
 * and the text of each answer. The cases show where the kind alone does not decide: a wrapped
 * service error answers 404 or 422 after its own kind, and a crdt error is 500 until it names a
 * field, which makes it 422.
 */
#include "server/wire/share_errors.hpp"

#include <gtest/gtest.h>

namespace norvex::server {
namespace {

using share::model::ShareError;

TEST(ShareErrors, EveryKindAnswersItsStatusAndText) {
    struct Case {
        ShareError error;
        uint16_t status;
        const char* detail;
    };
    const Case cases[] = {
        {ShareError::not_found("p7"), 404, "shared project not found: p7"},
        {ShareError::service(core::ServiceError::project_not_found(3)), 404, "Project 3 not found"},
        {ShareError::service(core::ServiceError(core::ServiceError::Validation, "bad")), 422, "bad"},
        {ShareError::io_message("disk full"), 500, "share io error: disk full"},
        {ShareError::transport("down"), 502, "transport error: down"},
        {ShareError::crdt("broken"), 500, "crdt error: broken"},
        {ShareError::crdt_at("unexpected text", "papers[0].title", "paper \"x\""), 422,
         "crdt error: papers[0].title of paper \"x\": unexpected text"},
        {ShareError::too_large("big"), 413, "too large: big"},
        {ShareError::role_conflict(), 409, "member already holds a different role; revoke them first, then re-invite"},
        {ShareError::last_reader(), 409, "role change would remove the project's last reader"},
    };
    for (const auto& c : cases) {
        const auto r = route_error_from_share_error(c.error);
        // EXPECT lets the loop go on after a mismatch, and the printed text tells which case
        // failed.
        EXPECT_EQ(r.status, c.status) << c.detail;
        EXPECT_EQ(r.detail, c.detail);
    }
}

}  // namespace
}  // namespace norvex::server
