#pragma once

// Who manages an encrypted share and who THE ADMIN is, and the checks before a member is revoked
// or removed: the member's level in the membership document, the admin marker and the roster of
// the share's document, asked of the node under one deadline.

#include <optional>
#include <string>
#include <vector>

#include "mintrel/access.hpp"
#include "server/share/e2ee_common.hpp"
#include "share/model/roster.hpp"

namespace norvex::server {

struct AdminLookup {
    std::string self_member_id;
    std::optional<std::string> admin;
    bool manages = false;
    bool is_admin = false;
};

struct RevokeCheck {
    std::string member_id;
    std::vector<share::model::MemberMeta> roster;
    std::optional<mintrel::Access> access;
};

std::optional<std::string> share_role_word(const AdminLookup& lookup, mintrel::Access level,
                                           const std::string& member_id);

// Whether the member (64 hex digits) holds Admin in the share; false for a malformed id.
bool is_member_admin(ShareState& st, const TransportHandle& t, const std::string& share_id,
                     const std::string& member_id, CheckDeadline deadline = std::nullopt);
AdminLookup lookup_admin_role(ShareState& st, const TransportHandle& t, const std::string& share_id,
                              const std::vector<share::model::MemberMeta>& roster, bool received,
                              CheckDeadline deadline = std::nullopt);
bool causal_seniority_ok(const std::vector<share::model::MemberMeta>& roster, bool received, const std::string& actor,
                         const std::string& target);
RevokeCheck revoke_member_checked(ShareState& st, const TransportHandle& t, const std::string& share_id,
                                  const std::string& member_id, bool received, CheckDeadline deadline = std::nullopt);

// Every member's access asked at once, all under one deadline, so the answer waits for the
// slowest member rather than for their sum. A member id that does not parse, a query that
// fails and one still unanswered at the deadline give no answer (the outer none); a member
// without access answers the inner none.
std::vector<std::optional<std::optional<mintrel::Access>>> ask_access_together(ShareState& st, const TransportHandle& t,
                                                                               const std::string& id,
                                                                               const std::vector<std::string>& member_ids,
                                                                               base::rt::SteadyTime deadline);

// The roster read under its deadline and copied to the roster sidecar; empty on any failure.
std::vector<share::model::MemberMeta> refresh_roster(ShareState& st, const TransportHandle& t, const std::string& id,
                                                     CheckDeadline deadline = std::nullopt);

}  // namespace norvex::server
