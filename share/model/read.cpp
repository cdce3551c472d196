#include "share/model/read.hpp"

#include <array>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "automerge/error.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "share/model/share_error.hpp"

namespace norvex::share::model {

namespace am = automerge;
using Found = UnexpectedKind::Found;

std::string UnexpectedKind::text() const {
    switch (found) {
        case Found::Map: return "map";
        case Found::Sequence: return "sequence";
        case Found::Text: return "text";
        case Found::Boolean: return "boolean";
        case Found::Bytes: return "bytes";
        case Found::Counter: return "counter";
        case Found::F64: return "f64";
        case Found::Int: return "int";
        case Found::Uint: return "uint";
        case Found::String: return "string";
        case Found::Timestamp: return "timestamp";
        case Found::Unknown: return "unknown";
        case Found::None: return "None";
        case Found::NothingAtAll: return "nothing at all, expected a ScalarValue::Null";
    }
    return "unknown";
}

DocReadError DocReadError::within(std::string_view part) const {
    DocReadError out = *this;
    std::string path(part);
    if (!field_.empty()) path += (field_.front() == '[' ? "" : ".") + field_;
    out.field_ = std::move(path);
    return out;
}

DocReadError DocReadError::of_record(std::string record) const {
    DocReadError out = *this;
    if (out.record_.empty()) out.record_ = std::move(record);
    return out;
}

namespace {

// Runs one read of the value at `part`, so that a failure says where it happened.
template <typename F>
decltype(auto) reading(std::string_view part, F&& read) {
    try {
        return read();
    } catch (const DocReadError& e) {
        throw e.within(part);
    }
}

// reading for item `i` of a list: its part is only spelled out for a failure, since a large
// list is read item by item.
template <typename F>
decltype(auto) reading_item(size_t i, F&& read) {
    try {
        return read();
    } catch (const DocReadError& e) {
        throw e.within(fmt::format("[{}]", i));
    }
}

Found kind_of(const am::Value& v) {
    if (const auto* obj = std::get_if<am::ObjRef>(&v)) {
        switch (obj->type) {
            case am::ObjType::Map:
            case am::ObjType::Table: return Found::Map;
            case am::ObjType::List: return Found::Sequence;
            case am::ObjType::Text: return Found::Text;
        }
    }
    switch (std::get<am::Scalar>(v).kind) {
        case am::ScalarKind::Null: return Found::None;
        case am::ScalarKind::Bool: return Found::Boolean;
        case am::ScalarKind::Uint: return Found::Uint;
        case am::ScalarKind::Int: return Found::Int;
        case am::ScalarKind::F64: return Found::F64;
        case am::ScalarKind::Str: return Found::String;
        case am::ScalarKind::Bytes: return Found::Bytes;
        case am::ScalarKind::Counter: return Found::Counter;
        case am::ScalarKind::Timestamp: return Found::Timestamp;
        case am::ScalarKind::Unknown: return Found::Unknown;
    }
    return Found::Unknown;
}

[[noreturn]] void fail(Found f) { throw DocReadError::unexpected({f}); }

// A read of the document library, whose failures become the Library variant.
template <typename Read>
auto from_library(Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const am::Error& e) {
        throw DocReadError::library(e.what());
    }
}

std::optional<am::Value> value_at(const ReadView& doc, const ObjId& obj, am::Prop prop) {
    return from_library([&] { return doc.get(obj, prop); });
}

size_t length_of(const ReadView& doc, const ObjId& list) {
    return from_library([&] { return doc.length(list); });
}

const am::Scalar* scalar_of(const std::optional<am::Value>& v) {
    return v ? std::get_if<am::Scalar>(&*v) : nullptr;
}

bool is_null(const std::optional<am::Value>& v) {
    const auto* s = scalar_of(v);
    return s != nullptr && s->kind == am::ScalarKind::Null;
}

// Taken out of the value read for it, which goes away at once: a library's texts are not
// copied once more.
std::string text_of(std::optional<am::Value>&& v) {
    if (!v) fail(Found::None);
    auto* s = v ? std::get_if<am::Scalar>(&*v) : nullptr;
    if (s == nullptr || s->kind != am::ScalarKind::Str) fail(kind_of(*v));
    return std::move(std::get<std::string>(s->data));
}

std::optional<std::string> nullable_text_of(std::optional<am::Value>&& v) {
    if (!v) fail(Found::NothingAtAll);
    if (is_null(v)) return std::nullopt;
    return text_of(std::move(v));
}

std::string read_text(const ReadView& doc, const ObjId& obj, std::string_view key) {
    return reading(key, [&] { return text_of(value_at(doc, obj, key)); });
}

std::optional<std::string> read_nullable_text(const ReadView& doc, const ObjId& obj, std::string_view key) {
    return reading(key, [&] { return nullable_text_of(value_at(doc, obj, key)); });
}

std::optional<std::string> optional_text_of(std::optional<am::Value>&& v) {
    if (!v) return std::nullopt;
    return nullable_text_of(std::move(v));
}

std::optional<std::string> read_optional_text(const ReadView& doc, const ObjId& obj, std::string_view key) {
    return reading(key, [&] { return optional_text_of(value_at(doc, obj, key)); });
}

int64_t int_of(const std::optional<am::Value>& v) {
    if (!v) fail(Found::None);
    const auto* s = scalar_of(v);
    if (s == nullptr || s->kind != am::ScalarKind::Int) fail(kind_of(*v));
    return std::get<int64_t>(s->data);
}

std::optional<int64_t> read_nullable_int(const ReadView& doc, const ObjId& obj, std::string_view key) {
    return reading(key, [&]() -> std::optional<int64_t> {
        auto v = value_at(doc, obj, key);
        if (!v) fail(Found::NothingAtAll);
        if (is_null(v)) return std::nullopt;
        return int_of(v);
    });
}

// The list object a value is; anything else fails with what is there.
ObjId list_of(std::optional<am::Value>&& v) {
    if (!v) fail(Found::None);
    auto* ref = std::get_if<am::ObjRef>(&*v);
    if (ref == nullptr || ref->type != am::ObjType::List) fail(kind_of(*v));
    return std::move(ref->id);
}

// The list object under the key; anything else fails with what is there.
ObjId list_at(const ReadView& doc, const ObjId& obj, std::string_view key) {
    return reading(key, [&] { return list_of(value_at(doc, obj, key)); });
}

// A long list of records is read in two halves side by side: reading a library's ten thousand
// papers is mostly waiting on memory, one record after another, and a second reader halves
// that. Reads of a document are const and need no lock. The worker only ever reads.
constexpr size_t kSplitFrom = 2048;
thread_local bool on_read_worker = false;

base::rt::WorkerPool& read_pool() {
    // Never destroyed: a read still running on another thread while statics are destroyed at
    // exit would otherwise wait on a worker already joined.
    static auto* pool = new base::rt::WorkerPool(1);
    return *pool;
}

// `read(i, item)` of every item, in order; the first failure in that order is the one thrown.
template <typename T, typename Read>
std::vector<T> read_all(std::vector<am::Value>& items, Read&& read) {
    auto range = [&](size_t from, size_t to) {
        std::vector<T> out;
        out.reserve(to - from);
        for (size_t i = from; i < to; ++i) out.push_back(read(i, std::move(items[i])));
        return out;
    };
    if (items.size() < kSplitFrom || on_read_worker) return range(0, items.size());
    const size_t half = items.size() / 2;
    auto second = read_pool().submit([&] {
        on_read_worker = true;
        return range(half, items.size());
    });
    // The worker reads `items` and the document: it ends before either goes, also when this
    // half fails.
    std::vector<T> first;
    std::exception_ptr failed;
    try {
        first = range(0, half);
    } catch (...) {
        failed = std::current_exception();
    }
    second.wait();
    if (failed) std::rethrow_exception(failed);
    auto rest = second.get();
    first.insert(first.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return first;
}

// The items of `list`, a list or a text, fetched in one walk of it rather than one lookup of
// each index.
template <typename T, typename ReadItem>
std::vector<T> read_sequence(const ReadView& doc, const ObjId& list, ReadItem&& read_item) {
    auto items = from_library([&] { return doc.elements(list); });
    return read_all<T>(items, [&](size_t i, am::Value&& item) {
        return reading_item(i, [&] { return read_item(std::optional<am::Value>(std::move(item))); });
    });
}

template <typename T, typename ReadItem>
std::vector<T> read_items(const ReadView& doc, const ObjId& list, ReadItem&& read_item) {
    const auto type = from_library([&] { return doc.object_type(list); });
    if (type == am::ObjType::List || type == am::ObjType::Text) return read_sequence<T>(doc, list, read_item);
    std::vector<T> out;
    const size_t n = length_of(doc, list);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(reading_item(i, [&] { return read_item(value_at(doc, list, i)); }));
    }
    return out;
}

// A paper's few short lists are read one after another ten thousand times in a library: the
// list's type comes with the value read for it (list_of), so it is not looked up once more.
std::vector<std::string> text_list_of(const ReadView& doc, std::string_view key, std::optional<am::Value>&& v) {
    const ObjId list = reading(key, [&] { return list_of(std::move(v)); });
    return reading(key, [&] {
        return read_sequence<std::string>(doc, list,
                                          [](std::optional<am::Value>&& item) { return text_of(std::move(item)); });
    });
}

std::vector<std::string> read_text_list(const ReadView& doc, const ObjId& obj, std::string_view key) {
    return text_list_of(doc, key, reading(key, [&] { return value_at(doc, obj, key); }));
}

// The author ids of the value under `key`: none at all when it is absent.
std::vector<std::optional<std::string>> orcids_of(const ReadView& doc, std::string_view key,
                                                  std::optional<am::Value>&& v) {
    if (!v) return {};
    const ObjId list = reading(key, [&] { return list_of(std::move(v)); });
    return reading(key, [&] {
        return read_sequence<std::optional<std::string>>(doc, list, [](std::optional<am::Value>&& item) {
            if (!item) fail(Found::None);
            if (is_null(item)) return std::optional<std::string>();
            return std::optional<std::string>(text_of(std::move(item)));
        });
    });
}

ObjId entry_map(std::optional<am::Value>&& v) {
    if (!v) fail(Found::None);
    auto* ref = std::get_if<am::ObjRef>(&*v);
    if (ref == nullptr || (ref->type != am::ObjType::Map && ref->type != am::ObjType::Table)) fail(kind_of(*v));
    return std::move(ref->id);
}

}  // namespace

