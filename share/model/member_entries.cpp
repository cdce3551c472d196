/*
 * Turns sidecar entries into member rows, and reads an allow-list from JSON text into typed
 * entries; the two jobs share no state. The second runs in two steps: the parser's callbacks in
 * TreeBuilder build a Node tree that keeps repeated object members, then read_relay_allowlist
 * walks the top array and hands each object to read_full, which uses read_role for its role. These
 * helpers report a mismatch as nullopt, which read_relay_allowlist turns into an exception, so one
 * bad entry fails the whole read.
 */
#include "share/model/member_entries.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace norvex::share::model {

std::vector<MemberRow> member_rows(std::vector<MemberSidecarEntry> entries) {
    std::vector<MemberRow> rows;
    rows.reserve(entries.size());
    for (auto& e : entries) {
        MemberRow r;
        r.member_id = std::move(e.member_id_hex);
        r.name = std::move(e.name);
        r.invited_at = std::move(e.invited_at);
        r.revoked = e.revoked;
        // Worked out before the next line moves e.role away. A "hoster" becomes "admin" with
        // verified true, while an entry whose role already reads "admin" keeps that text with
        // verified false.
        r.verified = e.role == "hoster";
        r.role = r.verified ? "admin" : std::move(e.role);
        if (!e.revoked) r.invite = std::move(e.invite);
        rows.push_back(std::move(r));
    }
    return rows;
}

namespace {

struct Member;

// A JSON value with object members kept as they stand, repeats included.
struct Node {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    // Filled for strings only. Numbers and booleans keep just their kind, which is enough for the
    // readers below to reject them.
    std::string text;
    std::vector<Node> items;
    // A struct of its own: a pair holding Node would need Node complete here.
    std::vector<Member> members;
};

struct Member {
    std::string first;
    Node second;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    Node root;

    bool null() override { return add({}); }
    bool boolean(bool) override { return add({Node::Kind::Bool, {}, {}, {}}); }
    bool number_integer(number_integer_t) override { return add({Node::Kind::Number, {}, {}, {}}); }
    bool number_unsigned(number_unsigned_t) override { return add({Node::Kind::Number, {}, {}, {}}); }
    bool number_float(number_float_t, const string_t&) override { return add({Node::Kind::Number, {}, {}, {}}); }
    bool string(string_t& s) override { return add({Node::Kind::String, s, {}, {}}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open({Node::Kind::Object, {}, {}, {}}); }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open({Node::Kind::Array, {}, {}, {}}); }
    bool end_array() override { return close(); }
    // Throws instead of returning false, so the caller gets the parser's own message rather than
    // the general one in read_relay_allowlist.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        throw std::runtime_error(e.what());
    }

private:
    // Puts a node where the parse stands and returns its address for open to push. For [{"id":
    // "x"}] the array becomes root, the object goes into root.items, "x" goes into that object's
    // members under id, and the two closes empty the stack.
    Node* place(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            return &root;
        }
        Node* parent = stack_.back();
        if (parent->kind == Node::Kind::Array) {
            parent->items.push_back(std::move(n));
            return &parent->items.back();
        }
        parent->members.push_back(Member{key_, std::move(n)});
        return &parent->members.back().second;
    }
    bool add(Node n) {
        place(std::move(n));
        return true;
    }
    bool open(Node n) {
        stack_.push_back(place(std::move(n)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    // Children are added only to the innermost open node, so pointers to outer ones stay valid.
    std::vector<Node*> stack_;
    // One key is enough at any depth: in {"a": {"b": 1}} the member a is already placed when the
    // inner object opens, before b overwrites the key.
    std::string key_;
};

// The index is cast to AllowlistRole, so the order must match the enumerators: "read-write" at
// index 2 gives ReadWrite.
constexpr const char* kRoleNames[] = {"none", "read", "read-write", "admin"};

// Takes the name from a string or from the sole key of an object whose value is null, so "read"
// and {"read": null} give the same role. The match is exact, case included.
std::optional<AllowlistRole> read_role(const Node& n) {
    const std::string* name = nullptr;
    if (n.kind == Node::Kind::String) {
        name = &n.text;
    } else if (n.kind == Node::Kind::Object && n.members.size() == 1 && n.members[0].second.kind == Node::Kind::Null) {
        name = &n.members[0].first;
    }
    if (name == nullptr) return std::nullopt;
    for (size_t i = 0; i < std::size(kRoleNames); ++i) {
        if (*name == kRoleNames[i]) return static_cast<AllowlistRole>(i);
    }
    return std::nullopt;
}

std::optional<AllowlistEntry::Full> read_full(const Node& n) {
    if (n.kind != Node::Kind::Object) return std::nullopt;
    AllowlistEntry::Full full;
    bool seen[4] = {false, false, false, false};
    for (const auto& [key, value] : n.members) {
        const int slot = key == "id" ? 0 : key == "role" ? 1 : key == "name" ? 2 : key == "actors" ? 3 : -1;
        if (slot < 0) continue;
        // A known key given twice rejects the entry even when both values agree; unknown keys were
        // skipped above and may repeat.
        if (seen[slot]) return std::nullopt;
        seen[slot] = true;
        switch (slot) {
            case 0:
                if (value.kind != Node::Kind::String) return std::nullopt;
                full.id = value.text;
                break;
            case 1: {
                auto role = read_role(value);
                if (!role) return std::nullopt;
                full.role = *role;
                break;
            }
            case 2:
                if (value.kind == Node::Kind::String) {
                    full.name = value.text;
                } else if (value.kind != Node::Kind::Null) {
                    return std::nullopt;
                }
                break;
            default:
                if (value.kind != Node::Kind::Array) return std::nullopt;
                for (const auto& a : value.items) {
                    if (a.kind != Node::Kind::String) return std::nullopt;
                    full.actors.push_back(a.text);
                }
        }
    }
    // Only id is required. The test is on the key's presence, so an empty id text passes.
    if (!seen[0]) return std::nullopt;
    return full;
}

}  // namespace

std::vector<AllowlistEntry> read_relay_allowlist(std::string_view json_text) {
    TreeBuilder builder;
    if (!nlohmann::json::sax_parse(json_text, &builder)) throw std::runtime_error("relay allow-list is not JSON");
    if (builder.root.kind != Node::Kind::Array) throw std::runtime_error("relay allow-list is not a JSON array");
    std::vector<AllowlistEntry> out;
    for (const auto& item : builder.root.items) {
        if (item.kind == Node::Kind::String) {
            out.push_back({item.text});
            continue;
        }
        auto full = read_full(item);
        if (!full) throw std::runtime_error("data did not match any variant of untagged enum MemberEntry");
        out.push_back({std::move(*full)});
    }
    return out;
}

}  // namespace norvex::share::model
