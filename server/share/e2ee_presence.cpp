/*
 * Keeps this device's presence entry in encrypted shares up to date and builds the answer of the
 * presence route. A sync pass hands its copy of the node's document to note_presence_seen, which
 * files the presence list under that document's heads in the sync memo; publish_presence then
 * skips the node when the heads still match and the entry needs no write. A process-wide set of
 * share ids, behind its own mutex, decides whether a heartbeat keeps the reading already shown or
 * clears it. update_presence sets or clears the reading itself, share by share.
 */
#include "server/share/e2ee_presence.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/config/config.hpp"
#include "p2p/transport/e2ee.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/e2ee_roles.hpp"
#include "server/share/sync_memo.hpp"
#include "share/model/roster.hpp"

namespace norvex::server {

namespace {
namespace model = share::model;
using base::Json;
using mintrel::Access;
}  // namespace

namespace {

std::mutex& presence_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<std::string>& presence_shares() {
    static std::unordered_set<std::string> s;
    return s;
}
// The set lives in memory only. After a restart a share is unknown until its first heartbeat,
// which therefore clears a reading left over from the earlier run.
void mark_presence_share(const std::string& id) {
    std::lock_guard lock(presence_mutex());
    presence_shares().insert(id);
}
bool presence_share_known(const std::string& id) {
    std::lock_guard lock(presence_mutex());
    return presence_shares().count(id) != 0;
}

// Reads the settings afresh on each call. A missing key, a value that is not a boolean and
// unreadable settings count as off, so a reading is shown only after an explicit true.
bool presence_reading_enabled() {
    try {
        const auto settings = core::load_settings();
        const auto* v = settings.get("share_presence_reading");
        return v != nullptr && v->is_boolean() && v->get<bool>();
    } catch (const std::exception& e) {
        base::logf("share sync: settings unreadable, presence reading off: {}", e.what());
        return false;
    }
}

}  // namespace

void forget_presence_share(const std::string& id) {
    std::lock_guard lock(presence_mutex());
    presence_shares().erase(id);
}

namespace {

// Whether the write below would change the node's document. Only a node document whose heads are
// those the list was read at can be answered for without asking the node. `update` is asked for
// only where its answer counts: keeping and clearing a reading differ only for an entry of this
// device's that shows one, so a pass over an entry without one reads no settings.
bool heartbeat_due(ShareState& st, const TransportHandle& t, const std::string& id,
                   const std::optional<automerge::Heads>& node_heads,
                   const std::function<model::ReadingUpdate()>& update) {
    if (!node_heads) return true;
    auto seen = share_sync_memo(st).presence_seen(id);
    // A list read at other heads may lack a change the node has since taken in, so it cannot prove
    // the write needless.
    if (!seen || seen->heads != *node_heads) return true;
    try {
        const std::string me = model::hex_id32(p2p::transport::e2ee_local_id(*t));
        const auto mine = std::find_if(seen->entries.begin(), seen->entries.end(),
                                       [&](const model::PresenceEntry& e) { return e.member_id == me; });
        const bool reading_shown = mine != seen->entries.end() && mine->reading.has_value();
        return model::upsert_presence(seen->entries, me, base::utc_now(),
                                      reading_shown ? update() : model::ReadingUpdate::clear());
    } catch (const std::exception&) {
        // Being due is the fallback: a needless write costs one node call, while a wrongly skipped
        // one would let the entry go stale.
        return true;
    }
}

}  // namespace

void note_presence_seen(ShareState& st, const std::string& id, const automerge::Document& node_doc) {
    auto& memo = share_sync_memo(st);
    try {
        memo.saw_presence(id, PresenceSeen{node_doc.heads(), model::read_presence_strict(node_doc)});
    } catch (const std::exception&) {
        // A list that cannot be read must not leave the older one in place; with nothing
        // remembered, heartbeat_due answers true and the node is asked.
        memo.forget_presence(id);
    }
}

bool publish_presence(ShareState& st, const TransportHandle& t, const std::string& id,
                      const std::optional<automerge::Heads>& node_heads) {
    // Filled on first use, so one call reads the settings at most once and the check and the write
    // go by the same choice.
    std::optional<model::ReadingUpdate> chosen;
    const auto update_now = [&] {
        if (!chosen) {
            chosen = presence_share_known(id) && presence_reading_enabled() ? model::ReadingUpdate::keep()
                                                                            : model::ReadingUpdate::clear();
        }
        return *chosen;
    };
    if (!heartbeat_due(st, t, id, node_heads, update_now)) {
        // The entry already shows what this pass would write, so the share counts as known and
        // later heartbeats may keep a reading.
        mark_presence_share(id);
        return false;
    }
    const auto update = update_now();
    share_sync_memo(st).asked_heartbeat();
    try {
        run_on_node<bool>(st, kShareOpTimeout, "presence timed out", [t, id, update]() -> asio::awaitable<bool> {
            co_return co_await p2p::transport::write_presence(*t, id, update, base::utc_now());
        });
        mark_presence_share(id);
    } catch (const RouteError& e) {
        // A failed heartbeat does not mark the share: if it was unknown it stays so, and the next
        // heartbeat clears the reading again.
        base::logf("share sync {}: presence heartbeat: {}", id, e.detail);
    } catch (const std::exception& e) {
        base::logf("share sync {}: presence heartbeat: {}", id, e.what());
    }
    // True even after a failure, since a write that timed out here may still have reached the
    // node's document.
    return true;
}

Json get_presence(ShareState& st, const std::string& id) {
    locate_e2ee_share(st, id);
    auto t = share_transport_or_err(st);
    const auto roster = refresh_roster(st, t, id);
    auto entries = with_share_timeout<std::vector<model::PresenceEntry>>(
        st, "presence", [t, id]() -> asio::awaitable<std::vector<model::PresenceEntry>> {
            co_return co_await p2p::transport::read_share_presence(*t, id);
        });
    const auto rows = model::presence_rows(std::move(entries), roster, base::utc_now());
    const std::string self = self_hex(t);
    // A member the membership answers for with no access at all (revoked, removed) has left the
    // share: its last heartbeat stays in the document, but it is no member to be shown. One
    // whose query failed or ran out of time keeps its row as the window decides.
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.member_id);
    const auto access = ask_access_together(st, t, id, ids, share_op_deadline(st));
    Json members = Json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // The outer optional is empty when the query gave no answer, the inner one when the answer
        // was no access. So no answer keeps the row, while an empty answer or Relay drops it. This
        // device's own row stays whatever the answer.
        const bool gone = r.member_id != self && access[i] && (!*access[i] || **access[i] == Access::Relay);
        if (gone) continue;
        Json o = Json::object();
        o["member_id"] = r.member_id;
        o["name"] = r.name ? Json(*r.name) : Json(nullptr);
        o["last_seen"] = r.last_seen;
        o["online"] = r.online;
        o["reading"] = r.reading ? Json(*r.reading) : Json(nullptr);
        members.push_back(std::move(o));
    }
    Json out = Json::object();
    out["members"] = std::move(members);
    out["self_member_id"] = self;
    return out;
}

