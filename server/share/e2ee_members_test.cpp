// Members and roles of encrypted shares between devices over the in-memory network: invites,
// role changes, revocations, co-admins, THE ADMIN and causal seniority.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/time.hpp"

#include "server/share/share_test_devices.hpp"

namespace norvex::server {
namespace {

using namespace share_test;

TEST_F(EncryptedDevices, EditorsConvergeThenADemotionAndARevocationShutTheMemberOut) {
    share_with_b("editor");
    EXPECT_EQ(received_role(), "editor");
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), (std::vector<std::string>{"arxiv:1"}));

    // Both edit; a host pass, a member pass and a host pass bring both libraries level.
    e2ee::add_paper(a, pid, "arxiv:3", "Gamma");
    e2ee::add_paper(b, b_pid, "arxiv:2", "Beta");
    sync(a);
    sync(b);
    sync(a);
    sync(b);
    const std::vector<std::string> all{"arxiv:1", "arxiv:2", "arxiv:3"};
    EXPECT_EQ(e2ee::papers_of(a, pid, id), all);
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), all);

    // A paper B puts in its trash is no removal from the share.
    core::with_app_db(*b.app.db, [](base::sql::Connection& c) { core::trash_paper(c, "arxiv:3"); });
    sync(b);
    sync(a);
    EXPECT_EQ(e2ee::papers_of(a, pid, id), all);

    // Each sees the other online.
    const std::vector<std::string> both = [&] {
        std::vector<std::string> v{e2ee::self_id(a), e2ee::self_id(b)};
        std::sort(v.begin(), v.end());
        return v;
    }();
    EXPECT_EQ(e2ee::presence_ids(a, id), both);
    EXPECT_EQ(e2ee::presence_ids(b, id), both);

    // The member downloads the shared PDF into its library.
    const auto got = e2ee::ok(b.call("POST", "/api/share/" + id + "/pdf", Json{{"source_id", "arxiv:1"}}));
    EXPECT_EQ(base::read_file(got["path"].get<std::string>()), pdf);
    // Renamed into place from the file it was decrypted into, which is gone; readable as every
    // library PDF is.
    const std::filesystem::path got_path = got["path"].get<std::string>();
    for (const auto& entry : std::filesystem::directory_iterator(got_path.parent_path())) {
        EXPECT_EQ(entry.path().extension(), ".pdf") << entry.path();
    }
    EXPECT_EQ(std::filesystem::status(got_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    // A device that was never invited has no such share at all.
    Device c{loop, network};
    EXPECT_EQ(answer(c.call("POST", "/api/share/" + id + "/pdf", Json{{"source_id", "arxiv:1"}})),
              "404 shared project not found: " + id);

    // Demoted to viewer: B's later edits never reach A.
    EXPECT_EQ(
        answer(a.call("POST", "/api/share/" + id + "/member/" + e2ee::self_id(b) + "/role", Json{{"role", "viewer"}})),
        "ok {\"member_id\":\"" + e2ee::self_id(b) + "\",\"role\":\"viewer\"}");
    sync(b);
    EXPECT_EQ(received_role(), "viewer");
    e2ee::add_paper(b, b_pid, "arxiv:4", "Delta");
    sync(b);
    sync(a);
    EXPECT_EQ(e2ee::papers_of(a, pid, id), all);

    // Revoked and re-keyed: what A adds afterwards never reaches B, who keeps the old content.
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", e2ee::self_id(b)}})),
              "ok {\"revoked\":true}");
    const auto rekeyed = e2ee::ok(a.call("POST", "/api/share/" + id + "/rekey"));
    EXPECT_EQ(rekeyed["rekeyed"], true);
    e2ee::add_paper(a, pid, "arxiv:5", "Epsilon", "%PDF-1.4\nlater\n%%EOF\n");
    sync(a);
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/sync")),
              "404 shared project not found: access revoked or removed");
    EXPECT_EQ(e2ee::received_papers(b, id), all);

    // With every member revoked THE ADMIN can unpublish.
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/unpublish")),
              "ok {\"unpublished\":true,\"share_id\":\"" + id + "\",\"e2ee\":true}");
}

