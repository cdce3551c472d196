#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automerge/document.hpp"
#include "share/model/model.hpp"

namespace norvex::share::model {

// What a strict reader found instead of the value it wanted.
struct UnexpectedKind {
    enum class Found {
        Map, Sequence, Text, Boolean, Bytes, Counter, F64, Int, Uint, String, Timestamp, Unknown, None,
        // A nullable key that is not there at all.
        NothingAtAll,
    };
    Found found = Found::None;
    std::string text() const;
};

// The error of every document reader: the document library's own failure, or an
// UnexpectedKind ("unexpected " and the kind's text).
class DocReadError : public std::runtime_error {
public:
    enum class Variant { Library, Unexpected };
    static DocReadError library(const std::string& text) { return {Variant::Library, text, {}}; }
    static DocReadError unexpected(UnexpectedKind k) { return {Variant::Unexpected, "unexpected " + k.text(), k}; }

    Variant variant() const { return variant_; }
    const UnexpectedKind& kind() const { return kind_; }
    // Where in the document the value was: "name", "papers[0].title", "tags[2]"; empty when the
    // failure belongs to no one value.
    const std::string& field() const { return field_; }
    // The same error one level further out: `part` is a key ("papers") or an index ("[0]").
    DocReadError within(std::string_view part) const;
    // The record the value belongs to, as people know it ("paper \"arxiv:2401.00001\""); empty
    // when the failure is not inside a paper or came before its id was read.
    const std::string& record() const { return record_; }
    DocReadError of_record(std::string record) const;

private:
    DocReadError(Variant v, const std::string& text, UnexpectedKind k)
        : std::runtime_error(text), variant_(v), kind_(k) {}
    Variant variant_;
    UnexpectedKind kind_;
    std::string field_;
    std::string record_;
};

using automerge::ObjId;
using automerge::ReadView;

// Readers read the state the view shows (a document, or a transaction with its pending
// edits) and never change it. Each throws DocReadError with the first failure in reading order.
SharedProject hydrate_project(const ReadView& doc);
SharedPaper hydrate_paper(const ReadView& doc, const ObjId& entry);
SharedNote hydrate_note(const ReadView& doc, const ObjId& entry);
SharedAnnotation hydrate_annotation(const ReadView& doc, const ObjId& entry);
MemberMeta hydrate_member_meta_entry(const ReadView& doc, const ObjId& entry);
PresenceEntry hydrate_presence_entry(const ReadView& doc, const ObjId& entry);

template <typename T>
using EntryReader = T (*)(const ReadView&, const ObjId&);

// The entry list under `key` of `obj`, each entry a map or table read by `read`.
template <typename T>
std::vector<T> hydrate_record_list(const ReadView& doc, const ObjId& obj, std::string_view key, EntryReader<T> read);
// The same for a list the caller has found.
template <typename T>
std::vector<T> hydrate_record_list(const ReadView& doc, const ObjId& list, EntryReader<T> read);

// The source_id of every paper entry, in list order; other keys of an entry are not read.
std::vector<std::string> hydrate_paper_source_ids(const ReadView& doc, const ObjId& papers);

// The key of an existing list entry, for the writer's matching. Anything unreadable is no key;
// only a failure of the document library is an error (DocReadError::Library).
std::optional<std::string> read_entry_key(const ReadView& doc, const ObjId& list, size_t index,
                                          std::string_view key_field);

// The kind of an object, none when this document does not hold the id.
std::optional<automerge::ObjType> object_type_or_none(const ReadView& doc, const ObjId& obj);

// The text under root "share_id"; ShareError::Crdt with the read error's text otherwise.
std::string read_share_id(const ReadView& doc);

}  // namespace norvex::share::model
