/*
 * Dumps a document as JSON: its heads, its change list, and the objects reached by walking down
 * from the root map. The walk keeps a stack of objects still to visit; reading the values of one
 * object pushes the child objects found among them, and a set of printed ids stops any object from
 * being written twice. Given heads apply to the reads of keys, lengths, text and values, while the
 * change list comes from the document as a whole.
 */
#include "automerge/inspect.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvex::automerge {

namespace {

using nlohmann::ordered_json;

ordered_json scalar_json(const Scalar& s) {
    ordered_json j;
    j["kind"] = to_string(s.kind);
    switch (s.kind) {
    case ScalarKind::Null: break;
    case ScalarKind::Bool: j["value"] = std::get<bool>(s.data); break;
    // Integers are written as decimal strings, since a reader that keeps JSON numbers as doubles
    // would round 9007199254740993 to 9007199254740992.
    case ScalarKind::Uint: j["value"] = std::to_string(std::get<uint64_t>(s.data)); break;
    case ScalarKind::Int:
    case ScalarKind::Counter:
    case ScalarKind::Timestamp: j["value"] = std::to_string(std::get<int64_t>(s.data)); break;
    case ScalarKind::F64: j["value"] = std::get<double>(s.data); break;
    case ScalarKind::Str: j["value"] = std::get<std::string>(s.data); break;
    case ScalarKind::Bytes:
        j["value"] = detail::to_hex(std::get<std::vector<uint8_t>>(s.data));
        break;
    case ScalarKind::Unknown:
        j["code"] = s.type_code;
        j["value"] = detail::to_hex(std::get<std::vector<uint8_t>>(s.data));
        break;
    }
    if (s.kind == ScalarKind::Bool) j["kind"] = "bool";
    return j;
}

// The order-keeping map finds a key by walking its entries: for keys known to be new, as a
// document's keys and objects are, an append keeps a dump of a large document linear.
void append_new(ordered_json& object, std::string key, ordered_json value) {
    // Appends through the vector that ordered_json's map derives from, which skips its search for
    // an equal key. The caller must guarantee the key is new, or the dump would hold it twice.
    auto& entries = object.get_ref<ordered_json::object_t&>();
    static_cast<std::vector<ordered_json::object_t::value_type>&>(entries).emplace_back(std::move(key), std::move(value));
}

}  // namespace

std::string inspect_json(const Document& doc, const Heads* at) {
    ordered_json out;
    Heads heads = at ? *at : doc.heads();
    out["heads"] = ordered_json::array();
    for (const auto& h : heads) out["heads"].push_back(h.hex());
    out["changes"] = ordered_json::array();
    for (const auto& c : doc.changes()) {
        ordered_json cj;
        cj["hash"] = c.hash().hex();
        cj["actor"] = c.actor().hex();
        cj["seq"] = c.seq();
        cj["startOp"] = c.start_op();
        cj["time"] = c.time();
        cj["message"] = c.message() ? ordered_json(*c.message()) : ordered_json(nullptr);
        cj["deps"] = ordered_json::array();
        for (const auto& d : c.deps()) cj["deps"].push_back(d.hex());
        out["changes"].push_back(std::move(cj));
    }
    ordered_json objects = ordered_json::object();
    std::unordered_set<std::string> seen;
    std::vector<ObjRef> todo{{ObjType::Map, ObjId::root()}};
    while (!todo.empty()) {
        ObjRef cur = todo.back();
        todo.pop_back();
        std::string id = cur.id.to_string();
        // An id can be pushed more than once before it is visited. Skipping repeats here also
        // keeps the promise of new keys that append_new needs for objects.
        if (!seen.insert(id).second) continue;
        auto values = [&](Prop p) {
            ordered_json arr = ordered_json::array();
            // Conflicting values are all kept, in the order get_all gives them, so a key or index
            // maps to an array even when it holds a single value.
            for (const auto& v : doc.get_all(cur.id, p, at)) {
                if (const auto* o = std::get_if<ObjRef>(&v)) {
                    todo.push_back(*o);
                    arr.push_back({{"kind", to_string(o->type)}, {"id", o->id.to_string()}});
                } else {
                    arr.push_back(scalar_json(std::get<Scalar>(v)));
                }
            }
            return arr;
        };
        // An object that is not a map, list or text gets only its type, and its contents are not
        // walked.
        ordered_json o;
        o["type"] = to_string(cur.type);
        if (cur.type == ObjType::Map) {
            o["entries"] = ordered_json::object();
            for (const auto& k : doc.keys(cur.id, at)) append_new(o["entries"], k, values(k));
        } else if (cur.type == ObjType::List) {
            o["items"] = ordered_json::array();
            size_t n = doc.length(cur.id, at);
            for (size_t i = 0; i < n; ++i) o["items"].push_back(values(i));
        } else if (cur.type == ObjType::Text) {
            o["text"] = doc.text(cur.id, at);
            o["length"] = doc.length(cur.id, at);
        }
        append_new(objects, std::move(id), std::move(o));
    }
    out["objects"] = std::move(objects);
    return out.dump();
}

}  // namespace norvex::automerge
