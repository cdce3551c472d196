#pragma once

// Running the engine: one input event at a time, every storage task it asks for answered at
// once from the in-memory store, until it asks for nothing more. Synchronous; callers hold the
// engine lock across a drive and the taking of its story's result.

#include <optional>
#include <string>
#include <vector>

#include "p2p/engine/core.hpp"

namespace norvex::p2p {

// None: the drive sees every key. A document: only that document's stratree keys, the blobs
// blob_docs ties to it, and keys that belong to no document.
using DocScope = std::optional<sorvane::DocumentId>;

// The blob hash text of a blob key (the built-in namespace or an other one named "blobs").
std::optional<std::string> blob_name_of_key(const sorvane::StorageKey& key);
bool key_visible_in_scope(const BlobDocs& blob_docs, const DocScope& scope, const sorvane::StorageKey& key);
// Carries out one storage task on the store and gives its answer. Never fails.
sorvane::IoResult apply_storage_task(EngineCore& core, const DocScope& scope, const sorvane::IoTask& task);

// Feeds the event to the engine and answers its storage tasks breadth first until it is quiet;
// stores finished story results; when the store changed, marks it due for kv.bin. Gives
// the outgoing envelopes in order. Throws P2pError "sorvane: <engine error>" (what earlier
// passes stored stays, and is published by the next drive).
std::vector<sorvane::Envelope> drive_engine(EngineCore& core, sorvane::Event event, const DocScope& scope);
// Removes and gives a finished story's result; "sorvane story did not complete synchronously".
sorvane::StoryResult take_story_result(EngineCore& core, sorvane::StoryId id);
// Whether the engine may hold commits of the project that its document lacks: nothing refreshed
// it yet, its last refresh failed or left commits unapplied, or a drive stored under its
// document (or under no document) since.
bool engine_ahead_of(const EngineCore& core, const ProjectRecord& record);

// Marks the store's state as due for kv.bin (`snapshot_due`, announced to the writer once the job
// is back on the executor) and clears the change marks; with no writer it only clears them. The
// store is encoded when the writer writes, once however many drives came before.
void publish_store_snapshot(EngineCore& core);

// Runs a story to its end within one drive and gives its result of kind T; "unexpected story
// result for <name>" for another kind.
template <typename T>
T run_story_as(EngineCore& core, std::pair<sorvane::StoryId, sorvane::Event> story, const DocScope& scope,
               const char* name);

}  // namespace norvex::p2p
