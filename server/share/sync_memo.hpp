#pragma once

// What the sync passes left of each hosted share, so that a pass can tell that nothing changed
// since without building the share's document from the library again. The library's connection
// reports the rows it changes (the change journal's subscription); a share stays in step while
// no change touched its project, its document file is the one the pass left and the node that
// serves it is the same. Anything that cannot be told (another connection's write, a new
// connection, a schema change, a file written by another hand) puts the share out of step, and
// its next pass is a full one.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automerge/ids.hpp"
#include "base/sql/sql.hpp"
#include "p2p/transport/transport.hpp"
#include "server/journal/changes.hpp"
#include "server/journal/journal_state.hpp"
#include "server/wire/bodies.hpp"
#include "share/model/roster.hpp"
#include "share/model/share_json.hpp"

namespace norvex::server {

struct ShareState;


// What a hoster's last full pass read and wrote.
struct HostedStep {
    int64_t project_fk = 0;
    share::model::SyncDirection direction = share::model::SyncDirection::TwoWay;
    // The fold (see ShareSyncMemo::fold) in whose hold of the library lock the pass read the
    // project: changes folded later are not in what it wrote.
    uint64_t read_at = 0;
    FileStamp doc;
    // The node the document was handed to; a new one (a relay reconnect) has to be given it.
    std::weak_ptr<p2p::transport::ShareTransport> transport;
    // Encrypted hosting: the changes the document file holds, the papers that had no PDF to
    // seal (a PDF stored for one of them since needs the blob step), and what the log line counts.
    // The papers are shared, not copied, by every pass that finds the step in hand.
    automerge::Heads doc_heads;
    std::shared_ptr<const std::vector<std::pair<std::string, int64_t>>> without_pdf;
    // The read of the stored PDF paths (core::StoredPdfPaths::read) in which none of those had
    // one: while the library answers that same read, none has one yet.
    std::optional<uint64_t> none_stored_in;
    // The PDF folder as it was when none of those had a stored path or any entry under its
    // conventional name there (inner none: no folder): while that holds, none has a PDF yet.
    std::optional<std::optional<FileStamp>> pdfs_absent_at;
    size_t papers = 0;
    size_t notes = 0;
    size_t annotations = 0;
    // Encrypted hosting: the node's document the roster sidecar was last settled from, and the
    // sidecar as that left it; while both hold, settling again would find the same roster.
    std::optional<automerge::Heads> roster_heads;
    std::optional<FileStamp> roster_file;
    // The member count and the sidecars it was counted from (a missing file has no stamp).
    std::optional<uint64_t> members;
    std::optional<FileStamp> members_counted_from;
    std::optional<FileStamp> roster_counted_from;
};

// The presence list an encrypted share's node document held at `heads`. While the node's
// document has these heads it is that document, and a heartbeat is due exactly when this list
// says so.
struct PresenceSeen {
    automerge::Heads heads;
    std::vector<share::model::PresenceEntry> entries;
};

class ShareSyncMemo {
public:
    // Takes what the library's connection saw change since the last fold and marks the projects
    // it touched; answers this fold's number. Runs under the library lock, on its connection.
    uint64_t fold(base::sql::Connection& conn);
    // The share's last step when it still holds for `project_fk`: the same project, and no fold
    // since its read marked that project or everything.
    std::optional<HostedStep> in_step(const std::string& share_id, int64_t project_fk, share::model::SyncDirection direction);
    void remember(const std::string& share_id, HostedStep step);
    void forget(const std::string& share_id);

    // How often the passes had the node copy a share's document, and wrote (or asked whether to
    // write) a presence heartbeat: what an idle pass is meant to leave undone.
    struct NodeAsks {
        uint64_t copies = 0;
        uint64_t heartbeats = 0;
    };
    NodeAsks node_asks() const { return {copies_.load(), heartbeats_.load()}; }
    void asked_copy() { ++copies_; }
    void asked_heartbeat() { ++heartbeats_; }

    std::optional<PresenceSeen> presence_seen(const std::string& share_id);
    void saw_presence(const std::string& share_id, PresenceSeen seen);
    void forget_presence(const std::string& share_id);

private:
    std::mutex mutex_;
    ChangeSubscription changes_;
    uint64_t folds_ = 0;
    uint64_t everything_at_ = 0;
    std::map<int64_t, uint64_t> touched_at_;
    std::map<std::string, HostedStep> steps_;
    std::map<std::string, PresenceSeen> presence_;
    std::atomic<uint64_t> copies_{0};
    std::atomic<uint64_t> heartbeats_{0};
};

// What a pass over every share reads once for all of them instead of once a share: the
// documents the share folder holds, the shares' settings, one hold of the library for the fold
// and each hosted share's project (with the encrypted hosts' steps checked for new PDFs), and
// the heads of the node's documents of the encrypted hosts. All of it is as the pass found it at
// its start: a share whose turn finds otherwise is read as a sync of it alone reads it, and
// whatever changes after the start is the next pass's to see.
struct SyncPass {
    // Bit i: the i-th document of the share's four (plain hosted, plain received, encrypted
    // hosted, encrypted received) was listed.
    std::map<std::string, unsigned> docs;
    std::map<std::string, wire::ShareSettings> settings;
    std::optional<uint64_t> read_at;
    std::map<std::string, std::optional<int64_t>> projects;
    // An encrypted host's step as it held at the start with no PDF come for its papers; none:
    // the share needs a full pass.
    std::map<std::string, std::optional<HostedStep>> steps;
    // The PDF folder's settled stamp (see e2ee_sync_hoster.cpp), taken once for every step.
    std::optional<std::optional<std::optional<FileStamp>>> pdf_folder;
    std::weak_ptr<p2p::transport::ShareTransport> heads_from;
    std::map<std::string, std::optional<automerge::Heads>> node_heads;
    // The share in turn's listed document as the turn found it, under the share's lock.
    std::optional<FileStamp> doc_stamp;
    // Shares found as the last pass left them, logged together at the end.
    size_t unchanged = 0;
    p2p::transport::LaterFlushes later;
};

// The state's memo, made on first use.
ShareSyncMemo& share_sync_memo(ShareState& state);

// Whether `held` (a step's node) is `now`: both none, or the same live transport.
bool same_transport(const std::weak_ptr<p2p::transport::ShareTransport>& held,
                    const std::shared_ptr<p2p::transport::ShareTransport>& now);

}  // namespace norvex::server
