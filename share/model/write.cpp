/*
 * Turns plain project structs into an Automerge document and keeps that document in a file.
 * write_project_root puts the scalars and passes each list to reconcile_keyed_list, which reads
 * the stored keys, plans edits against the wanted ones and has apply_edits carry them out.
 * ElemRules supplies the key and the write operations for each element kind; records reach their
 * map through write_fields, which in turn reconciles the nested lists of a paper.
 * reconcile_project_doc frames this with loading, one transaction, and a comparison of heads that
 * decides whether the file is left, appended to or saved whole.
 */
#include "share/model/write.hpp"

#include <chrono>

#include "automerge/error.hpp"
#include "base/files.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/keyed_list.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"

namespace norvex::share::model {

namespace fs = std::filesystem;
namespace am = automerge;
using am::ObjId;
using am::Scalar;
using am::Transaction;

namespace {

Scalar str(const std::string& s) { return Scalar::str(s); }
Scalar opt_str(const std::optional<std::string>& s) { return s ? Scalar::str(*s) : Scalar::null(); }

// Gives nothing for a missing element, an object or a scalar that is not text, so a null in the
// list has the same key as an absent optional text.
std::optional<std::string> scalar_text_at(const Transaction& tx, const ObjId& list, size_t index) {
    auto v = tx.get(list, index);
    if (!v) return std::nullopt;
    const auto* s = std::get_if<Scalar>(&*v);
    if (s == nullptr || s->kind != am::ScalarKind::Str) return std::nullopt;
    return *s->as_str();
}

// Needs an element that exists and is an object: a scalar makes std::get throw, and an index past
// the end would dereference an empty optional. RecordRules::write reaches it only after
// apply_edits has matched the stored key.
ObjId map_at(const Transaction& tx, const ObjId& list, size_t index) {
    return std::get<am::ObjRef>(*tx.get(list, index)).id;
}

// How each element kind is keyed and written.
template <typename Elem>
struct ElemRules;

template <>
struct ElemRules<std::string> {
    static ListKey key(const std::string& e) { return e; }
    static ListKey stored_key(const Transaction& tx, const ObjId& list, size_t i) { return scalar_text_at(tx, list, i); }
    static void write(Transaction& tx, const ObjId& list, size_t i, const std::string& e) { tx.put(list, i, str(e)); }
    static void overwrite(Transaction& tx, const ObjId& list, size_t i, const std::string& e) { tx.put(list, i, str(e)); }
    static void insert(Transaction& tx, const ObjId& list, size_t i, const std::string& e) { tx.insert(list, i, str(e)); }
};

// Null and any other non-text element both read back as no key, which equals the key of an absent
// text. The write after such a match still puts the value, so a stored integer 9 matched with an
// absent text becomes null.
template <>
struct ElemRules<std::optional<std::string>> {
    using E = std::optional<std::string>;
    static ListKey key(const E& e) { return e; }
    static ListKey stored_key(const Transaction& tx, const ObjId& list, size_t i) { return scalar_text_at(tx, list, i); }
    static void write(Transaction& tx, const ObjId& list, size_t i, const E& e) { tx.put(list, i, opt_str(e)); }
    static void overwrite(Transaction& tx, const ObjId& list, size_t i, const E& e) { tx.put(list, i, opt_str(e)); }
    static void insert(Transaction& tx, const ObjId& list, size_t i, const E& e) { tx.insert(list, i, opt_str(e)); }
};

// m may be a map just created and still empty, so reconcile_keyed_list has to make the lists that
// are not there yet. An absent optional is stored as an explicit null, not by leaving its key out.
void write_fields(Transaction& tx, const ObjId& m, const SharedPaper& p) {
    tx.put(m, "source_id", str(p.source_id));
    tx.put(m, "version", Scalar::integer(p.version));
    tx.put(m, "published", opt_str(p.published));
    tx.put(m, "title", str(p.title));
    tx.put(m, "summary", str(p.summary));
    reconcile_keyed_list(tx, m, "authors", p.authors);
    reconcile_keyed_list(tx, m, "tags", p.tags);
    tx.put(m, "pdf_blob", opt_str(p.pdf_blob));
    reconcile_keyed_list(tx, m, "author_orcids", p.author_orcids);
}

void write_fields(Transaction& tx, const ObjId& m, const SharedNote& n) {
    tx.put(m, "uuid", str(n.uuid));
    tx.put(m, "paper_source_id", opt_str(n.paper_source_id));
    tx.put(m, "title", str(n.title));
    tx.put(m, "body", str(n.body));
    tx.put(m, "created_at", opt_str(n.created_at));
    tx.put(m, "updated_at", opt_str(n.updated_at));
}

void write_fields(Transaction& tx, const ObjId& m, const SharedAnnotation& a) {
    tx.put(m, "uuid", str(a.uuid));
    tx.put(m, "paper_source_id", str(a.paper_source_id));
    tx.put(m, "anchor", str(a.anchor));
    tx.put(m, "comment", str(a.comment));
    tx.put(m, "created_at", opt_str(a.created_at));
    tx.put(m, "updated_at", opt_str(a.updated_at));
}

void write_fields(Transaction& tx, const ObjId& m, const MemberMeta& e) {
    tx.put(m, "member_id", str(e.member_id));
    tx.put(m, "name", opt_str(e.name));
    tx.put(m, "invited_at", str(e.invited_at));
    tx.put(m, "invited_by", opt_str(e.invited_by));
}

void write_fields(Transaction& tx, const ObjId& m, const PresenceEntry& e) {
    tx.put(m, "member_id", str(e.member_id));
    tx.put(m, "last_seen", str(e.last_seen));
    tx.put(m, "reading", opt_str(e.reading));
}

// record_key and key_field must name the same field, and write_fields must store it under that
// name. If they disagreed, the stored key would not match the wanted one and the record would be
// replaced instead of updated in place.
const std::string& record_key(const SharedPaper& p) { return p.source_id; }
const std::string& record_key(const SharedNote& n) { return n.uuid; }
const std::string& record_key(const SharedAnnotation& a) { return a.uuid; }
const std::string& record_key(const MemberMeta& m) { return m.member_id; }
const std::string& record_key(const PresenceEntry& p) { return p.member_id; }
// The pointer only selects the overload and is never dereferenced; RecordRules passes a typed null
// because it has no record at hand when it reads a stored key.
const char* key_field(const SharedPaper*) { return "source_id"; }
const char* key_field(const SharedNote*) { return "uuid"; }
const char* key_field(const SharedAnnotation*) { return "uuid"; }
const char* key_field(const MemberMeta*) { return "member_id"; }
const char* key_field(const PresenceEntry*) { return "member_id"; }

template <typename Rec>
struct RecordRules {
    static ListKey key(const Rec& r) { return record_key(r); }
    static ListKey stored_key(const Transaction& tx, const ObjId& list, size_t i) {
        return read_entry_key(tx, list, i, key_field(static_cast<const Rec*>(nullptr)));
    }
    // Writing into the map that already stands there keeps its object id, so fields this code does
    // not know stay, and edits another device makes to other fields of the record still merge.
    static void write(Transaction& tx, const ObjId& list, size_t i, const Rec& r) { write_fields(tx, map_at(tx, list, i), r); }
    static void overwrite(Transaction& tx, const ObjId& list, size_t i, const Rec& r) {
        write_fields(tx, tx.put_object(list, i, am::ObjType::Map), r);
    }
    static void insert(Transaction& tx, const ObjId& list, size_t i, const Rec& r) {
        write_fields(tx, tx.insert_object(list, i, am::ObjType::Map), r);
    }
};

template <> struct ElemRules<SharedPaper> : RecordRules<SharedPaper> {};
template <> struct ElemRules<SharedNote> : RecordRules<SharedNote> {};
template <> struct ElemRules<SharedAnnotation> : RecordRules<SharedAnnotation> {};
template <> struct ElemRules<MemberMeta> : RecordRules<MemberMeta> {};
template <> struct ElemRules<PresenceEntry> : RecordRules<PresenceEntry> {};

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Edits run one by one on the live list, so each index must count positions as the earlier edits
// left them: on a, b, c, deleting index 0 twice removes a and b. item is a position in new_keys
// and in the wanted elements, not in the list.
template <typename Elem, typename ElemAt>
void apply_edits(Transaction& tx, const ObjId& list, const std::vector<ListEdit>& edits,
                 const std::vector<ListKey>& new_keys, const ElemAt& elem) {
    using R = ElemRules<Elem>;
    for (const auto& edit : edits) {
        switch (edit.kind) {
            case ListEdit::Kind::Delete: tx.remove(list, edit.index); break;
            case ListEdit::Kind::Insert: {
                const Elem* e = elem(edit.item);
                if (e == nullptr) throw std::logic_error("keyed list: an inserted element was not given");
                R::insert(tx, list, edit.index, *e);
                break;
            }
            case ListEdit::Kind::Update: {
                const Elem* e = elem(edit.item);
                if (e == nullptr) break;
                // The element now standing there is written in place only when it still carries
                // the key; otherwise it is replaced by a fresh value.
                if (R::stored_key(tx, list, edit.index) == new_keys[edit.item]) {
                    R::write(tx, list, edit.index, *e);
                } else {
                    R::overwrite(tx, list, edit.index, *e);
                }
                break;
            }
        }
    }
}

}  // namespace

template <typename Elem>
void reconcile_keyed_list(Transaction& tx, const ObjId& parent, std::string_view key, const std::vector<Elem>& elems) {
    using R = ElemRules<Elem>;
    ObjId list;
    // Three cases end in a new list: no value under the key, a scalar, or an object of another
    // type such as Text. The new list is empty, so no old keys are read and the plan starts from
    // nothing.
    auto current = tx.get(parent, key);
    const auto* ref = current ? std::get_if<am::ObjRef>(&*current) : nullptr;
    if (ref != nullptr && ref->type == am::ObjType::List) {
        list = ref->id;
    } else {
        list = tx.put_object(parent, key, am::ObjType::List);
    }
    const size_t m = tx.length(list);
    std::vector<ListKey> old_keys;
    old_keys.reserve(m);
    for (size_t i = 0; i < m; ++i) old_keys.push_back(R::stored_key(tx, list, i));
    std::vector<ListKey> new_keys;
    new_keys.reserve(elems.size());
    for (const auto& e : elems) new_keys.push_back(R::key(e));
    apply_edits<Elem>(tx, list, plan_keyed_edits(old_keys, new_keys), new_keys, [&elems](size_t i) { return &elems[i]; });
}

template <typename Elem>
void apply_keyed_edits(Transaction& tx, const ObjId& list, const std::vector<ListEdit>& edits,
                       const std::vector<ListKey>& new_keys, const std::function<const Elem*(size_t)>& elem) {
    apply_edits<Elem>(tx, list, edits, new_keys, elem);
}

// The template bodies and ElemRules live in this source file, so other sources can link only
// against the instantiations listed here. A new element type needs its ElemRules specialisation
// and a line in this list.
template void reconcile_keyed_list(Transaction&, const ObjId&, std::string_view, const std::vector<std::string>&);
template void reconcile_keyed_list(Transaction&, const ObjId&, std::string_view,
                                   const std::vector<std::optional<std::string>>&);
template void reconcile_keyed_list(Transaction&, const ObjId&, std::string_view, const std::vector<SharedPaper>&);
template void reconcile_keyed_list(Transaction&, const ObjId&, std::string_view, const std::vector<SharedNote>&);
template void reconcile_keyed_list(Transaction&, const ObjId&, std::string_view, const std::vector<SharedAnnotation>&);
template void reconcile_keyed_list(Transaction&, const ObjId&, std::string_view, const std::vector<MemberMeta>&);
template void reconcile_keyed_list(Transaction&, const ObjId&, std::string_view, const std::vector<PresenceEntry>&);
template void apply_keyed_edits(Transaction&, const ObjId&, const std::vector<ListEdit>&, const std::vector<ListKey>&,
                                const std::function<const SharedPaper*(size_t)>&);
template void apply_keyed_edits(Transaction&, const ObjId&, const std::vector<ListEdit>&, const std::vector<ListKey>&,
                                const std::function<const SharedNote*(size_t)>&);
template void apply_keyed_edits(Transaction&, const ObjId&, const std::vector<ListEdit>&, const std::vector<ListKey>&,
                                const std::function<const SharedAnnotation*(size_t)>&);

void write_project_root(Transaction& tx, const SharedProject& p) {
    const auto root = ObjId::root();
    tx.put(root, "share_id", str(p.share_id));
    tx.put(root, "name", str(p.name));
    tx.put(root, "description", str(p.description));
    // An unset colour is written as null, which also overwrites a colour stored earlier; skipping
    // the put would leave the old one in place.
    tx.put(root, "color", p.color ? Scalar::integer(*p.color) : Scalar::null());
    reconcile_keyed_list(tx, root, "tags", p.tags);
    reconcile_keyed_list(tx, root, "papers", p.papers);
    reconcile_keyed_list(tx, root, "notes", p.notes);
    reconcile_keyed_list(tx, root, "annotations", p.annotations);
}

am::Document reconcile_project_doc(const fs::path& dir, const SharedProject& project,
                                   const std::optional<am::ActorId>& actor, DocWrite how) {
    // The id is checked before anything touches the disk, so a refused one creates no folder.
    const auto id = ShareId::require(project.share_id);
    try {
        base::create_dirs(dir, 0777);
    } catch (const std::system_error& e) {
        throw ShareError::io(e.code());
    }
    const auto path = doc_file_path(dir, id);
    am::Document doc;
    std::string bytes;
    // Tells a missing file from one that was read but is empty, as bytes is empty in both cases.
    bool found = true;
    try {
        bytes = base::read_file(path);
    } catch (const std::system_error& e) {
        if (!base::is_not_found(e)) throw ShareError::io(e.code());
        found = false;
    }
    const std::span<const uint8_t> held(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    bool torn = false;
    if (found) doc = load_doc_bytes(held, id, &torn);
    // The heads are taken before the transaction because they serve twice: to see whether the
    // commit added a change, and to pick out the changes to append.
    const auto before = doc.heads();
    if (actor) doc.set_actor(*actor);
    share_call([&] {
        auto tx = doc.transaction();
        write_project_root(tx, project);
        tx.commit(now_seconds());
    });
    std::error_code ec;
    const bool regular = fs::is_regular_file(path, ec);
    // Fields equal to the stored ones record no operation, so an unchanged project keeps its
    // heads. The second test still lets a file that has gone missing be written.
    if (doc.heads() == before && regular) return doc;
    // Appending needs a file that was read, was not marked torn, is still a regular file and
    // already had history. append_while_small comes last because it is the step that writes; when
    // it returns false, control falls through to the whole save. For a new project found is false,
    // so the first save is whole.
    if (how == DocWrite::Append && found && !torn && regular && !before.empty() &&
        append_while_small(dir, id, held, doc.changes_since(before))) {
        return doc;
    }
    write_project_doc(dir, id, doc.save());
    return doc;
}

am::Document commit_project_doc(const fs::path& dir, const SharedProject& project, DocWrite how) {
    return reconcile_project_doc(dir, project, device_actor(), how);
}

am::Document commit_project_doc_as(const fs::path& dir, const SharedProject& project, std::span<const uint8_t> actor) {
    std::optional<am::ActorId> a;
    try {
        // The actor is built before reconcile_project_doc runs, so a refused one leaves the disk
        // untouched. No DocWrite is passed on, which means this path saves the whole document.
        a = am::ActorId::from_bytes(actor);
    } catch (const am::Error& e) {
        throw ShareError::crdt(e.what());
    }
    return reconcile_project_doc(dir, project, a);
}

}  // namespace norvex::share::model