Json update_presence(ShareState& st, const std::optional<Json>& body) {
    // Stays empty for a missing body, a missing field or a null, which all mean that the reading
    // is to be cleared.
    std::optional<std::string> reading;
    if (body) {
        if (!body->is_object()) throw RouteError(422, "invalid type: expected a presence update object");
        if (const auto* r = base::json_member(*body, "reading")) {
            if (r->is_string()) {
                reading = r->get<std::string>();
            } else if (!r->is_null()) {
                throw RouteError(422, "invalid type for `reading`: expected a string or null");
            }
        }
    }
    auto t = share_transport_or_err(st);
    const auto update =
        reading && presence_reading_enabled() ? model::ReadingUpdate::set(*reading) : model::ReadingUpdate::clear();
    for (const auto& id : e2ee_share_ids(st.share_dir)) {
        auto guard = lock_share(st, id, "presence");
        try {
            with_share_timeout<bool>(st, "presence", [t, id, update]() -> asio::awaitable<bool> {
                co_return co_await p2p::transport::write_presence(*t, id, update, base::utc_now());
            });
            mark_presence_share(id);
        } catch (const RouteError& e) {
            // Forgetting the share makes the next heartbeat clear the reading. If the user went
            // from paper A to paper B and this write failed, a heartbeat that kept the reading
            // would go on showing A.
            forget_presence_share(id);
            base::logf("share {}: presence reading: {}", id, e.detail);
        }
    }
    Json o = Json::object();
    o["ok"] = true;
    return o;
}

}  // namespace norvex::server