template <typename T>
std::vector<T> hydrate_record_list(const ReadView& doc, const ObjId& list, EntryReader<T> read) {
    return read_items<T>(doc, list, [&](std::optional<am::Value>&& v) { return read(doc, entry_map(std::move(v))); });
}

template <typename T>
std::vector<T> hydrate_record_list(const ReadView& doc, const ObjId& obj, std::string_view key, EntryReader<T> read) {
    const ObjId list = list_at(doc, obj, key);
    return reading(key, [&] {
        return read_sequence<T>(doc, list,
                                [&](std::optional<am::Value>&& v) { return read(doc, entry_map(std::move(v))); });
    });
}

#define NORVEX_RECORD_LIST(T)                                                                            \
    template std::vector<T> hydrate_record_list<T>(const ReadView&, const ObjId&, EntryReader<T>);       \
    template std::vector<T> hydrate_record_list<T>(const ReadView&, const ObjId&, std::string_view, \
                                                   EntryReader<T>);
NORVEX_RECORD_LIST(SharedPaper)
NORVEX_RECORD_LIST(SharedNote)
NORVEX_RECORD_LIST(SharedAnnotation)
NORVEX_RECORD_LIST(MemberMeta)
NORVEX_RECORD_LIST(PresenceEntry)
#undef NORVEX_RECORD_LIST

