/*
 * Runs the engine, which does no storage work of its own, by feeding it events and serving the
 * tasks it hands back from the in-memory store. Each answer goes back in as another event until
 * none are left, while outgoing envelopes and story results are collected. An optional scope
 * confines a drive to one document, and keys outside it look absent. Store changes are counted per
 * document so that a refresh can tell whether it has anything to find, and are flagged for the
 * kv.bin writer. All of it works on the EngineCore, so the engine lock must be held.
 */
#include "p2p/engine/driver.hpp"

#include <algorithm>
#include <deque>
#include <memory>

#include "p2p/engine/refresh.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace {

// A namespace matches by its kind, or as Other carrying the same word: Other with "blobs" is
// treated just like Blobs.
bool names(sorvane::StorageNamespace::Kind has, std::string_view has_word, sorvane::StorageNamespace::Kind kind,
           std::string_view word) {
    return has == kind || (has == sorvane::StorageNamespace::Kind::Other && has_word == word);
}

bool names(const sorvane::StorageNamespace& ns, sorvane::StorageNamespace::Kind kind, std::string_view word) {
    return names(ns.kind(), ns.word(), kind, word);
}

// Points into the key and is valid only as long as the key is. Null when the namespace is not the
// blobs one or the key has no components.
const std::string* blob_name_ref(const sorvane::StorageKey& key) {
    if (!names(key.ns, sorvane::StorageNamespace::Kind::Blobs, "blobs") || key.components.empty()) return nullptr;
    return &key.components.front();
}

// What a drive's scope lets through. Most keys a scoped drive touches are its own document's
// stratree keys: their first component is then the scope's own id text, worked out once per
// core and scope, and needs no decoding.
class ScopeFilter {
public:
    ScopeFilter(EngineCore& core, const DocScope& scope) : blob_docs_(core.blob_docs), scope_(scope) {
        if (!scope) return;
        // The text is worked out again only when the scope differs from the last one. The filter
        // points into this cache, so it must not be used after a filter for another scope was made
        // on the same core.
        if (!core.scope_text || core.scope_text->first != *scope) core.scope_text.emplace(*scope, scope->to_base58());
        text_ = &core.scope_text->second;
    }
    bool visible(const sorvane::StorageKey& key) const {
        if (!scope_) return true;
        const std::string_view first = key.components.empty() ? std::string_view{} : key.components.front();
        return visible(key.ns.kind(), key.ns.word(), key.components.size(), first);
    }
    bool visible(const StoredEntry& entry) const {
        if (!scope_) return true;
        const auto kind = entry.ns_kind();
        // The word is read for Other alone, as the remaining kinds are matched without it.
        const auto word = kind == sorvane::StorageNamespace::Kind::Other ? entry.ns_word() : std::string_view{};
        return visible(kind, word, entry.component_count(), entry.first_component());
    }

private:
    bool visible(sorvane::StorageNamespace::Kind kind, std::string_view word, std::size_t components,
                 std::string_view first) const {
        // A key with only a namespace belongs to no particular document, so every scope sees it.
        if (components == 0) return true;
        if (names(kind, word, sorvane::StorageNamespace::Kind::Stratrees, "stratrees")) {
            if (first == *text_) return true;
            // A valid id of another document hides the key. Text that does not decode as an id
            // falls through and ends up visible.
            auto doc = sorvane::DocumentId::from_base58(first);
            if (doc) return doc.value() == *scope_;
        }
        if (names(kind, word, sorvane::StorageNamespace::Kind::Blobs, "blobs")) {
            auto it = blob_docs_.find(first);
            // A blob without a recorded owner is hidden from every scoped drive, which is why a
            // put records the owner first.
            return it != blob_docs_.end() && it->second == *scope_;
        }
        return true;
    }

    const BlobDocs& blob_docs_;
    const DocScope& scope_;
    const std::string* text_ = nullptr;
};

// The storage task changed the store under the drive's scope.
void mark_stored(EngineCore& core, const DocScope& scope) {
    core.store_changed = true;
    // Raised before it is recorded, so the stamp is greater than that of any earlier refresh. With
    // a count of 7, a record refreshed at 7 sees its document stamped 8 and is behind.
    ++core.stored;
    if (scope) {
        core.doc_stored_at.insert_or_assign(*scope, core.stored);
    } else {
        // A drive without a scope may have touched any document, so this one stamp counts against
        // all projects.
        core.unscoped_stored_at = core.stored;
    }
}

}  // namespace

