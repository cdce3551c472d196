/*
 * Writes engine messages as byte frames and reads them back, and handles the opening hello
 * exchange. A frame starts with a kind byte; for an RPC a direction byte follows, and requests and
 * responses then carry an id, a type byte and their fields. The encoders and decoders mirror each
 * other field by field, so a change to one side needs the same change in the other. Decoders
 * report faults by throwing ParseError under nested labels, and decode_message turns that into a
 * result for the caller.
 */
#include "sorvane/messages.hpp"

#include <fmt/format.h>

#include "base/codec/utf8.hpp"

namespace norvex::sorvane {

namespace {

// Indexed by the variant's index, which is also the type byte on the wire, so entries must keep
// the order of the alternatives. The two tables do not line up: 1 is FetchMinimalBundles in a
// request and UploadCommits in a response. Request names also label decoding errors.
constexpr const char* kRequestNames[] = {"UploadCommits",  "FetchMinimalBundles", "FetchBlobPart",
                                         "UploadBlob",     "CreateSnapshot",      "SnapshotSymbols",
                                         "Listen"};
constexpr const char* kResponseNames[] = {"Err",            "UploadCommits",   "FetchStratree",
                                          "FetchBlobPart",  "CreateSnapshot",  "SnapshotSymbols",
                                          "Listen"};

// Joins several lambdas into one visitor by inheriting each one's call operator. An alternative
// that no lambda accepts fails to compile, so a new message type cannot be left out of an encoder
// unnoticed.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void encode_request(const Request& r, Bytes& out) {
    // The type byte is the alternative's position in the variant. Reordering the alternatives
    // would change the wire format, and the numbered cases in decode_request_payload would no
    // longer agree.
    out.push_back(static_cast<std::uint8_t>(r.index()));
    std::visit(Overloaded{
                   [&](const request::UploadCommits& u) {
                       write_array(out, u.doc);
                       out.push_back(static_cast<std::uint8_t>(u.content));
                       // The count goes ahead of the items, so the reader knows how many to take.
                       base::codec::write_leb128(out, u.data.size());
                       for (const auto& item : u.data) encode_upload_item(item, out);
                   },
                   [&](const request::FetchMinimalBundles& f) { write_array(out, f.doc); },
                   [&](const request::FetchBlobPart& f) {
                       write_array(out, f.blob);
                       base::codec::write_leb128(out, f.offset);
                       base::codec::write_leb128(out, f.length);
                   },
                   [&](const request::UploadBlob& u) { base::codec::write_leb_bytes(out, u.bytes); },
                   [&](const request::CreateSnapshot& c) { write_array(out, c.root); },
                   [&](const request::SnapshotSymbols& s) { write_array(out, s.snapshot); },
                   [&](const request::Listen& l) { write_array(out, l.snapshot); },
               },
               r);
}

// Follows the same scheme as encode_request. UploadCommits and Listen have no fields, so for them
// the type byte is the whole body.
void encode_response(const Response& r, Bytes& out) {
    out.push_back(static_cast<std::uint8_t>(r.index()));
    std::visit(Overloaded{
                   [&](const response::Err& e) { base::codec::write_leb_text(out, e.text); },
                   [&](const response::UploadCommits&) {},
                   [&](const response::FetchStratree& f) {
                       // One flag byte says whether a tree was found, which keeps "not found"
                       // apart from a tree whose summaries are empty. The content summary goes
                       // before the index one, and the decoder reads them in that order.
                       if (!f.fetched.found) {
                           out.push_back(0);
                           return;
                       }
                       out.push_back(1);
                       encode_stratree_summary(f.fetched.found->content, out);
                       encode_stratree_summary(f.fetched.found->index, out);
                   },
                   [&](const response::FetchBlobPart& f) { base::codec::write_leb_bytes(out, f.bytes); },
                   [&](const response::CreateSnapshot& c) {
                       write_array(out, c.snapshot);
                       encode_riblt_symbols(c.symbols, out);
                   },
                   [&](const response::SnapshotSymbols& s) { encode_riblt_symbols(s.symbols, out); },
                   [&](const response::Listen&) {},
               },
               r);
}

RequestId read_request_id(Input& in) {
    // The label goes into the error text if the read inside it fails, which tells the reader of a
    // log which field was at fault.
    return in.labelled("request id", [](Input& i) {
        RequestId id;
        id.bytes = i.read_array<16>();
        return id;
    });
}

// Adds no label of its own, so a fault here is reported under the labels of the enclosing message.
SnapshotId read_snapshot_id(Input& in) {
    SnapshotId id;
    id.bytes = in.read_array<16>();
    return id;
}

CommitCategory read_category(Input& in) {
    return in.labelled("CommitCategory", [](Input& i) {
        std::uint8_t b = i.read_byte();
        // Just two categories exist on the wire, and a byte such as 2 is refused rather than cast
        // to an enum value with no name. encode_request writes the enum's own number, so Content
        // must stay 0 and Index 1.
        if (b > 1) i.fail(fmt::format("invalid commit category {}", b));
        return b == 0 ? CommitCategory::Content : CommitCategory::Index;
    });
}

// The type must be below 7, because it indexes the name table before the switch looks at it.
// decode_rpc checks this first, and so the default case can stand for 6, Listen.
Request decode_request_payload(Input& in, std::uint8_t type) {
    return in.labelled(kRequestNames[type], [type](Input& i) -> Request {
        switch (type) {
            case 0: {
                request::UploadCommits u;
                // Each field is read by a statement of its own, which fixes the order of the reads
                // to that of encode_request.
                u.doc = read_document_id(i);
                u.content = read_category(i);
                u.data = i.read_list(decode_upload_item);
                return u;
            }
            case 1: return request::FetchMinimalBundles{read_document_id(i)};
            case 2: {
                request::FetchBlobPart f;
                f.blob = read_blob_hash(i);
                f.offset = i.read_leb128();
                f.length = i.read_leb128();
                return f;
            }
            case 3: return request::UploadBlob{i.read_bytes()};
            case 4: return request::CreateSnapshot{read_document_id(i)};
            case 5: return request::SnapshotSymbols{read_snapshot_id(i)};
            default: return request::Listen{read_snapshot_id(i)};
        }
    });
}

// Expects a type below 7, as decode_rpc ensures; the default case is then 6. Types 1 and 6 have no
// fields and consume no input.
Response decode_response_payload(Input& in, std::uint8_t type) {
    switch (type) {
        case 0: return in.labelled("Err", [](Input& i) { return Response{response::Err{i.read_text()}}; });
        case 1: return response::UploadCommits{};
        case 2:
            // Two labels are nested here, so an error names both the response and the structure
            // inside it.
            return in.labelled("FetchStratree", [](Input& outer) {
                return outer.labelled("FetchedStratree", [](Input& i) {
                    response::FetchStratree f;
                    std::uint8_t tag = i.read_byte();
                    // Tag 1 brings two summaries and tag 0 leaves the optional empty. Any other
                    // value is an error, since nothing would tell how many bytes belong to it.
                    if (tag == 1) {
                        FetchedStratree::Found found;
                        found.content = decode_stratree_summary(i);
                        found.index = decode_stratree_summary(i);
                        f.fetched.found = std::move(found);
                    } else if (tag != 0) {
                        i.fail("unknown tag");
                    }
                    return Response{std::move(f)};
                });
            });
        case 3:
            return in.labelled("FetchBlobPart",
                               [](Input& i) { return Response{response::FetchBlobPart{i.read_bytes()}}; });
        case 4:
            return in.labelled("CreateSnapshot", [](Input& i) {
                response::CreateSnapshot c;
                c.snapshot = read_snapshot_id(i);
                c.symbols = decode_riblt_symbols(i);
                return Response{std::move(c)};
            });
        case 5:
            return in.labelled("SnapshotSymbols", [](Input& i) {
                return Response{response::SnapshotSymbols{decode_riblt_symbols(i)}};
            });
        default: return response::Listen{};
    }
}

// A notification has no request id and no type byte: sender, document and one upload item follow
// the direction directly. The item uses the same decoder as those inside an UploadCommits request.
Notification decode_notification(Input& in) {
    return in.labelled("notification payload", [](Input& outer) {
        return outer.labelled("Notification", [](Input& i) {
            Notification n;
            // The sender's fault is the UTF-8 error text alone, without the string prefix.
            n.sender = i.labelled("PeerId", [](Input& p) {
                std::vector<std::uint8_t> raw = p.read_bytes();
                if (auto err = base::codec::find_utf8_error(raw)) p.fail(err->text());
                return std::string(raw.begin(), raw.end());
            });
            n.doc = read_document_id(i);
            n.data = decode_upload_item(i);
            return n;
        });
    });
}

RpcMessage decode_rpc(Input& in) {
    std::uint8_t dir = in.labelled("MessageDirection", [](Input& i) {
        std::uint8_t d = i.read_byte();
        // The accepted directions are 0 for a request, 1 for a response and 3 for a notification.
        // The number 2 is not used and is refused like any other.
        if (d != 0 && d != 1 && d != 3) {
            i.fail(fmt::format("invalid message type: InvalidMessageDirection({})", d));
        }
        return d;
    });
    if (dir == 0) {
        return in.labelled("request payload", [](Input& i) -> RpcMessage {
            RequestMessage m;
            // The id comes before the type, so a frame cut short inside the id is reported as
            // such, whatever type was meant.
            m.id = read_request_id(i);
            std::uint8_t type = i.labelled("RequestType", [](Input& t) {
                std::uint8_t b = t.read_byte();
                // This bound protects the name table lookup in decode_request_payload. It must
                // grow together with the table and the switch.
                if (b >= 7) t.fail(fmt::format("invalid request type: {}", b));
                return b;
            });
            m.request = decode_request_payload(i, type);
            return m;
        });
    }
    if (dir == 1) {
        return in.labelled("response payload", [](Input& i) -> RpcMessage {
            ResponseMessage m;
            m.id = read_request_id(i);
            std::uint8_t type = i.labelled("ResponseType", [](Input& t) {
                std::uint8_t b = t.read_byte();
                if (b >= 7) t.fail(fmt::format("invalid request type: InvalidResponseType({})", b));
                return b;
            });
            m.response = decode_response_payload(i, type);
            return m;
        });
    }
    // Only direction 3 is left at this point.
    return decode_notification(in);
}

}  // namespace

