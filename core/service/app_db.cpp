#include "core/service/app_db.hpp"

#include "core/error/service_error.hpp"
#include "core/storage/db.hpp"

namespace norvex::core {

AppDb::AppDb(std::filesystem::path db_file) : db_file_(std::move(db_file)) {}

AppDb::AppDb(std::filesystem::path db_file, base::sql::Connection conn)
    : db_file_(std::move(db_file)), kept_(std::move(conn)) {}

base::sql::Connection AppDb::open() const {
    try {
        return open_db(db_file_);
    } catch (const ServiceError&) {
        throw AppDbUnavailable();
    }
}

}  // namespace norvex::core