// A member that was revoked, or removed, has left: its last heartbeat stays in the document but
// the host's presence no longer shows it, while the member's own list says its access is gone
// and that its syncs fail, and since when.
TEST_F(EncryptedDevices, ARevokedOrRemovedMemberIsNoLongerPresentAndItsListSaysSo) {
    for (const char* how : {"revoke", "remove"}) {
        SCOPED_TRACE(how);
        share_with_b("editor");
        sync(b);
        sync(a);
        const std::vector<std::string> both = [&] {
            std::vector<std::string> v{e2ee::self_id(a), e2ee::self_id(b)};
            std::sort(v.begin(), v.end());
            return v;
        }();
        ASSERT_EQ(e2ee::presence_ids(a, id), both);
        EXPECT_FALSE(received_entry().contains("revoked"));

        const std::string member = e2ee::self_id(b);
        if (std::string(how) == "revoke") {
            EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", member}})), "ok {\"revoked\":true}");
        } else {
            e2ee::ok(a.call("POST", "/api/share/" + id + "/member/" + member + "/remove"));
        }
        sync(a);
        EXPECT_EQ(e2ee::presence_ids(a, id), std::vector<std::string>{e2ee::self_id(a)});

        EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/sync")), "404 shared project not found: access revoked or removed");
        const auto first = received_entry();
        EXPECT_EQ(first.value("revoked", false), true) << first.dump();
        EXPECT_FALSE(first.contains("role")) << first.dump();
        EXPECT_EQ(first.value("sync_error", std::string()), "shared project not found: access revoked or removed");
        const auto since = first.value("sync_failing_since", std::string());
        EXPECT_TRUE(base::parse_rfc3339(since).has_value()) << since;
        EXPECT_FALSE(b.call("POST", "/api/share/" + id + "/sync").ok());
        EXPECT_EQ(received_entry().value("sync_failing_since", std::string()), since);

        // Leaving forgets the share here, so the next round starts from nothing.
        e2ee::ok(b.call("POST", "/api/share/received/" + id + "/leave"));
        e2ee::ok(a.call("POST", "/api/share/" + id + "/unpublish"));
    }
}

TEST_F(EncryptedDevices, ACoAdminManagesTheJoinedShareButIsNotTheAdmin) {
    share_with_b("editor");
    EXPECT_EQ(answer(b.call("GET", "/api/share/" + id + "/members")),
              "403 only admins and co-admins can manage members");
    e2ee::ok(a.call("POST", "/api/share/" + id + "/member/" + e2ee::self_id(b) + "/role", Json{{"role", "co-admin"}}));
    sync(b);
    // The role check asks about the member itself: B's own Admin level makes it manage.
    const auto members = e2ee::ok(b.call("GET", "/api/share/" + id + "/members"));
    EXPECT_EQ(members["self_member_id"], e2ee::self_id(b));
    EXPECT_EQ(members["self_role"], "co-admin");
    EXPECT_EQ(received_role(), "co-admin");
    // THE ADMIN stays A: B may not unpublish or revoke it.
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", e2ee::self_id(a)}})),
              "409 cannot revoke THE ADMIN; transfer the admin role first");
}

