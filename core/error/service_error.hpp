#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

namespace norvex::base::sql {
class SqlError;
}

namespace norvex::core {

// The one error of the library side. The order of the kinds is fixed: the routes look their
// status up by index.
class ServiceError : public std::exception {
public:
    enum Kind : uint8_t {
        ProjectNotFound,
        ProjectDeleted,
        PaperNotFound,
        PdfImport,
        PaperLink,
        PdfTooLarge,
        ArxivNotFound,
        ArxivUaBlocked,
        ArxivRatelimit,
        OpenAlexNotFound,
        OpenAlexHttp,
        OpenAlexInput,
        ProjectImport,
        NotFound,
        BadRequest,
        Conflict,
        Validation,
        Upstream,
        Internal,
    };
    static constexpr size_t kKindCount = 19;

    // Every kind but ProjectNotFound carries a text.
    ServiceError(Kind kind, std::string message);
    static ServiceError project_not_found(int64_t project_id);

    Kind kind() const { return kind_; }
    size_t index() const { return kind_; }
    const std::string& message() const { return message_; }
    int64_t project_id() const { return project_id_; }

    // The display text shown to users ("Project 7 not found", "Paper x not found", …).
    const char* what() const noexcept override { return display_.c_str(); }
    const std::string& display() const { return display_; }
    // Kind name and payload: ProjectNotFound(7), Internal("disk \"full\"").
    std::string debug() const;
    static const char* kind_name(Kind kind);

    // Lower-level failures become Internal carrying their own message text.
    static ServiceError from_io(const std::system_error& e);
    static ServiceError from_sqlite(const base::sql::SqlError& e);
    static ServiceError from_json(const std::exception& e);

private:
    ServiceError(Kind kind, std::string message, int64_t project_id);
    Kind kind_;
    std::string message_;
    int64_t project_id_ = 0;
    std::string display_;
};

// Rethrows the exception being handled as a ServiceError (or RouteError) with the conversions
// above; anything else unexpected becomes Internal with its what() text. Call only inside a
// catch block.
[[noreturn]] void rethrow_as_service_error();

// Runs `f`, letting its SQLite, input/output and JSON failures surface as ServiceError, so an
// operation's callers only ever see that one type.
template <typename F>
decltype(auto) service_call(F&& f) {
    try {
        return f();
    } catch (...) {
        // Everything is caught on purpose: this is the one place that turns the failures of
        // the layers below into ServiceError, and rethrow_as_service_error keeps every error,
        // known or not, as a failure with its text. Nothing is swallowed here.
        rethrow_as_service_error();
    }
}

}  // namespace norvex::core