// Tells whether a refresh could find something, answering yes when in doubt: after a failed
// refresh, or before one has completed. Equal counts mean nothing was stored since, so only a
// greater stamp counts.
bool engine_ahead_of(const EngineCore& core, const ProjectRecord& record) {
    if (record.refresh_failed || !record.refreshed_at) return true;
    if (core.unscoped_stored_at > *record.refreshed_at) return true;
    const auto it = core.doc_stored_at.find(record.engine_doc);
    return it != core.doc_stored_at.end() && it->second > *record.refreshed_at;
}

std::optional<std::string> blob_name_of_key(const sorvane::StorageKey& key) {
    if (const auto* name = blob_name_ref(key)) return *name;
    return std::nullopt;
}

// Gives the same answers as ScopeFilter from the blob map alone, decoding the id on each call
// instead of using the core's cached text. A change to the rules has to be made in both.
bool key_visible_in_scope(const BlobDocs& blob_docs, const DocScope& scope, const sorvane::StorageKey& key) {
    if (!scope) return true;
    if (names(key.ns, sorvane::StorageNamespace::Kind::Stratrees, "stratrees") && !key.components.empty()) {
        auto doc = sorvane::DocumentId::from_base58(key.components.front());
        if (doc) return doc.value() == *scope;
    }
    if (const auto* blob = blob_name_ref(key)) {
        auto it = blob_docs.find(*blob);
        return it != blob_docs.end() && it->second == *scope;
    }
    return true;
}

namespace {

// A range load's answer holds the store's own entries by reference: nothing changes an entry once
// made, and a reference keeps it alive after the store replaces or erases it, which a drive may
// do before the engine reads the answer.
class LentEntries final : public sorvane::RangeEntries::Source {
public:
    std::size_t size() const override { return entries.size(); }
    sorvane::StorageKey key(std::size_t at) const override { return entries.at(at)->key(); }
    // The view points into the entry, which the reference held in the list keeps alive.
    sorvane::ByteView value(std::size_t at) const override { return entries.at(at)->value(); }

    std::vector<EntryRef> entries;
};

}  // namespace

// Serves one task and returns the result of the matching kind. For a key the scope hides, a load
// finds nothing and a put or delete is answered as done without touching the store. The case
// numbers follow the order of the alternatives in the task's variant; if that order changed,
// std::get would throw.
sorvane::IoResult apply_storage_task(EngineCore& core, const DocScope& scope, const sorvane::IoTask& task) {
    namespace io = sorvane::io;
    const ScopeFilter filter(core, scope);
    switch (task.kind.index()) {
        case 0: {
            const auto& key = std::get<io::Load>(task.kind).key;
            if (!filter.visible(key)) return io::LoadResult{};
            const auto* entry = core.store.find(key);
            if (!entry) return io::LoadResult{};
            const auto value = entry->value();
            // A single load copies the value, so the answer does not depend on the entry staying
            // in the store.
            return io::LoadResult{Bytes(value.begin(), value.end())};
        }
        case 1: {
            const auto& prefix = std::get<io::LoadRange>(task.kind).prefix;
            auto found = std::make_shared<LentEntries>();
            // Found in key order, so each goes in at the end of the answer.
            auto take = [&](const StoredEntry& entry) {
                if (filter.visible(entry)) found->entries.push_back(EntryRef::share(entry));
            };
            // Prefixes agree over the shorter list. The only keys that do without extending the
            // prefix are its own shorter forms, which sort before it and are looked up one by
            // one; the keys that extend it sit together in key order, from the prefix itself on.
            sorvane::StorageKey shorter{prefix.ns, {}};
            // For the prefix [a, b] this looks up [] and then [a]; the call after the loop covers
            // [a, b] itself and longer keys such as [a, b, c].
            for (std::size_t n = 0; n < prefix.components.size(); ++n) {
                if (const auto* entry = core.store.find(shorter)) take(*entry);
                shorter.components.push_back(prefix.components[n]);
            }
            core.store.for_each_extending(prefix, take);
            return io::LoadRangeResult{sorvane::RangeEntries(std::move(found))};
        }
        case 2: {
            const auto& put = std::get<io::Put>(task.kind);
            // Ownership has to be recorded before the visibility check below, which reads the same
            // map: an unowned blob is hidden, so its first scoped put would otherwise be dropped.
            if (scope) {
                if (const auto* blob = blob_name_ref(put.key); blob && !core.blob_docs.contains(*blob)) {
                    // The first document to store a blob owns it.
                    core.blob_docs.emplace(*blob, *scope);
                    core.blob_docs_changed = true;
                }
            }
            // A blob that another document already owns fails this check, so its stored value and
            // owner stay as they are.
            if (filter.visible(put.key)) {
                const auto& entry = core.store.insert_or_assign(put.key, put.value);
                if (!core.openers.empty()) {
                    forget_stopped_openers(core);
                    for (const auto& opener : core.openers) opener->stored(put.key, entry);
                }
                mark_stored(core, scope);
                core.stored_bytes += put.value.size();
                // Keys count along with values: a 100-byte value under the components "ab" and
                // "cde" adds 105.
                for (const auto& c : put.key.components) core.stored_bytes += c.size();
            }
            return io::PutResult{};
        }
        case 3: {
            const auto& key = std::get<io::Delete>(task.kind).key;
            if (filter.visible(key)) {
                // Visibility was decided before the owner is forgotten here; the other way round,
                // a scoped drive could not delete its own blob. Afterwards the next scoped put of
                // that name claims it anew.
                if (const auto* blob = blob_name_ref(key); blob && core.blob_docs.erase(*blob) > 0) {
                    core.blob_docs_changed = true;
                }
                core.store.erase(key);
                mark_stored(core, scope);
            }
            return io::DeleteResult{};
        }
        default:
            // Peer sets are not served by this host.
            return io::PeerSetResult{};
    }
}

