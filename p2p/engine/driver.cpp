#include "p2p/engine/driver.hpp"

#include <deque>

#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace {

bool names(const sorvane::StorageNamespace& ns, sorvane::StorageNamespace::Kind kind, std::string_view word) {
    return ns.kind() == kind || (ns.kind() == sorvane::StorageNamespace::Kind::Other && ns.word() == word);
}

}  // namespace

std::optional<std::string> blob_name_of_key(const sorvane::StorageKey& key) {
    if (!names(key.ns, sorvane::StorageNamespace::Kind::Blobs, "blobs") || key.components.empty()) return std::nullopt;
    return key.components.front();
}

bool key_visible_in_scope(const BlobDocs& blob_docs, const DocScope& scope, const sorvane::StorageKey& key) {
    if (!scope) return true;
    if (names(key.ns, sorvane::StorageNamespace::Kind::Stratrees, "stratrees") && !key.components.empty()) {
        auto doc = sorvane::DocumentId::from_base58(key.components.front());
        if (doc) return doc.value() == *scope;
    }
    if (auto blob = blob_name_of_key(key)) {
        auto it = blob_docs.find(*blob);
        return it != blob_docs.end() && it->second == *scope;
    }
    return true;
}

sorvane::IoResult apply_storage_task(EngineCore& core, const DocScope& scope, const sorvane::IoTask& task) {
    namespace io = sorvane::io;
    switch (task.kind.index()) {
        case 0: {
            const auto& key = std::get<io::Load>(task.kind).key;
            if (!key_visible_in_scope(core.blob_docs, scope, key)) return io::LoadResult{};
            auto it = core.store.find(key);
            if (it == core.store.end()) return io::LoadResult{};
            return io::LoadResult{it->second};
        }
        case 1: {
            const auto& prefix = std::get<io::LoadRange>(task.kind).prefix;
            io::LoadRangeResult out;
            // The whole store is walked: prefixes agree over the shorter list, so a prefix's
            // matches need not sit together in key order.
            for (const auto& [key, value] : core.store) {
                if (key.matches_prefix(prefix) && key_visible_in_scope(core.blob_docs, scope, key)) {
                    out.entries.emplace(key, value);
                }
            }
            return out;
        }
        case 2: {
            const auto& put = std::get<io::Put>(task.kind);
            if (scope) {
                if (auto blob = blob_name_of_key(put.key); blob && !core.blob_docs.contains(*blob)) {
                    // The first document to store a blob owns it.
                    core.blob_docs.emplace(*blob, *scope);
                    core.blob_docs_changed = true;
                }
            }
            if (key_visible_in_scope(core.blob_docs, scope, put.key)) {
                core.store.insert_or_assign(put.key, put.value);
                core.store_changed = true;
            }
            return io::PutResult{};
        }
        case 3: {
            const auto& key = std::get<io::Delete>(task.kind).key;
            if (key_visible_in_scope(core.blob_docs, scope, key)) {
                if (auto blob = blob_name_of_key(key); blob && core.blob_docs.erase(*blob) > 0) {
                    core.blob_docs_changed = true;
                }
                core.store.erase(key);
                core.store_changed = true;
            }
            return io::DeleteResult{};
        }
        default:
            // Peer sets are not served by this host.
            return io::PeerSetResult{};
    }
}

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
            queue.push_back(sorvane::io_completion(task.id, apply_storage_task(core, scope, task)));
        }
        for (auto& [id, result] : out.story_results) core.completed_stories.insert_or_assign(id, std::move(result));
    }
    if (core.store_changed || core.blob_docs_changed) publish_store_snapshot(core);
    return envelopes;
}

sorvane::StoryResult take_story_result(EngineCore& core, sorvane::StoryId id) {
    auto it = core.completed_stories.find(id);
    if (it == core.completed_stories.end()) throw P2pError("sorvane story did not complete synchronously");
    auto result = std::move(it->second);
    core.completed_stories.erase(it);
    return result;
}

void publish_store_snapshot(EngineCore& core) {
    if (core.kv) {
        try {
            core.unpublished = std::make_shared<const Bytes>(encode_kv_file(core.store, core.blob_docs));
        } catch (const std::exception& e) {
            throw P2pError(std::string("encoding sorvane kv: ") + e.what());
        }
    }
    core.store_changed = false;
    core.blob_docs_changed = false;
}

template <typename T>
T run_story_as(EngineCore& core, std::pair<sorvane::StoryId, sorvane::Event> story, const DocScope& scope,
               const char* name) {
    drive_engine(core, std::move(story.second), scope);
    auto result = take_story_result(core, story.first);
    auto* got = std::get_if<T>(&result);
    if (!got) throw P2pError(std::string("unexpected story result for ") + name);
    return std::move(*got);
}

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