// A paper as its error names it: its id, quoted, and cut short when long.
std::string paper_record(std::string_view source_id) {
    constexpr size_t kShown = 200;
    if (source_id.size() > kShown) {
        size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(source_id[cut]) & 0xC0) == 0x80) --cut;
        return "paper " + base::debug_quote(source_id.substr(0, cut)) + "…";
    }
    return "paper " + base::debug_quote(source_id);
}

SharedPaper hydrate_paper(const ReadView& doc, const ObjId& e) {
    // Every field fetched in one lookup of the paper, then checked in the order of its fields.
    static constexpr std::array<std::string_view, 9> kFields{
        "source_id", "version", "published", "title", "summary", "authors", "tags", "pdf_blob", "author_orcids"};
    auto f = from_library([&] { return doc.get_keys(e, kFields); });
    SharedPaper p;
    p.source_id = reading(kFields[0], [&] { return text_of(std::move(f[0])); });
    try {
        p.version = reading(kFields[1], [&] { return int_of(f[1]); });
        p.published = reading(kFields[2], [&] { return nullable_text_of(std::move(f[2])); });
        p.title = reading(kFields[3], [&] { return text_of(std::move(f[3])); });
        p.summary = reading(kFields[4], [&] { return text_of(std::move(f[4])); });
        p.authors = text_list_of(doc, kFields[5], std::move(f[5]));
        p.tags = text_list_of(doc, kFields[6], std::move(f[6]));
        p.pdf_blob = reading(kFields[7], [&] { return optional_text_of(std::move(f[7])); });
        p.author_orcids = orcids_of(doc, kFields[8], std::move(f[8]));
    } catch (const DocReadError& err) {
        throw err.of_record(paper_record(p.source_id));
    }
    return p;
}