TEST_F(EncryptedDevices, MemberRouteErrors) {
    share_with_b("viewer");
    const std::string me = e2ee::self_id(a);
    const std::string bid = e2ee::self_id(b);
    const std::string code = e2ee::ok(b.call("GET", "/api/share/member_code"))["code"].get<std::string>();
    struct Case {
        Device* dev;
        const char* method;
        std::string path;
        std::optional<Json> body;
        std::string expected;
    };
    const std::string base = "/api/share/" + id;
    const std::vector<Case> cases{
        {&a, "POST", "/api/share/nope/invite", Json{{"member_code", code}, {"role", "viewer"}},
         "404 e2ee share nope not found"},
        {&a, "POST", base + "/invite", Json{{"role", "viewer"}}, "422 missing `member_code` in body"},
        {&a, "POST", base + "/invite", Json{{"member_code", code}}, "422 missing `role` in body"},
        {&a, "POST", base + "/revoke", Json{{"member_id", 5}}, "422 missing `member_id` in body"},
        {&a, "POST", base + "/member/" + bid + "/role", Json::object(), "422 missing `role` in body"},
        {&a, "POST", base + "/invite", Json{{"member_code", "ABCD"}, {"role", "viewer"}},
         "422 `member_code` must be lowercase hex"},
        {&a, "POST", base + "/invite", Json{{"member_code", code}, {"role", "co-admin"}},
         "422 invite as \"editor\" or \"viewer\"; promote to co-admin after they join"},
        {&a, "POST", base + "/invite", Json{{"member_code", code}, {"role", "owner"}},
         "422 role must be \"editor\" or \"viewer\""},
        {&a, "POST", base + "/invite", Json{{"member_code", code}, {"role", "editor"}},
         "409 member already holds a different role; revoke them first, then re-invite"},
        {&a, "POST", base + "/member/" + bid + "/role", Json{{"role", "admin"}},
         "409 THE ADMIN role moves via POST /api/share/{id}/transfer_admin"},
        {&a, "POST", base + "/member/zz/role", Json{{"role", "viewer"}}, "422 malformed member id"},
        {&a, "POST", base + "/member/" + me + "/role", Json{{"role", "editor"}}, "409 cannot change your own role"},
        {&a, "POST", base + "/revoke", Json{{"member_id", me}}, "409 cannot revoke yourself"},
        {&a, "POST", base + "/transfer_admin", Json{{"member_id", me}}, "409 this device already holds THE ADMIN role"},
        {&a, "POST", base + "/transfer_admin", Json{{"member_id", bid}},
         "409 the transfer target must be a co-admin; promote them first"},
        {&a, "POST", base + "/transfer_admin", Json{{"member_id", "x"}}, "422 malformed `member_id`"},
        {&a, "POST", base + "/member/" + std::string(64, 'a') + "/remove", std::nullopt,
         "404 member not found on this share"},
        {&b, "GET", base + "/members", std::nullopt, "403 only admins and co-admins can manage members"},
        {&b, "POST", base + "/invite", Json{{"member_code", code}, {"role", "viewer"}},
         "403 only admins and co-admins can manage members"},
        {&b, "POST", base + "/rekey", std::nullopt, "404 e2ee share " + id + " not found"},
        {&b, "POST", base + "/pdf", Json{{"source_id", "arxiv:9"}}, "404 paper arxiv:9 not in share"},
        {&b, "POST", base + "/unpublish", std::nullopt, "404 share " + id + " not found"},
        {&a, "POST", base + "/unpublish", std::nullopt, "ok"},
    };
    for (const auto& c : cases) {
        const auto r = c.dev->call(c.method, c.path, c.body);
        const std::string got = answer(r);
        if (c.expected == "ok") {
            // Unpublish revokes the viewer first: the host asks every candidate.
            EXPECT_TRUE(r.ok()) << c.path << ": " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.method << " " << c.path;
        }
    }
    EXPECT_EQ(answer(b.call("POST", base + "/sync")), "404 shared project not found: access revoked or removed");
}

