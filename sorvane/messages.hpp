/*
 * Defines the messages two peers exchange and the calls that turn them into bytes and back. The
 * types nest: a request or response payload sits beside its RequestId, that message is one case of
 * RpcMessage, and RpcMessage is one case of WireMessage, the type encode_message and
 * decode_message work on. A session first passes Hello or HelloReply through handle_hello, which
 * yields a PeerPair; make_rpc_envelope then needs that pair to address the Rpc messages that
 * follow.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sorvane/records.hpp"
#include "sorvane/result.hpp"

namespace norvex::sorvane {

namespace request {
struct UploadCommits {
    DocumentId doc;
    // Travels as one byte, 0 for Content and 1 for Index; 2 is refused when decoding.
    CommitCategory content = CommitCategory::Content;
    std::vector<UploadItem> data;
    friend bool operator==(const UploadCommits&, const UploadCommits&) = default;
};
struct FetchMinimalBundles {
    DocumentId doc;
    friend bool operator==(const FetchMinimalBundles&, const FetchMinimalBundles&) = default;
};
struct FetchBlobPart {
    BlobHash blob;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const FetchBlobPart&, const FetchBlobPart&) = default;
};
struct UploadBlob {
    Bytes bytes;
    friend bool operator==(const UploadBlob&, const UploadBlob&) = default;
};
struct CreateSnapshot {
    DocumentId root;
    friend bool operator==(const CreateSnapshot&, const CreateSnapshot&) = default;
};
struct SnapshotSymbols {
    SnapshotId snapshot;
    friend bool operator==(const SnapshotSymbols&, const SnapshotSymbols&) = default;
};
struct Listen {
    SnapshotId snapshot;
    friend bool operator==(const Listen&, const Listen&) = default;
};
}  // namespace request

// Alternatives in wire type order.
using Request = std::variant<request::UploadCommits, request::FetchMinimalBundles,
                             request::FetchBlobPart, request::UploadBlob, request::CreateSnapshot,
                             request::SnapshotSymbols, request::Listen>;

// The answer to FetchMinimalBundles: nothing, or the content and index summaries.
struct FetchedStratree {
    struct Found {
        StratreeSummary content;
        StratreeSummary index;
        friend bool operator==(const Found&, const Found&) = default;
    };
    // Written as a flag byte: 00 alone when empty, otherwise 01 followed by the content summary
    // and then the index summary.
    std::optional<Found> found;
    friend bool operator==(const FetchedStratree&, const FetchedStratree&) = default;
};

namespace response {
// Holds tag 0, so request and response numbers do not line up: FetchBlobPart asks with 2 and is
// answered with 3. CreateSnapshot is 4 in both, because Response has no UploadBlob alternative.
struct Err {
    std::string text;
    friend bool operator==(const Err&, const Err&) = default;
};
struct UploadCommits {
    friend bool operator==(const UploadCommits&, const UploadCommits&) = default;
};
struct FetchStratree {
    FetchedStratree fetched;
    friend bool operator==(const FetchStratree&, const FetchStratree&) = default;
};
struct FetchBlobPart {
    Bytes bytes;
    friend bool operator==(const FetchBlobPart&, const FetchBlobPart&) = default;
};
struct CreateSnapshot {
    SnapshotId snapshot;
    std::vector<CodedSymbol> symbols;
    friend bool operator==(const CreateSnapshot&, const CreateSnapshot&) = default;
};
struct SnapshotSymbols {
    std::vector<CodedSymbol> symbols;
    friend bool operator==(const SnapshotSymbols&, const SnapshotSymbols&) = default;
};
struct Listen {
    friend bool operator==(const Listen&, const Listen&) = default;
};
}  // namespace response

using Response = std::variant<response::Err, response::UploadCommits, response::FetchStratree,
                              response::FetchBlobPart, response::CreateSnapshot,
                              response::SnapshotSymbols, response::Listen>;

struct Notification {
    // Encoded inside the message, unlike Envelope::sender, which comes from the session's
    // PeerPair.
    PeerId sender;
    DocumentId doc;
    UploadItem data;
    friend bool operator==(const Notification&, const Notification&) = default;
};

struct RequestMessage {
    RequestId id;
    Request request;
    friend bool operator==(const RequestMessage&, const RequestMessage&) = default;
};
struct ResponseMessage {
    RequestId id;
    Response response;
    friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;
};

// A request, a response or a notification.
using RpcMessage = std::variant<RequestMessage, ResponseMessage, Notification>;

struct Hello {
    PeerId peer;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct HelloReply {
    PeerId peer;
    friend bool operator==(const HelloReply&, const HelloReply&) = default;
};
using WireMessage = std::variant<Hello, HelloReply, RpcMessage>;

// One message between two engines, in memory only; on the wire only `message` travels.
struct Envelope {
    PeerId sender;
    PeerId recipient;
    RpcMessage message;
};

// The first byte is 0 for Hello, 1 for HelloReply and 2 for an Rpc. An Rpc adds a direction byte,
// 0 for a request, 1 for a response and 3 for a notification, so the notification's byte is not
// its variant index, which is 2.
Bytes encode_message(const WireMessage& msg);
// Bytes after a complete message are ignored. A frame that ends early gives NotEnoughInput, while
// malformed content gives a text with the path of labels to the bad field.
Result<WireMessage, DecodeError> decode_message(ByteView frame);

// Named from this side of the session, so the two ends hold mirrored pairs. Swapping the fields
// would reverse the sender and recipient of each envelope built from them.
struct PeerPair {
    PeerId local;
    PeerId remote;
};

// The sender is the session's remote peer; nothing for Hello and HelloReply.
std::optional<Envelope> make_rpc_envelope(const PeerPair& peers, WireMessage msg);

struct HelloOutcome {
    PeerPair peers;
    std::optional<WireMessage> reply;  // a HelloReply when answering a Hello
};
// Nothing when the message is an Rpc; the host then fails the session with UnexpectedMessage.
std::optional<HelloOutcome> handle_hello(const PeerId& local, const WireMessage& msg);

struct UnexpectedMessage {
    static constexpr const char* text = "unexpected message";
};

std::string_view request_kind_name(const Request& r);
std::string_view response_kind_name(const Response& r);

}  // namespace norvex::sorvane