SharedNote hydrate_note(const ReadView& doc, const ObjId& e) {
    SharedNote n;
    n.uuid = read_text(doc, e, "uuid");
    n.paper_source_id = read_optional_text(doc, e, "paper_source_id");
    n.title = read_text(doc, e, "title");
    n.body = read_text(doc, e, "body");
    n.created_at = read_nullable_text(doc, e, "created_at");
    n.updated_at = read_nullable_text(doc, e, "updated_at");
    return n;
}

SharedAnnotation hydrate_annotation(const ReadView& doc, const ObjId& e) {
    SharedAnnotation a;
    a.uuid = read_text(doc, e, "uuid");
    a.paper_source_id = read_text(doc, e, "paper_source_id");
    a.anchor = read_text(doc, e, "anchor");
    a.comment = read_text(doc, e, "comment");
    a.created_at = read_nullable_text(doc, e, "created_at");
    a.updated_at = read_nullable_text(doc, e, "updated_at");
    return a;
}

MemberMeta hydrate_member_meta_entry(const ReadView& doc, const ObjId& e) {
    MemberMeta m;
    m.member_id = read_text(doc, e, "member_id");
    m.name = read_nullable_text(doc, e, "name");
    m.invited_at = read_text(doc, e, "invited_at");
    m.invited_by = read_optional_text(doc, e, "invited_by");
    return m;
}

PresenceEntry hydrate_presence_entry(const ReadView& doc, const ObjId& e) {
    PresenceEntry p;
    p.member_id = read_text(doc, e, "member_id");
    p.last_seen = read_text(doc, e, "last_seen");
    p.reading = read_optional_text(doc, e, "reading");
    return p;
}

SharedProject hydrate_project(const ReadView& doc) {
    const auto root = ObjId::root();
    SharedProject p;
    p.share_id = read_text(doc, root, "share_id");
    p.name = read_text(doc, root, "name");
    p.description = read_text(doc, root, "description");
    p.color = read_nullable_int(doc, root, "color");
    p.tags = read_text_list(doc, root, "tags");
    p.papers = hydrate_record_list<SharedPaper>(doc, root, "papers", hydrate_paper);
    p.notes = hydrate_record_list<SharedNote>(doc, root, "notes", hydrate_note);
    p.annotations = hydrate_record_list<SharedAnnotation>(doc, root, "annotations", hydrate_annotation);
    return p;
}

std::vector<std::string> hydrate_paper_source_ids(const ReadView& doc, const ObjId& papers) {
    if (!object_type_or_none(doc, papers)) return {};
    return read_items<std::string>(doc, papers, [&](std::optional<am::Value>&& v) {
        return read_text(doc, entry_map(std::move(v)), "source_id");
    });
}

std::optional<std::string> read_entry_key(const ReadView& doc, const ObjId& list, size_t index,
                                          std::string_view key_field) {
    if (!object_type_or_none(doc, list)) return std::nullopt;
    auto v = value_at(doc, list, index);
    if (!v) return std::nullopt;
    const auto* ref = std::get_if<am::ObjRef>(&*v);
    if (ref == nullptr || (ref->type != am::ObjType::Map && ref->type != am::ObjType::Table)) return std::nullopt;
    try {
        return read_text(doc, ref->id, key_field);
    } catch (const DocReadError& e) {
        if (e.variant() == DocReadError::Variant::Library) throw;
        return std::nullopt;
    }
}

std::optional<am::ObjType> object_type_or_none(const ReadView& doc, const ObjId& obj) {
    try {
        return doc.object_type(obj);
    } catch (const am::Error&) {
        // The library cannot tell: the id is as good as absent.
        return std::nullopt;
    }
}

std::string read_share_id(const ReadView& doc) {
    try {
        return read_text(doc, ObjId::root(), "share_id");
    } catch (const DocReadError& e) {
        throw read_error_to_share_error(e);
    }
}

}  // namespace norvex::share::model
