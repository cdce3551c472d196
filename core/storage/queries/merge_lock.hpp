#pragma once

#include <mutex>

namespace norvex::core {

// Held by a merge of papers for its whole run, by the PDF importer while it stores a paper,
// and by the undo of a failed import while it purges, so none of them moves a paper the other
// is working on.
std::mutex& paper_merge_lock();

}  // namespace norvex::core