// Running out of bytes becomes a kind of its own, without detail, so a caller can tell a short
// frame from a malformed one. Every other parse fault keeps its labelled text.
DecodeError DecodeError::from_parse(const ParseError& e) {
    if (e.kind() == ParseError::Kind::NotEnoughInput) return DecodeError{Kind::NotEnoughInput, {}};
    return DecodeError{Kind::Invalid, e.labelled_text()};
}

std::string DecodeError::text() const {
    if (kind == Kind::NotEnoughInput) return "not enough input";
    return "invalid input: " + detail;
}

// Builds the frame front to back in one buffer. A CreateSnapshot request comes out as 2, 0, the 16
// id bytes, 4 and the 16 document bytes: 35 bytes in all, within the space reserved.
Bytes encode_message(const WireMessage& msg) {
    Bytes out;
    out.reserve(64);  // one allocation for the common small message
    std::visit(Overloaded{
                   [&](const Hello& h) {
                       out.push_back(0);
                       base::codec::write_leb_text(out, h.peer);
                   },
                   [&](const HelloReply& h) {
                       out.push_back(1);
                       base::codec::write_leb_text(out, h.peer);
                   },
                   [&](const RpcMessage& rpc) {
                       out.push_back(2);
                       std::visit(Overloaded{
                                      [&](const RequestMessage& m) {
                                          out.push_back(0);
                                          write_array(out, m.id);
                                          encode_request(m.request, out);
                                      },
                                      [&](const ResponseMessage& m) {
                                          out.push_back(1);
                                          write_array(out, m.id);
                                          encode_response(m.response, out);
                                      },
                                      [&](const Notification& n) {
                                          // Written as a literal 3 to match decode_rpc, not taken
                                          // from the variant's index as the request and response
                                          // types are.
                                          out.push_back(3);
                                          base::codec::write_leb_text(out, n.sender);
                                          write_array(out, n.doc);
                                          encode_upload_item(n.data, out);
                                      },
                                  },
                                  rpc);
                   },
               },
               msg);
    return out;
}

