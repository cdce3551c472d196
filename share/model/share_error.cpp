/*
 * Builds the share layer's errors and turns failures of the layers below into them. Each factory
 * sets a kind, a bare text for text() and a fuller sentence for what(). The free functions pick
 * the factory that fits a transport, blob, document or writer failure, and rethrow_as_share_error
 * does the same for an exception already in flight.
 */
#include "share/model/share_error.hpp"

#include <fmt/format.h>

#include "automerge/error.hpp"
#include "base/sql/sql.hpp"
#include "share/model/read.hpp"

namespace norvex::share::model {

ShareError::ShareError(Kind kind, std::string text, std::string display)
    : kind_(kind), text_(std::move(text)), display_(std::move(display)) {}

ShareError ShareError::not_found(std::string what_missing) {
    // The sentence is joined first because the next line moves the argument away; the other
    // factories keep this order too.
    auto display = "shared project not found: " + what_missing;
    return {NotFound, std::move(what_missing), std::move(display)};
}

ShareError ShareError::service(core::ServiceError e) {
    // Both texts are read from the cause before it is moved into service_.
    ShareError out(Service, e.display(), e.display());
    out.service_.emplace(std::move(e));
    return out;
}

ShareError ShareError::io(const std::error_code& code) {
    return io_message(fmt::format("{} (os error {})", code.message(), code.value()));
}

ShareError ShareError::io_message(std::string message) {
    auto display = "share io error: " + message;
    return {Io, std::move(message), std::move(display)};
}

ShareError ShareError::transport(std::string text) {
    auto display = "transport error: " + text;
    return {Transport, std::move(text), std::move(display)};
}

ShareError ShareError::crdt(std::string text) {
    auto display = "crdt error: " + text;
    return {Crdt, std::move(text), std::move(display)};
}

ShareError ShareError::crdt_at(std::string text, std::string field, std::string record) {
    // Text "bad" at field "name" gives "crdt error: name: bad"; with record "paper 1" it gives
    // "crdt error: name of paper 1: bad". The record is kept only in this sentence, the field also
    // in field_.
    std::string display = "crdt error: " + field + (record.empty() ? "" : " of " + record) + ": " + text;
    ShareError out(Crdt, std::move(text), std::move(display));
    out.field_ = std::move(field);
    return out;
}

ShareError ShareError::too_large(std::string text) {
    auto display = "too large: " + text;
    return {TooLarge, std::move(text), std::move(display)};
}

ShareError ShareError::role_conflict() {
    return {RoleConflict, "", "member already holds a different role; revoke them first, then re-invite"};
}

ShareError ShareError::last_reader() {
    return {LastReader, "", "role change would remove the project's last reader"};
}

// Two prefixes add up: cause "timeout" gives text() "share transport: timeout" and what()
// "transport error: share transport: timeout".
ShareError transport_error(const std::string& cause) { return ShareError::transport("share transport: " + cause); }

ShareError transport_error(const std::exception& cause) { return transport_error(std::string(cause.what())); }

ShareError transport_error(const TaskFailure& failure) {
    std::string text = fmt::format("task {}", failure.task_id);
    // A cancelled task's message is ignored; only a panic adds one.
    if (failure.how == TaskFailure::How::Cancelled) {
        text += " was cancelled";
    } else if (failure.message) {
        text += " panicked with message " + *failure.message;
    } else {
        text += " panicked";
    }
    return transport_error(text);
}

ShareError blob_error_to_share_error(const BlobFailure& failure) {
    switch (failure.kind) {
        case BlobFailure::Kind::TooLarge: return ShareError::too_large("blob exceeds the byte cap");
        case BlobFailure::Kind::Decrypt: return ShareError::not_found("access revoked or removed");
        case BlobFailure::Kind::Other: break;
    }
    // Only this path passes on failure.text; the two kinds above replace it with fixed wording.
    return transport_error(failure.text);
}

ShareError root_not_map_error() { return ShareError::crdt("the top level object must reconcile to a map"); }

ShareError stale_heads_error(const automerge::Heads& expected, const automerge::Heads& found) {
    return ShareError::crdt("the data to be reconciled is stale, expected heads were " +
                            automerge::debug_heads(expected) + " but found " + automerge::debug_heads(found));
}

void rethrow_as_share_error() {
    try {
        // Must run inside a catch block: a bare throw with no exception being handled ends in
        // std::terminate. A type that no handler below matches, such as std::bad_alloc, leaves
        // unchanged.
        throw;
    } catch (const ShareError&) {
        throw;
    } catch (const core::ServiceError& e) {
        throw ShareError::service(e);
    } catch (const base::sql::SqlError& e) {
        throw ShareError::service(core::ServiceError::from_sqlite(e));
    } catch (const automerge::Error& e) {
        throw ShareError::crdt(e.what());
    } catch (const std::system_error& e) {
        // Only the code is carried over, so a std::filesystem::filesystem_error loses its paths
        // here.
        throw ShareError::io(e.code());
    } catch (const DocReadError& e) {
        throw read_error_to_share_error(e);
    }
}

ShareError read_error_to_share_error(const DocReadError& e) {
    // Without a field there is no place to name, so such an error takes the plain form below and
    // field() stays empty.
    if (e.variant() == DocReadError::Variant::Unexpected && !e.field().empty()) {
        return ShareError::crdt_at(e.what(), e.field(), e.record());
    }
    return ShareError::crdt(e.what());
}

}  // namespace norvex::share::model
