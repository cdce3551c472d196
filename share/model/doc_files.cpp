#include "share/model/doc_files.hpp"

#include <cerrno>

#include "automerge/error.hpp"
#include "base/files.hpp"
#include "core/service/files.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"

namespace norvex::share::model {

namespace fs = std::filesystem;
namespace am = automerge;

std::optional<ShareId> ShareId::checked(std::string_view id) {
    if (!core::validate_file_name(id)) return std::nullopt;
    return ShareId(std::string(id));
}

ShareId ShareId::require(std::string_view id) {
    auto checked_id = checked(id);
    if (!checked_id) throw ShareError::not_found(std::string(id));
    return std::move(*checked_id);
}

fs::path doc_file_path(const fs::path& dir, const ShareId& id) { return dir / (id.str() + ".automerge"); }

fs::path doc_temp_path(const fs::path& dir, const ShareId& id) { return dir / (id.str() + ".automerge.tmp"); }

fs::path e2ee_received_dir(const fs::path& share_dir) { return share_dir / kE2eeDirName / kReceivedDirName; }

void write_project_doc(const fs::path& dir, const ShareId& id, std::span<const uint8_t> bytes) {
    try {
        base::create_dirs(dir, 0777);
        base::write_file_atomic_via(doc_file_path(dir, id), doc_temp_path(dir, id),
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::system_error& e) {
        throw ShareError::io(e.code());
    }
}

am::Document read_project_doc(const fs::path& dir, const ShareId& id) {
    std::string bytes;
    try {
        bytes = base::read_file(doc_file_path(dir, id));
    } catch (const std::system_error& e) {
        if (base::is_not_found(e)) throw ShareError::not_found(id.str());
        throw ShareError::io(e.code());
    }
    am::Document doc;
    try {
        doc = am::Document::load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    } catch (const am::Error& e) {
        throw ShareError::crdt(e.what());
    }
    if (doc.heads().empty()) throw ShareError::not_found(id.str());
    return doc;
}

SharedProject load_project_doc(const fs::path& dir, const ShareId& id) {
    const auto doc = read_project_doc(dir, id);
    try {
        return hydrate_project(doc);
    } catch (const DocReadError& e) {
        throw ShareError::crdt(e.what());
    }
}

SharedProject load_received_project(const fs::path& share_dir, std::string_view share_id) {
    return load_project_doc(share_dir / kReceivedDirName, ShareId::require(share_id));
}

SharedProject load_received_e2ee_project(const fs::path& share_dir, std::string_view share_id) {
    return load_project_doc(e2ee_received_dir(share_dir), ShareId::require(share_id));
}

void serve_project_doc(ServedDocs& projects, std::string_view share_id, am::Document doc) {
    const auto id = ShareId::require(share_id);
    // Transactions roll back when they close, so the document holds no pending edits here.
    register_shared_doc(projects, id.str(), doc.clone());
}

}  // namespace norvex::share::model
