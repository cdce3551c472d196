#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "automerge/ids.hpp"
#include "core/error/service_error.hpp"

namespace norvex::share::model {

// The one error of the share layer. The order of the kinds is fixed: the share routes pick
// their status by it, and always answer with what().
class ShareError : public std::exception {
public:
    enum Kind : uint8_t { NotFound, Service, Io, Transport, Crdt, TooLarge, RoleConflict, LastReader };

    static ShareError not_found(std::string what_missing);
    static ShareError service(core::ServiceError e);
    // The operating system's message for the code, then " (os error N)".
    static ShareError io(const std::error_code& code);
    // A failure that made its own message (no code behind it).
    static ShareError io_message(std::string message);
    static ShareError transport(std::string text);
    static ShareError crdt(std::string text);
    // A value of the document that does not fit the schema, at `field` ("papers[0].title") of
    // `record` when it belongs to one ("paper \"arxiv:2401.00001\""); both are in what().
    static ShareError crdt_at(std::string text, std::string field, std::string record = {});
    static ShareError too_large(std::string text);
    static ShareError role_conflict();
    static ShareError last_reader();

    Kind kind() const { return kind_; }
    // What the kind carries: the id, the cause, the I/O error's text; empty for the unit kinds.
    const std::string& text() const { return text_; }
    // Set for Service only.
    const std::optional<core::ServiceError>& service_error() const { return service_; }
    // Set for Crdt errors that one value of the document caused.
    const std::optional<std::string>& field() const { return field_; }
    const char* what() const noexcept override { return display_.c_str(); }

private:
    ShareError(Kind kind, std::string text, std::string display);
    Kind kind_;
    std::string text_;
    std::string display_;
    std::optional<core::ServiceError> service_;
    std::optional<std::string> field_;
};

class DocReadError;

// A read of a document that failed: Crdt with the reader's text, and for a value of the wrong
// kind with where it is (crdt_at).
ShareError read_error_to_share_error(const DocReadError& e);

// A failure of the layers below the share layer, as Transport with "share transport: " before
// the cause.
ShareError transport_error(const std::string& cause);
ShareError transport_error(const std::exception& cause);

// How an awaited background task ended when it did not return.
struct TaskFailure {
    enum class How { Cancelled, Panicked };
    uint64_t task_id = 0;
    How how = How::Cancelled;
    std::optional<std::string> message;  // a panic's message, when it left one
};
ShareError transport_error(const TaskFailure& failure);

// What went wrong with a blob read or download, as far as the share layer cares.
struct BlobFailure {
    enum class Kind { TooLarge, Decrypt, Other };
    Kind kind = Kind::Other;
    std::string text;  // the failure's own text
};
// Over the byte cap: TooLarge "blob exceeds the byte cap". Not decryptable with the project's
// keys: NotFound "access revoked or removed" (the key error is not shown). Else transport_error.
ShareError blob_error_to_share_error(const BlobFailure& failure);

// The writer's two failures of its own besides the document library's.
ShareError root_not_map_error();
ShareError stale_heads_error(const automerge::Heads& expected, const automerge::Heads& found);

// Runs `f`; the store's failures come back as Service, the document library's as Crdt and
// input/output failures as Io. ShareError passes unchanged.
[[noreturn]] void rethrow_as_share_error();

template <typename F>
decltype(auto) share_call(F&& f) {
    try {
        return f();
    } catch (...) {
        // One place turns every lower failure into ShareError; nothing is dropped.
        rethrow_as_share_error();
    }
}

}  // namespace norvex::share::model
