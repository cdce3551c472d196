#pragma once

// The end-to-end-encrypted share operations as the share routes call them: accepting an invite
// and syncing a joined share with its host, the document the node holds for a share (its
// roster, presence and admin marker), member changes, re-keying and the PDF blobs. Every
// operation runs on the node's executor and fails with ShareError only.
//
// The node's document of a share (its registry entry) is the one that travels: small edits
// (marker, roster, presence) are made on a copy, merged in and flushed, so the next session
// carries them to the other members; the document files in the share folder follow it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "automerge/document.hpp"
#include "base/time.hpp"
#include "mintrel/access.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/transport/transport.hpp"
#include "share/model/model.hpp"
#include "share/model/roster.hpp"

namespace norvex::p2p::transport {

struct AcceptResult {
    std::string share_id;
    bool parked = false;
};

// Registers the invite and syncs with its host; an unreachable host parks it (parked true).
// The received document is written to e2ee/received/<id>.automerge whenever the node has one.
// Transport "share transport: …" for a ticket that does not parse, "invite share_id is unsafe:
// "…"", the node's refusal or failure; sync_e2ee_share's errors afterwards.
asio::awaitable<AcceptResult> accept_invite(ShareTransport& transport, std::string ticket);

struct E2eeSyncStats {
    std::uint64_t applied = 0;
    std::uint64_t no_key = 0;
    std::uint64_t undecryptable = 0;
};

// One session with the host of a share joined here (the parked invite finishing first when
// there is one), then the decrypted document written to e2ee/received/<id>.automerge when it
// holds any change. NotFound for an unusable id and "access revoked or removed" when the host
// refuses; Transport "sync_e2ee on hosted share <id>: hosted docs update via publish_secure",
// "synced doc missing from sorvane registry", "remote share_id "…" does not match invite id
// "…"", and the node's failures.
asio::awaitable<E2eeSyncStats> sync_e2ee_share(ShareTransport& transport, std::string share_id);

// The node's document of the share; the document file (hosted, then received) when the node
// has none registered. NotFound when neither exists.
asio::awaitable<automerge::Document> load_share_doc(ShareTransport& transport, std::string share_id);
asio::awaitable<std::vector<share::model::MemberMeta>> read_share_members(ShareTransport& transport,
                                                                          std::string share_id);
asio::awaitable<std::vector<share::model::PresenceEntry>> read_share_presence(ShareTransport& transport,
                                                                              std::string share_id);

// The admin marker (root key "admin_member"); none when absent or not a text.
asio::awaitable<std::optional<std::string>> read_admin_marker(ShareTransport& transport, std::string share_id);
asio::awaitable<void> seed_admin_marker(ShareTransport& transport, std::string share_id, std::string member_hex);
// Replaces the member's roster entry or appends it.
asio::awaitable<void> add_roster_member(ShareTransport& transport, std::string share_id,
                                        share::model::MemberMeta entry);
asio::awaitable<void> remove_roster_member(ShareTransport& transport, std::string share_id, std::string member_hex);
// This device's presence entry brought up to date; whether the document changed.
asio::awaitable<bool> write_presence(ShareTransport& transport, std::string share_id,
                                     share::model::ReadingUpdate update, base::Timestamp now);

// Edits made outside the node (a member's library changes as a document that descends from
// the node's) merged into the node's document and flushed, so the next session carries them.
asio::awaitable<void> merge_share_edits(ShareTransport& transport, std::string share_id, automerge::Document edits);

struct InviteOutcome {
    std::string ticket;
    p2p::MemberId member{};
};
// The invite by member code (see p2p::add_member_by_code).
asio::awaitable<InviteOutcome> invite_by_member_code(ShareTransport& transport, std::string share_id,
                                                     std::string member_code, mintrel::Access level);
// Revoked and the content key rotated; a rotation that is not durable is a Transport error.
asio::awaitable<void> revoke_share_member(ShareTransport& transport, std::string share_id, p2p::MemberId member);
asio::awaitable<void> change_share_member_role(ShareTransport& transport, std::string share_id, p2p::MemberId member,
                                               mintrel::Access level);

// The hosted document's changes sealed again under the current content key. NotFound without
// a hosted document; Transport "unknown project <id>" when the node has not registered it.
asio::awaitable<void> rekey_share_document(ShareTransport& transport, std::string share_id);

// The PDF sealed for the share's members into the node's blob store; its reference.
asio::awaitable<std::string> add_share_blob(ShareTransport& transport, std::string share_id,
                                            std::vector<std::uint8_t> pdf);
// The plaintext of a share's blob, fetched from its provider when not held here. TooLarge
// "blob exceeds the byte cap" past `cap`; NotFound "access revoked or removed" when it does
// not decrypt; Transport otherwise.
asio::awaitable<std::vector<std::uint8_t>> fetch_share_blob(ShareTransport& transport, std::string share_id,
                                                            std::string reference, std::uint64_t cap);
// The same into the file `tmp` (created exclusively, 0600, synced), for the caller to rename
// into place; gives the plaintext's size. On any failure `tmp` is gone.
asio::awaitable<std::uint64_t> fetch_share_blob_to_file(ShareTransport& transport, std::string share_id,
                                                        std::string reference, std::uint64_t cap,
                                                        std::filesystem::path tmp);

}  // namespace norvex::p2p::transport
