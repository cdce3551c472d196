#pragma once

#include <ostream>
#include <span>
#include <string>

namespace norvex::tools {

// share-model write <project id> <dir>: the library project as its shared-project document in
// <dir> (printing the file); share-model apply <file>: a document file into the library
// (printing the local project id). Both on the data directory's library.
int share_model_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norvex::tools
