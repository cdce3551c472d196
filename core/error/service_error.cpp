/*
 * Builds the library's error values and converts foreign exceptions into them. The display text is
 * composed once, at construction, so what() can return a pointer into the object without
 * allocating. The debug form is made on demand from the kind's name and the quoted message.
 * Conversion runs through rethrow_as_service_error, which sorts the exception in flight by type.
 */
#include "core/error/service_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/json.hpp"
#include "base/sql/sql.hpp"
#include "base/text.hpp"
#include "core/error/route_error.hpp"

namespace norvex::core {

namespace {

std::string display_of(ServiceError::Kind kind, const std::string& message, int64_t id) {
    switch (kind) {
        case ServiceError::ProjectNotFound: return fmt::format("Project {} not found", id);
        case ServiceError::PaperNotFound: return fmt::format("Paper {} not found", message);
        case ServiceError::PdfImport: return fmt::format("Could not extract PDF metadata: {}", message);
        default: return message;
    }
}

}  // namespace

// display_ is declared last, so it is built from members that are already set, not from the
// parameter that was moved away.
ServiceError::ServiceError(Kind kind, std::string message, int64_t project_id)
    : kind_(kind), message_(std::move(message)), project_id_(project_id),
      display_(display_of(kind_, message_, project_id_)) {}

ServiceError::ServiceError(Kind kind, std::string message) : ServiceError(kind, std::move(message), 0) {
    // Without this check the kind would display project 0, as the delegated constructor was given
    // no id.
    if (kind == ProjectNotFound) throw std::logic_error("ProjectNotFound carries a project id");
}

ServiceError ServiceError::project_not_found(int64_t project_id) {
    return ServiceError(ProjectNotFound, std::string(), project_id);
}

const char* ServiceError::kind_name(Kind kind) {
    // Indexed by kind, so the names must keep the enum's order.
    static constexpr const char* names[kKindCount] = {
        "ProjectNotFound", "ProjectDeleted",   "PaperNotFound", "PdfImport",      "PaperLink",
        "PdfTooLarge",     "ArxivNotFound",    "ArxivUaBlocked", "ArxivRatelimit", "OpenAlexNotFound",
        "OpenAlexHttp",    "OpenAlexInput",    "ProjectImport", "NotFound",       "BadRequest",
        "Conflict",        "Validation",       "Upstream",      "Internal",
    };
    return names[kind];
}

std::string ServiceError::debug() const {
    if (kind_ == ProjectNotFound) return fmt::format("ProjectNotFound({})", project_id_);
    return fmt::format("{}({})", kind_name(kind_), base::debug_quote(message_));
}

ServiceError ServiceError::from_io(const std::system_error& e) {
    return ServiceError(Internal, e.what());
}

ServiceError ServiceError::from_sqlite(const base::sql::SqlError& e) {
    return ServiceError(Internal, e.what());
}

ServiceError ServiceError::from_json(const std::exception& e) {
    return ServiceError(Internal, e.what());
}

void rethrow_as_service_error() {
    try {
        // Rethrows the exception in flight to sort it by type; with none being handled, this ends
        // in std::terminate.
        throw;
    } catch (const ServiceError&) {
        throw;
    } catch (const RouteError&) {
        throw;
    } catch (const base::sql::SqlError& e) {
        throw ServiceError::from_sqlite(e);
    } catch (const base::JsonError& e) {
        throw ServiceError::from_json(e);
    } catch (const nlohmann::json::exception& e) {
        throw ServiceError::from_json(e);
    } catch (const std::system_error& e) {
        throw ServiceError::from_io(e);
    } catch (const std::exception& e) {
        // Must stay the last handler: as the base class it would otherwise take the specific types
        // above.
        throw ServiceError(ServiceError::Internal, e.what());
    }
}

}  // namespace norvex::core
