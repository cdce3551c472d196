#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/change.hpp"
#include "automerge/error.hpp"
#include "automerge/ids.hpp"
#include "automerge/text.hpp"
#include "automerge/value.hpp"

namespace norvex::automerge {

class DocumentImpl;
class Transaction;

// Reads, at the current state or at the state reachable from `at`. Inside an open
// transaction the current state includes its pending ops.
class ReadView {
public:
    std::optional<Value> get(const ObjId& obj, Prop prop, const Heads* at = nullptr) const;
    // get() of each key at the current state, the object found once for all of them: a
    // record's fields, read one record after another.
    std::vector<std::optional<Value>> get_keys(const ObjId& obj, std::span<const std::string_view> keys) const;
    // Every visible value (the conflicts), in op id order; the last one is the winner.
    std::vector<Value> get_all(const ObjId& obj, Prop prop, const Heads* at = nullptr) const;
    // Visible elements of a list or text, or visible keys of a map.
    size_t length(const ObjId& obj, const Heads* at = nullptr) const;
    // get() of every index of a list or text, in one walk: empty for anything else.
    std::vector<Value> elements(const ObjId& list, const Heads* at = nullptr) const;
    // Visible keys of a map, in byte order.
    std::vector<std::string> keys(const ObjId& obj, const Heads* at = nullptr) const;
    // None for an id this document does not hold.
    std::optional<ObjType> object_type(const ObjId& obj) const;
    std::string text(const ObjId& obj, const Heads* at = nullptr) const;

protected:
    ReadView() = default;
    DocumentImpl* view_ = nullptr;
};

class Document : public ReadView {
public:
    Document();  // empty, with a random actor
    ~Document();
    Document(const Document& other);
    Document& operator=(const Document& other);
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;

    // A document chunk followed by any change chunks, or change chunks alone. The result has
    // a random actor.
    static Document load(std::span<const uint8_t> bytes);
    // load, for bytes this library saved: when they are one saved-document chunk and nothing
    // more, the document keeps them as its saved form (below).
    static Document load_saved(std::span<const uint8_t> bytes);
    // The saved-document chunk; large columns are deflated unless `compress` is false.
    std::vector<uint8_t> save(bool compress = true) const;
    // save(), encoded once for each state of the document and kept until it changes; copies
    // share it. For a document served to one peer after another, or written back as received.
    std::vector<uint8_t> saved_form() const;

    // A full copy (same actor, queued changes included); cheap until one side writes.
    Document clone() const { return *this; }
    // Exactly the changes reachable from `heads`, with a new random actor. An unknown hash
    // fails with "invalid hash <hex>".
    Document fork_at(const Heads& heads) const;
    // Applies the changes of `other` that this document lacks, in other's order.
    void merge(const Document& other);

    Heads heads() const;
    const ActorId& actor() const;
    void set_actor(ActorId actor);

    // One transaction at a time; while it is open the document takes no other writes.
    Transaction transaction();

    // All changes in causal order: the order they were loaded or applied in.
    const std::vector<Change>& changes() const;
    std::vector<Change> changes_since(const Heads& heads) const;
    std::optional<Change> change_by_hash(const ChangeHash& h) const;
    // Dependencies of queued changes that are not here, plus any of `heads` that are absent;
    // a queued change counts as here in both, since only its own dependencies hold it back.
    std::vector<ChangeHash> missing_deps(const Heads& heads = {}) const;
    // Skips changes already present and queues changes whose dependencies are missing. On any
    // error the document is left exactly as it was.
    void apply_changes(const std::vector<Change>& changes);
    size_t queued() const;

    // What changed in a text object from the state at `before` to the state at `after`:
    // splices and deletions in document order, runs merged. Fails for an unknown hash.
    std::vector<TextPatch> diff_text(const ObjId& text, const Heads& before, const Heads& after) const;

private:
    friend class Transaction;
    void rebind() { view_ = impl_.get(); }
    // Copies share one op set until either side writes; the writer then takes its own copy.
    void detach();
    std::shared_ptr<DocumentImpl> impl_;
};

// The length of the saved-document chunk that `bytes` begin with, or 0 when they begin with
// anything else. What follows it in a file are change chunks appended since the file was last
// saved whole; load takes both.
size_t saved_document_length(std::span<const uint8_t> bytes);

class Transaction : public ReadView {
public:
    ~Transaction();  // rolls back what was not committed
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept;

    // Records nothing when the target's only visible value is this same scalar; otherwise one
    // op that supersedes every visible value.
    void put(const ObjId& obj, Prop prop, const Scalar& value);
    ObjId put_object(const ObjId& obj, Prop prop, ObjType type);
    void insert(const ObjId& list, size_t index, const Scalar& value);
    ObjId insert_object(const ObjId& list, size_t index, ObjType type);
    void remove(const ObjId& obj, Prop prop);
    // Deletes `del` elements at `pos`, then inserts one element per Unicode scalar value.
    void splice_text(const ObjId& text, size_t pos, size_t del, std::string_view utf8);
    // Makes the text equal `new_text` with the fewest grapheme insertions and deletions, applied
    // as splices, so concurrent edits elsewhere in the text survive.
    void update_text(const ObjId& text, std::string_view new_text);
    size_t pending_ops() const;

    // Time in seconds as given. No ops: no change, nullopt.
    std::optional<ChangeHash> commit(int64_t time_s, std::optional<std::string> message = {});
    void rollback();

private:
    friend class Document;
    explicit Transaction(Document& doc);
    Document* doc_ = nullptr;
};

}  // namespace norvex::automerge
