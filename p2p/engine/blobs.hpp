#pragma once

// The PDFs of end-to-end-encrypted projects travel as blobs: encrypted for the project's
// members, named by the BLAKE3 hash of the ciphertext, kept in the node's blob store and tied to
// the project's engine document in blob_docs. The node serves a blob only to a peer it admitted
// to a session whose member may read the blob's project; a member fetches only from the
// project's host or from a peer admitted with at least Read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "net/blobs/hash.hpp"
#include "net/core/endpoint.hpp"
#include "net/core/router.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/engine/engine_node.hpp"

namespace norvex::p2p {

struct BlobGateOptions {
    // How long a connection may take to open its announce stream, and to send its frame.
    std::chrono::milliseconds announce_wait{60'000};
};

// Whether the member holds Read or more in the project; failures count as no.
asio::awaitable<bool> member_may_fetch(EngineNode& node, std::string project_id, MemberId member);
// One blob for a member: it must be tied to a registered project's document, to the announced
// document when one was announced (else to a project the member may read).
asio::awaitable<bool> blob_access_gate(EngineNode& node, MemberId member, net::blobs::Hash hash,
                                       std::optional<sorvane::DocumentId> announced);

// One blob connection: the announce (one frame on a unidirectional stream: a project id, or the
// end marker), then the blob provider with every request judged by blob_access_gate. A peer
// never admitted to a session, an unknown announced project or a member who may not read it
// meets the refusal. Throws P2pError "no blob announce stream within deadline", the frame
// reader's errors, the UTF-8 error.
asio::awaitable<void> serve_gated_blobs(std::shared_ptr<EngineNode> node, std::shared_ptr<net::Connection> conn,
                                        BlobGateOptions options = {});

class GatedBlobs final : public net::ProtocolHandler {
public:
    GatedBlobs(std::shared_ptr<EngineNode> node, BlobGateOptions options = {}) : node_(std::move(node)), options_(options) {}
    std::string debug_name() const override { return "GatedBlobs"; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override;
    bool gates_admission() const override { return true; }

private:
    std::shared_ptr<EngineNode> node_;
    BlobGateOptions options_;
};

net::RouterBuilder register_blob_protocol(net::RouterBuilder builder, std::shared_ptr<EngineNode> node,
                                          BlobGateOptions options = {});

// Encrypts the PDF for the project, ties its blob to the project's document, waits until kv.bin
// holds that, then stores the blob and gives its ticket naming `self` as provider. Throws
// P2pError: the encryption's, "unknown project <id>", the kv writer's ("kv.bin write failed",
// "kv writer stopped before the write landed"), "adding blob: …", "node has no blob store".
asio::awaitable<std::string> add_blob(EngineNode& node, net::NodeAddr self, std::string project_id, Bytes pdf);

// The decrypted bytes of a blob in the local store. Throws P2pError: "bad blob ticket: …",
// "blob not in local store (fetch it first?): …", BlobFetchError TooLarge (more than `cap`
// bytes) or Decrypt.
asio::awaitable<Bytes> read_local_blob(EngineNode& node, std::string project_id, std::string ticket, std::uint64_t cap);

// Where a blob's PDF goes as it is opened: its pieces in order, with the PDF's whole size, on a
// thread of the blob store, one at a time. They are the PDF only once read_local_blob_into has
// returned: the blob's hash and the sealing's tag are checked after the last piece, and on a
// failure the sink's bytes are to be thrown away.
using PlainSink = std::function<void(std::uint64_t total, std::span<const std::uint8_t> piece)>;

// read_local_blob without holding the blob: it is read, checked and decrypted a piece at a time
// into `sink`. Gives the PDF's size. Throws as read_local_blob does, and the sink's exceptions.
asio::awaitable<std::uint64_t> read_local_blob_into(EngineNode& node, std::string project_id, std::string ticket,
                                                    std::uint64_t cap, PlainSink sink);

struct BlobFetchOptions {
    // A download that receives nothing for this long is given up.
    std::chrono::milliseconds stall_timeout{60'000};
};

// One download into the local store from the ticket's provider, whoever it is: the announce
// (the project id given, or the end marker), then the blob, stopped past `cap` or when it
// stalls. Throws P2pError: "bad blob ticket: …", "dialing blob provider: …", "opening blob
// announce stream: …", "closing blob announce stream: …", "fetching blob: …" (a provider's
// refusal reads "fetching blob: connection lost: closed by peer (application code 1:
// refused)"), "blob download stalled", BlobFetchError TooLarge.
asio::awaitable<void> download_blob(EngineNode& node, net::Endpoint& endpoint, const std::string& ticket,
                                    std::uint64_t cap, std::optional<Bytes> announcement, BlobFetchOptions options = {});

// Downloads the blob into the local store when it is not there yet (the empty blob never is
// fetched), then reads it as read_local_blob does. Dials only the project's host or a peer
// admitted with Read or more; the download stops past `cap`. Throws P2pError: "bad blob ticket:
// …", "blob provider is neither the project's host nor an admitted member", "dialing blob
// provider: …", "opening blob announce stream: …", "closing blob announce stream: …",
// "fetching blob: …", "blob download stalled", BlobFetchError TooLarge, and read_local_blob's.
asio::awaitable<Bytes> fetch_blob(EngineNode& node, net::Endpoint& endpoint, std::string project_id, std::string ticket,
                                  std::uint64_t cap, BlobFetchOptions options = {});

// fetch_blob into a file: the PDF is written to `tmp` (created here, exclusively, 0600) as it is
// decrypted, and synced; the caller renames it into place. `tmp` is removed on any failure, so
// only a PDF that passed every check is ever left there. A provider that serves range reads
// gives the seal's trailer while the blob streams in, and the PDF is written as the blob comes;
// it returns only once the whole blob has matched its hash and the seal's tag has passed, and a
// trailer that turns out not to be the blob's own fails the fetch ("fetching blob: provider's
// range read disagrees with the blob"). Gives its size. Throws as fetch_blob does, and
// P2pError "writing fetched PDF: …".
asio::awaitable<std::uint64_t> fetch_blob_to_file(EngineNode& node, net::Endpoint& endpoint, std::string project_id,
                                                  std::string ticket, std::uint64_t cap, std::filesystem::path tmp,
                                                  BlobFetchOptions options = {});

}  // namespace norvex::p2p