// Tasks are answered on the spot, so no storage work is pending once the queue is empty. If the
// engine throws, the changed flags stay set and the next drive that completes publishes those
// changes as well.
std::vector<sorvane::Envelope> drive_engine(EngineCore& core, sorvane::Event event, const DocScope& scope) {
    std::deque<sorvane::Event> queue;
    queue.push_back(std::move(event));
    std::vector<sorvane::Envelope> envelopes;
    while (!queue.empty()) {
        sorvane::Event next = std::move(queue.front());
        queue.pop_front();
        sorvane::EventOutputs out;
        try {
            out = core.engine->handle_event(std::move(next));
        } catch (const std::exception& e) {
            throw P2pError(std::string("sorvane: ") + e.what());
        }
        for (auto& env : out.outgoing) envelopes.push_back(std::move(env));
        for (const auto& task : out.io_tasks) {
            // The task's id ties the answer to the request. Answers join the back of the queue, so
            // they are handled in the order the tasks were issued.
            queue.push_back(sorvane::io_completion(task.id, apply_storage_task(core, scope, task)));
        }
        // Results wait here under their story id until take_story_result collects them, possibly
        // after a later drive.
        for (auto& [id, result] : out.story_results) core.completed_stories.insert_or_assign(id, std::move(result));
    }
    if (core.store_changed || core.blob_docs_changed) publish_store_snapshot(core);
    return envelopes;
}

// Moves the result out and erases the entry, so a second call for the same id throws just as one
// for an unfinished story does.
sorvane::StoryResult take_story_result(EngineCore& core, sorvane::StoryId id) {
    auto it = core.completed_stories.find(id);
    if (it == core.completed_stories.end()) throw P2pError("sorvane story did not complete synchronously");
    auto result = std::move(it->second);
    core.completed_stories.erase(it);
    return result;
}

// Only marks the snapshot as due, and only when there is a writer. The flags are cleared either
// way, so a core without persistence does not come back here after drives that change nothing.
void publish_store_snapshot(EngineCore& core) {
    if (core.kv) core.snapshot_due = true;
    core.store_changed = false;
    core.blob_docs_changed = false;
}

// For stories that local storage alone can finish: the result must be there when the drive
// returns, or take_story_result throws. The result is already taken out of the map when its type
// is checked, so a mismatch leaves nothing behind.
template <typename T>
T run_story_as(EngineCore& core, std::pair<sorvane::StoryId, sorvane::Event> story, const DocScope& scope,
               const char* name) {
    drive_engine(core, std::move(story.second), scope);
    auto result = take_story_result(core, story.first);
    auto* got = std::get_if<T>(&result);
    if (!got) throw P2pError(std::string("unexpected story result for ") + name);
    return std::move(*got);
}

// The template's body is visible only in this source file, so a further result type needs its own
// instantiation here, or its callers fail to link.
template sorvane::DocCreated run_story_as<sorvane::DocCreated>(EngineCore&, std::pair<sorvane::StoryId, sorvane::Event>,
                                                               const DocScope&, const char*);
template sorvane::DocLoaded run_story_as<sorvane::DocLoaded>(EngineCore&, std::pair<sorvane::StoryId, sorvane::Event>,
                                                             const DocScope&, const char*);
template sorvane::CommitsAdded run_story_as<sorvane::CommitsAdded>(EngineCore&,
                                                                   std::pair<sorvane::StoryId, sorvane::Event>,
                                                                   const DocScope&, const char*);
template sorvane::DocSynced run_story_as<sorvane::DocSynced>(EngineCore&, std::pair<sorvane::StoryId, sorvane::Event>,
                                                             const DocScope&, const char*);

}  // namespace norvex::p2p
