#include "tools/p2p-harness/session_commands.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/codec/hex.hpp"
#include "p2p/auth/create_project.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/members.hpp"
#include "p2p/engine/blobs.hpp"
#include "p2p/engine/create.hpp"
#include "p2p/engine/host_sync.hpp"
#include "p2p/engine/invites.hpp"
#include "p2p/node/blocking.hpp"

namespace norvex::harness {

namespace {

using base::Json;

const std::string& arg(const std::vector<std::string>& w, std::size_t i) {
    if (i >= w.size()) throw std::runtime_error("missing argument");
    return w[i];
}

mintrel::Access role_of(const std::string& word) {
    if (word == "read" || word == "viewer") return mintrel::Access::Read;
    if (word == "edit" || word == "editor") return mintrel::Access::Edit;
    if (word == "admin" || word == "co-admin") return mintrel::Access::Admin;
    throw std::runtime_error("unknown role " + word);
}

p2p::MemberId member_of(const std::string& hex) {
    auto bytes = base::codec::decode_hex_pairs(hex);
    if (bytes.size() != 32) throw std::runtime_error("a member id is 64 hex digits");
    p2p::MemberId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

std::optional<std::string> root_text(const automerge::Document& d, const std::string& key) {
    auto v = d.get(automerge::ObjId::root(), key);
    if (!v) return std::nullopt;
    const auto* s = std::get_if<automerge::Scalar>(&*v);
    if (!s) return std::nullopt;
    const auto* t = std::get_if<std::string>(&s->data);
    if (!t) return std::nullopt;
    return *t;
}

Json heads_of(const automerge::Document& d) {
    Json out = Json::array();
    for (const auto& h : d.heads()) out.push_back(h.hex());
    return out;
}

void put_text(automerge::Document& d, const std::string& key, const std::string& value) {
    auto tx = d.transaction();
    tx.put(automerge::ObjId::root(), key, automerge::Scalar::str(value));
    tx.commit(1'700'000'000);
}

}  // namespace

asio::awaitable<std::optional<Json>> session_command(const SessionContext& ctx, const std::string& cmd,
                                                     const std::vector<std::string>& w) {
    auto& node = *ctx.engine;
    if (cmd == "e2ee-host") {
        const std::string id = arg(w, 0);
        automerge::Document doc;
        put_text(doc, "title", w.size() > 1 ? w[1] : id);
        co_await p2p::create_project(node.membership, id);
        co_await p2p::create_engine_doc(node, id, std::move(doc));
        co_return Json{{"share_id", id}};
    }
    if (cmd == "my-member") co_return Json{{"member", base::codec::encode_hex(node.membership->member_id())}};
    if (cmd == "invite") {
        auto ticket = co_await p2p::add_member_by_code(node, ctx.endpoint->node_addr(), arg(w, 0), arg(w, 1),
                                                       role_of(arg(w, 2)));
        co_return Json{{"ticket", ticket}};
    }
    if (cmd == "accept") {
        auto out = co_await p2p::accept_invite_on_node(node, *ctx.endpoint, arg(w, 0));
        co_return Json{{"share_id", out.project_id}, {"parked", out.parked}};
    }
    if (cmd == "sync") {
        auto report = co_await p2p::sync_received_project(node, *ctx.endpoint, arg(w, 0));
        co_return Json{{"applied", report.applied}, {"undecrypted", report.decrypt_failures.size()}};
    }
    if (cmd == "pending") {
        Json out = Json::array();
        for (const auto& [id, ticket] : node.parked_invites()) out.push_back(id);
        co_return Json{{"parked", out}};
    }
    if (cmd == "doc-set") {
        const std::string id = arg(w, 0);
        auto doc = co_await p2p::registered_project_doc(node, id);
        if (!doc) throw std::runtime_error("unknown project " + id);
        put_text(*doc, arg(w, 1), arg(w, 2));
        co_await p2p::merge_into_project_doc(node, id, *doc);
        co_return Json{{"heads", heads_of(*doc)}};
    }
    if (cmd == "doc-get") {
        const std::string id = arg(w, 0);
        auto doc = co_await p2p::registered_project_doc(node, id);
        if (!doc) throw std::runtime_error("unknown project " + id);
        Json out{{"heads", heads_of(*doc)}};
        if (w.size() > 1) {
            auto v = root_text(*doc, w[1]);
            out["value"] = v ? Json(*v) : Json(nullptr);
        }
        co_return out;
    }
    if (cmd == "add-blob") {
        const std::string file = arg(w, 1);
        auto read = [file] {
            std::ifstream in(file, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + file);
            return p2p::Bytes(std::istreambuf_iterator<char>(in), {});
        };
        auto bytes = co_await p2p::run_blocking(*node.pool, std::move(read));
        auto ticket = co_await p2p::add_blob(node, ctx.endpoint->node_addr(), arg(w, 0), std::move(bytes));
        co_return Json{{"ticket", ticket}};
    }
    if (cmd == "fetch-blob") {
        const std::uint64_t cap = std::stoull(arg(w, 2));
        auto bytes = co_await p2p::fetch_blob(node, *ctx.endpoint, arg(w, 0), arg(w, 1), cap);
        const std::string out_file = arg(w, 3);
        const auto size = bytes.size();
        auto write = [out_file, b = std::move(bytes)] {
            std::ofstream out(out_file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            if (!out) throw std::runtime_error("cannot write " + out_file);
        };
        co_await p2p::run_blocking(*node.pool, std::move(write));
        co_return Json{{"size", size}};
    }
    if (cmd == "revoke") {
        co_await p2p::revoke_member_with_rotation(node.membership, arg(w, 0), member_of(arg(w, 1)));
        co_return Json::object();
    }
    if (cmd == "role") {
        co_await p2p::change_member_role(node, arg(w, 0), member_of(arg(w, 1)), role_of(arg(w, 2)));
        co_return Json::object();
    }
    co_return std::nullopt;
}

}  // namespace norvex::harness
