#include "sorvane/messages.hpp"

#include <fmt/format.h>

namespace norvex::sorvane {

namespace {

constexpr const char* kRequestNames[] = {"UploadCommits",  "FetchMinimalBundles", "FetchBlobPart",
                                         "UploadBlob",     "CreateSnapshot",      "SnapshotSymbols",
                                         "Listen"};
constexpr const char* kResponseNames[] = {"Err",            "UploadCommits",   "FetchStratree",
                                          "FetchBlobPart",  "CreateSnapshot",  "SnapshotSymbols",
                                          "Listen"};

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void encode_request(const Request& r, Bytes& out) {
    out.push_back(static_cast<std::uint8_t>(r.index()));
    std::visit(Overloaded{
                   [&](const request::UploadCommits& u) {
                       write_array(out, u.doc);
                       out.push_back(static_cast<std::uint8_t>(u.content));
                       write_leb128(out, u.data.size());
                       for (const auto& item : u.data) encode_upload_item(item, out);
                   },
                   [&](const request::FetchMinimalBundles& f) { write_array(out, f.doc); },
                   [&](const request::FetchBlobPart& f) {
                       write_array(out, f.blob);
                       write_leb128(out, f.offset);
                       write_leb128(out, f.length);
                   },
                   [&](const request::UploadBlob& u) { write_bytes(out, u.bytes); },
                   [&](const request::CreateSnapshot& c) { write_array(out, c.root); },
                   [&](const request::SnapshotSymbols& s) { write_array(out, s.snapshot); },
                   [&](const request::Listen& l) { write_array(out, l.snapshot); },
               },
               r);
}

void encode_response(const Response& r, Bytes& out) {
    out.push_back(static_cast<std::uint8_t>(r.index()));
    std::visit(Overloaded{
                   [&](const response::Err& e) { write_text(out, e.text); },
                   [&](const response::UploadCommits&) {},
                   [&](const response::FetchStratree& f) {
                       if (!f.fetched.found) {
                           out.push_back(0);
                           return;
                       }
                       out.push_back(1);
                       encode_stratree_summary(f.fetched.found->content, out);
                       encode_stratree_summary(f.fetched.found->index, out);
                   },
                   [&](const response::FetchBlobPart& f) { write_bytes(out, f.bytes); },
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
    in.push("request id");
    RequestId id;
    id.bytes = in.read_array<16>().bytes;
    in.pop();
    return id;
}

SnapshotId read_snapshot_id(Input& in) {
    SnapshotId id;
    id.bytes = in.read_array<16>().bytes;
    return id;
}

CommitCategory read_category(Input& in) {
    in.push("CommitCategory");
    std::uint8_t b = in.read_byte();
    if (b > 1) in.fail(fmt::format("invalid commit category {}", b));
    in.pop();
    return b == 0 ? CommitCategory::Content : CommitCategory::Index;
}

Request decode_request_payload(Input& in, std::uint8_t type) {
    in.push(kRequestNames[type]);
    Request r;
    switch (type) {
        case 0: {
            request::UploadCommits u;
            u.doc = read_document_id(in);
            u.content = read_category(in);
            u.data = in.read_list(decode_upload_item);
            r = std::move(u);
            break;
        }
        case 1: r = request::FetchMinimalBundles{read_document_id(in)}; break;
        case 2: {
            request::FetchBlobPart f;
            f.blob = read_blob_hash(in);
            f.offset = in.read_leb128();
            f.length = in.read_leb128();
            r = f;
            break;
        }
        case 3: r = request::UploadBlob{in.read_bytes()}; break;
        case 4: r = request::CreateSnapshot{read_document_id(in)}; break;
        case 5: r = request::SnapshotSymbols{read_snapshot_id(in)}; break;
        default: r = request::Listen{read_snapshot_id(in)}; break;
    }
    in.pop();
    return r;
}

Response decode_response_payload(Input& in, std::uint8_t type) {
    switch (type) {
        case 0: return in.labelled("Err", [](Input& i) { return Response{response::Err{i.read_text()}}; });
        case 1: return response::UploadCommits{};
        case 2: {
            in.push("FetchStratree");
            in.push("FetchedStratree");
            response::FetchStratree f;
            std::uint8_t tag = in.read_byte();
            if (tag == 1) {
                FetchedStratree::Found found;
                found.content = decode_stratree_summary(in);
                found.index = decode_stratree_summary(in);
                f.fetched.found = std::move(found);
            } else if (tag != 0) {
                in.fail("unknown tag");
            }
            in.pop();
            in.pop();
            return f;
        }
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

Notification decode_notification(Input& in) {
    in.push("notification payload");
    in.push("Notification");
    Notification n;
    in.push("PeerId");
    Bytes raw = in.read_bytes();
    if (auto err = utf8_error(raw)) in.fail(*err);
    n.sender.assign(raw.begin(), raw.end());
    in.pop();
    n.doc = read_document_id(in);
    n.data = decode_upload_item(in);
    in.pop();
    in.pop();
    return n;
}

RpcMessage decode_rpc(Input& in) {
    in.push("MessageDirection");
    std::uint8_t dir = in.read_byte();
    if (dir != 0 && dir != 1 && dir != 3) {
        in.fail(fmt::format("invalid message type: InvalidMessageDirection({})", dir));
    }
    in.pop();
    if (dir == 0) {
        in.push("request payload");
        RequestMessage m;
        m.id = read_request_id(in);
        in.push("RequestType");
        std::uint8_t type = in.read_byte();
        if (type >= 7) in.fail(fmt::format("invalid request type: {}", type));
        in.pop();
        m.request = decode_request_payload(in, type);
        in.pop();
        return m;
    }
    if (dir == 1) {
        in.push("response payload");
        ResponseMessage m;
        m.id = read_request_id(in);
        in.push("ResponseType");
        std::uint8_t type = in.read_byte();
        if (type >= 7) in.fail(fmt::format("invalid request type: InvalidResponseType({})", type));
        in.pop();
        m.response = decode_response_payload(in, type);
        in.pop();
        return m;
    }
    return decode_notification(in);
}

}  // namespace

Bytes encode_message(const WireMessage& msg) {
    Bytes out;
    std::visit(Overloaded{
                   [&](const Hello& h) {
                       out.push_back(0);
                       write_text(out, h.peer);
                   },
                   [&](const HelloReply& h) {
                       out.push_back(1);
                       write_text(out, h.peer);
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
                                          out.push_back(3);
                                          write_text(out, n.sender);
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

Result<WireMessage, DecodeError> decode_message(ByteView frame) {
    try {
        Input in(frame);
        std::uint8_t kind = in.read_byte();
        switch (kind) {
            case 0: return WireMessage{Hello{in.read_text()}};
            case 1: return WireMessage{HelloReply{in.read_text()}};
            case 2: {
                in.push("payload");
                RpcMessage rpc = decode_rpc(in);
                in.pop();
                return WireMessage{std::move(rpc)};
            }
            default: return DecodeError{DecodeError::Kind::Invalid, "invalid message type"};
        }
    } catch (const ParseError& e) {
        return DecodeError::from_parse(e);
    }
}

std::optional<Envelope> make_rpc_envelope(const PeerPair& peers, WireMessage msg) {
    auto* rpc = std::get_if<RpcMessage>(&msg);
    if (rpc == nullptr) return std::nullopt;
    return Envelope{peers.remote, peers.local, std::move(*rpc)};
}

std::optional<HelloOutcome> handle_hello(const PeerId& local, const WireMessage& msg) {
    if (const auto* h = std::get_if<Hello>(&msg)) {
        return HelloOutcome{PeerPair{local, h->peer}, WireMessage{HelloReply{local}}};
    }
    if (const auto* r = std::get_if<HelloReply>(&msg)) {
        return HelloOutcome{PeerPair{local, r->peer}, std::nullopt};
    }
    return std::nullopt;
}

std::string_view request_kind_name(const Request& r) { return kRequestNames[r.index()]; }
std::string_view response_kind_name(const Response& r) { return kResponseNames[r.index()]; }

}  // namespace norvex::sorvane
