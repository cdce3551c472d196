#pragma once

// The compact form of a whole key-agreement state, as the membership archive keeps it: the
// document and owner, the owner's secrets, the tree, the operation graph, the replay flag,
// the PCS keys with the operations that produced them, and the initial Add. Secrets are
// written raw: whoever stores these bytes protects them.
//
// Maps and sets are written in ascending byte order, so the same state always gives the
// same bytes. The reader bounds every advance reservation by the bytes left and refuses a
// state whose graph names operations it does not hold, whose initial operation is not an
// Add, or whose tree breaks the tree's own rules (base::codec::RecordError).

#include "base/codec/record.hpp"
#include "quorrim/cgka.hpp"

namespace norvex::quorrim {

void write_compact(base::codec::RecordWriter& w, const Cgka& cgka);
Cgka read_cgka(base::codec::RecordReader& r);

}  // namespace norvex::quorrim
