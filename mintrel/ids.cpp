/*
 * Turns identifiers and digests into message text; the individual and group forms wrap the hex in
 * an inner Identifier(...), while the document form puts it straight into DocumentId(...).
 */
#include "mintrel/ids.hpp"

#include "base/codec/hex.hpp"

namespace norvex::mintrel {

std::string id_text(const Identifier& id) { return id.to_hex(true); }

std::string digest_text(const Bytes32& raw) { return "Digest(" + base::codec::encode_hex(raw) + ")"; }

std::string individual_id_debug(const IndividualId& id) { return "IndividualId(Identifier(" + id_text(id) + "))"; }
std::string group_id_debug(const GroupId& id) { return "GroupId(Identifier(" + id_text(id) + "))"; }
std::string document_id_debug(const DocumentId& id) { return "DocumentId(" + id_text(id) + ")"; }

}  // namespace norvex::mintrel
