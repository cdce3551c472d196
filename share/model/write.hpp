#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "automerge/document.hpp"
#include "share/model/keyed_list.hpp"
#include "share/model/model.hpp"

namespace norvex::share::model {

// Makes the list under `key` of `parent` equal to `elems` with keyed minimal edits: matched
// elements are updated where they stand, others deleted or inserted. A key that holds no list
// gets a new one. Records are keyed by their key field (source_id, uuid, member_id), texts by
// themselves, optional texts by their text (absent ones match only at equal indexes).
// Document-library failures propagate as automerge::Error or DocReadError.
template <typename Elem>
void reconcile_keyed_list(automerge::Transaction& tx, const automerge::ObjId& parent, std::string_view key,
                          const std::vector<Elem>& elems);

// The edits of reconcile_keyed_list for a caller that already knows what `list` holds: `edits`
// are plan_keyed_edits of the keys it holds and `new_keys`. `elem(i)` gives new element i, or
// null for one that stands in the list as it is, whose Update is then skipped (writing it would
// record nothing); every inserted element must be given. The ops are those reconcile_keyed_list
// records for the same list.
template <typename Elem>
void apply_keyed_edits(automerge::Transaction& tx, const automerge::ObjId& list, const std::vector<ListEdit>& edits,
                       const std::vector<ListKey>& new_keys, const std::function<const Elem*(size_t)>& elem);

// Writes the project's eight root keys into the root map; every other root key stays.
void write_project_root(automerge::Transaction& tx, const SharedProject& project);

// Loads <dir>/<share_id>.automerge (or starts a new document when there is no such file),
// writes the project into it as one change (the actor given, time in whole seconds, no
// message), and rewrites the file when the document gained a change or no regular file is
// there. A file that cannot be read is Io and one that does not load is Crdt; neither is
// touched, since starting over would lose its history. A refused share id is NotFound.
//
// With `append`, a new change is appended to the file as it is (append_project_changes) rather
// than the whole document saved again, so a commit writes what it changed; the file is saved
// whole when it has none of its own bytes yet, or once what was appended outgrows the saved
// document (loading stays near the cost of the saved form). Either way the file loads as the
// same document.
enum class DocWrite { Whole, Append };
automerge::Document reconcile_project_doc(const std::filesystem::path& dir, const SharedProject& project,
                                          const std::optional<automerge::ActorId>& actor,
                                          DocWrite how = DocWrite::Whole);
// With the device actor (a random one per call when it is unset).
automerge::Document commit_project_doc(const std::filesystem::path& dir, const SharedProject& project,
                                       DocWrite how = DocWrite::Whole);
// With an explicit actor id; an empty one is Crdt.
automerge::Document commit_project_doc_as(const std::filesystem::path& dir, const SharedProject& project,
                                          std::span<const uint8_t> actor);

}  // namespace norvex::share::model