// Reads the kind byte and passes the rest to the matching decoder. ParseError is the one exception
// caught here; others, such as a failed allocation, go on to the caller.
Result<WireMessage, DecodeError> decode_message(ByteView frame) {
    try {
        Input in(frame);
        std::uint8_t kind = in.read_byte();
        switch (kind) {
            case 0: return WireMessage{Hello{in.read_text()}};
            case 1: return WireMessage{HelloReply{in.read_text()}};
            case 2: return WireMessage{in.labelled("payload", decode_rpc)};
            // Returned directly rather than thrown, so this text carries no labels.
            default: return DecodeError{DecodeError::Kind::Invalid, "invalid message type"};
        }
    } catch (const ParseError& e) {
        return DecodeError::from_parse(e);
    }
}

// Takes the message by value so that the RPC can be moved out of it instead of copied. The remote
// peer goes first, as the message came from there. A hello or its reply gives an empty result.
std::optional<Envelope> make_rpc_envelope(const PeerPair& peers, WireMessage msg) {
    auto* rpc = std::get_if<RpcMessage>(&msg);
    if (rpc == nullptr) return std::nullopt;
    return Envelope{peers.remote, peers.local, std::move(*rpc)};
}

// A Hello yields the peer pair and a reply to send; a HelloReply yields the pair and nothing to
// send, so the exchange ends after two messages. An RPC message gives an empty result, which tells
// the caller that this was no handshake. The remote name is taken as the message states it.
std::optional<HelloOutcome> handle_hello(const PeerId& local, const WireMessage& msg) {
    if (const auto* h = std::get_if<Hello>(&msg)) {
        return HelloOutcome{PeerPair{local, h->peer}, WireMessage{HelloReply{local}}};
    }
    if (const auto* r = std::get_if<HelloReply>(&msg)) {
        return HelloOutcome{PeerPair{local, r->peer}, std::nullopt};
    }
    return std::nullopt;
}

// Uses the same index that the encoder writes as the type byte. The tables are static, so the
// returned views stay valid after the message is gone.
std::string_view request_kind_name(const Request& r) { return kRequestNames[r.index()]; }
std::string_view response_kind_name(const Response& r) { return kResponseNames[r.index()]; }

}  // namespace norvex::sorvane
