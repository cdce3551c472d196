/*
 * Closes libzip archives and turns libzip errors into service errors or plain text.
 */
#include "core/export/zip_support.hpp"

namespace norvex::core {

void ZipArchive::close() {
    if (zip_close(za_) != 0) throw zip_failure(za_);  // still open: the destructor discards it
    // Cleared only after success, since libzip has then freed the handle.
    za_ = nullptr;
}

ServiceError zip_failure(zip_t* za) { return ServiceError(ServiceError::Internal, zip_strerror(za)); }

std::string zip_open_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied out before zip_error_fini frees it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace norvex::core