TEST_F(ThreeMembers, TheMarkerThenTheRosterRootThenTheHostAndOnlyWhileTheyHoldAdmin) {
    using share::model::MemberMeta;
    const auto root = [](const std::string& m) { return MemberMeta{m, std::nullopt, "", std::nullopt}; };
    struct Case {
        const char* name;
        Device* dev;
        bool received;
        std::string marker;
        std::vector<MemberMeta> roster;
        std::optional<std::string> admin;
        bool manages;
        bool marker_ignored;
        std::optional<std::string> root_ignored;
    };
    const std::vector<Case> cases{
        {"the marker wins over the roster root", &a, false, bid, {root(aid)}, bid, true, false, {}},
        {"a demoted marker holder gives way to the roster root", &a, false, cid, {root(bid)}, bid, true, true, {}},
        {"neither holds Admin: the hosting device", &a, false, cid, {root(cid)}, aid, true, true, cid},
        {"a malformed marker holds no Admin; only the first root is tried",
         &a,
         false,
         "zz",
         {MemberMeta{bid, std::nullopt, "", aid}, root(cid), root(bid)},
         aid,
         true,
         true,
         cid},
        {"joined: the marker names the host", &b, true, aid, {root(aid)}, aid, true, false, {}},
        {"joined: the marker names this device", &b, true, bid, {root(aid)}, bid, true, false, {}},
        {"joined: nobody holds Admin, yet a co-admin manages",
         &b,
         true,
         cid,
         {root(cid)},
         std::nullopt,
         true,
         true,
         cid},
        {"joined: a demoted marker and an empty roster", &b, true, cid, {}, std::nullopt, true, true, {}},
        {"joined: a viewer manages nothing", &c, true, aid, {root(aid)}, aid, false, false, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        e2ee::seed_marker(*k.dev, id, k.marker);
        const std::string self = e2ee::self_id(*k.dev);
        std::optional<AdminLookup> lookup;
        const auto lines = e2ee::log_lines_during(
            [&] {
                lookup = lookup_admin_role(*k.dev->st, current_share_transport(*k.dev->st), id, k.roster, k.received);
            },
            "lacks mintrel Admin; ignoring");
        ASSERT_TRUE(lookup);
        EXPECT_EQ(lookup->self_member_id, self);
        EXPECT_EQ(lookup->admin, k.admin);
        EXPECT_EQ(lookup->manages, k.manages);
        EXPECT_EQ(lookup->is_admin, k.admin == self);
        std::vector<std::string> want;
        if (k.marker_ignored)
            want.push_back(fmt::format("share {}: admin marker holder {} lacks mintrel Admin; ignoring", id, k.marker));
        if (k.root_ignored)
            want.push_back(fmt::format("share {}: roster root {} lacks mintrel Admin; ignoring", id, *k.root_ignored));
        EXPECT_EQ(lines, want);
    }
}

// A member the co-admin invites reads the whole share, the host's papers and the co-admin's
// written before it joined, at its first sync, and nothing stays closed to it.
TEST_F(ThreeMembers, ACoAdminsInviteeReadsTheWholeShareAndMissesNoKey) {
    e2ee::add_paper(a, pid, "arxiv:2", "Beta");
    sync(a);
    e2ee::add_paper(b, b_pid, "arxiv:3", "Gamma");
    sync(b);
    sync(a);
    Device d{loop, network};
    const auto code = e2ee::ok(d.call("GET", "/api/share/member_code"))["code"].get<std::string>();
    const auto invite =
        e2ee::ok(b.call("POST", "/api/share/" + id + "/invite", Json{{"member_code", code}, {"role", "viewer"}}));
    const auto joined = e2ee::ok(d.call("POST", "/api/share/join", Json{{"ticket", invite["invite"]}}));
    EXPECT_EQ(joined["paper_count"], 3) << joined.dump();
    const auto d_pid = e2ee::ok(d.call("POST", "/api/share/received/" + id + "/import"))["project_fk"].get<int64_t>();
    const auto synced = e2ee::ok(d.call("POST", "/api/share/" + id + "/sync"));
    EXPECT_EQ(synced["no_key"], 0) << synced.dump();
    EXPECT_EQ(synced["failed"], 0) << synced.dump();
    EXPECT_FALSE(synced.contains("undecryptable")) << synced.dump();
    const std::vector<std::string> all{"arxiv:1", "arxiv:2", "arxiv:3"};
    EXPECT_EQ(e2ee::papers_of(d, d_pid, id), all);
    // The host's members who joined before say the same.
    const auto c_synced = e2ee::ok(c.call("POST", "/api/share/" + id + "/sync"));
    EXPECT_EQ(c_synced["no_key"], 0) << c_synced.dump();
    EXPECT_EQ(e2ee::received_papers(c, id), all);
}

// A co-admin may act on members it invited, yet not on one that became a co-admin: revoking
// and removing it is THE ADMIN's alone.
TEST_F(ThreeMembers, OnlyTheAdminRevokesOrRemovesACoAdmin) {
    Device d{loop, network};
    const auto code = e2ee::ok(d.call("GET", "/api/share/member_code"))["code"].get<std::string>();
    const auto invite =
        e2ee::ok(b.call("POST", "/api/share/" + id + "/invite", Json{{"member_code", code}, {"role", "viewer"}}));
    e2ee::ok(d.call("POST", "/api/share/join", Json{{"ticket", invite["invite"]}}));
    const std::string did = e2ee::self_id(d);
    sync(b);
    e2ee::ok(a.call("POST", "/api/share/" + id + "/member/" + did + "/role", Json{{"role", "co-admin"}}));
    sync(b);
    const auto role_on = [&](Device& at) {
        const auto members = e2ee::ok(at.call("GET", "/api/share/" + id + "/members"))["members"];
        for (const auto& m : members) {
            if (m["member_id"] == did) return m["role"].get<std::string>() + (m["revoked"] == true ? " revoked" : "");
        }
        return std::string("<missing>");
    };
    ASSERT_EQ(role_on(b), "co-admin");
    const std::string base = "/api/share/" + id;
    struct Case {
        const char* name;
        Device* dev;
        std::string path;
        std::optional<Json> body;
        std::string expected;
        bool d_stays;  // D keeps its role and reads on
    };
    const std::vector<Case> cases{
        {"the co-admin that invited it revokes", &b, base + "/revoke", Json{{"member_id", did}},
         "403 only THE ADMIN can revoke a co-admin", true},
        {"the co-admin that invited it removes", &b, base + "/member/" + did + "/remove", std::nullopt,
         "403 only THE ADMIN can revoke a co-admin", true},
        {"THE ADMIN revokes", &a, base + "/revoke", Json{{"member_id", did}}, "ok {\"revoked\":true}", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(answer(k.dev->call("POST", k.path, k.body)), k.expected);
        sync(b);
        const auto d_sync = answer(d.call("POST", base + "/sync"));
        if (k.d_stays) {
            EXPECT_EQ(role_on(a), "co-admin");
            EXPECT_EQ(d_sync.rfind("ok ", 0), 0u) << d_sync;
        } else {
            EXPECT_EQ(d_sync, "404 shared project not found: access revoked or removed");
            // THE ADMIN never invited D: its list still shows D, as revoked.
            EXPECT_EQ(role_on(a), "co-admin revoked");
            EXPECT_TRUE(role_on(b).ends_with(" revoked")) << role_on(b);
        }
    }
}

// On a joined share an empty roster passes causal seniority for every target: a roster that
// cannot be read must stop the change, not open it to everybody.
TEST_F(ThreeMembers, AnUnreadableRosterStopsAJoinedDevicesRevokeAndRemove) {
    const std::string revoke = "/api/share/" + id + "/revoke";
    const std::string seniority =
        "409 mintrel causal seniority: only the device that invited this member (or the project host) can revoke or "
        "demote them";
    EXPECT_EQ(answer(b.call("POST", revoke, Json{{"member_id", cid}})), seniority);
    e2ee::break_roster(b, id);
    const std::string unreadable = "502 share roster unreadable; cannot check causal seniority";
    EXPECT_EQ(answer(b.call("POST", revoke, Json{{"member_id", cid}})), unreadable);
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/member/" + cid + "/remove")), unreadable);
    // C keeps its place, as the host sees it.
    sync(b);
    const auto members = e2ee::ok(a.call("GET", "/api/share/" + id + "/members"))["members"];
    const auto it = std::find_if(members.begin(), members.end(), [&](const Json& m) { return m["member_id"] == cid; });
    ASSERT_NE(it, members.end());
    EXPECT_EQ((*it)["role"], "viewer");
    EXPECT_EQ((*it)["revoked"], false);
}

TEST(CausalSeniority, TheInvitationChainDecides) {
    using share::model::MemberMeta;
    const auto m = [](std::string id, std::optional<std::string> by) {
        return MemberMeta{std::move(id), {}, "", std::move(by)};
    };
    const std::vector<MemberMeta> roster{m("root", std::nullopt), m("b", "root"), m("c", "b"), m("d", "c")};
    const std::vector<MemberMeta> cycle{m("x", "y"), m("y", "z"), m("z", "x")};
    struct Case {
        const std::vector<MemberMeta>* roster;
        bool received;
        const char* actor;
        const char* target;
        bool ok;
    };
    const std::vector<Case> cases{
        {&roster, false, "anyone", "b", true},   // the host acts on everybody
        {&roster, true, "b", "c", true},         // its own invitee
        {&roster, true, "b", "d", true},         // down the chain
        {&roster, true, "c", "b", false},        // not up the chain
        {&roster, true, "b", "root", false},     // the root has no inviter
        {&roster, true, "b", "stranger", true},  // not on the roster
        {&cycle, true, "w", "x", false},         // a cycle that never meets the actor ends
        {&cycle, true, "z", "x", true},          // two links up the cycle
        {&cycle, true, "y", "x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(causal_seniority_ok(*c.roster, c.received, c.actor, c.target), c.ok) << c.actor << " on " << c.target;
    }
}

}  // namespace
}  // namespace norvex::server
