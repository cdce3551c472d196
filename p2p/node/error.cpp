/*
 * Gives the layer's failures two renderings, a readable text and a structural form, and turns
 * foreign exceptions into P2pErrors. An exception_ptr goes through from(), which sorts it by type;
 * context() then puts a message in front and keeps the result as a shared cause. The full what()
 * text is put together when the error is made, while diagnostic() walks the cause chain at each
 * call.
 */
#include "p2p/node/error.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/codec/record.hpp"
#include "net/core/error.hpp"
#include "net/core/node_addr.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p {

std::string HostUnreachable::diagnostic() const { return fmt::format("HostUnreachable({:?})", reason); }

std::string HostError::text() const {
    if (kind == Kind::Refused) return "host refused: share unknown or access denied";
    return other ? other->what() : std::string();
}

std::string HostError::diagnostic() const {
    if (kind == Kind::Refused) return "Refused";
    return "Other(" + (other ? other->diagnostic() : std::string()) + ")";
}

std::string ContentKeyError::text() const {
    switch (kind) {
        case Kind::UnknownProject: return "unknown project";
        case Kind::KeyNotFound: return "no key for this content's epoch";
        case Kind::Other: return "decrypt failed: " + detail;
    }
    return {};
}

std::string ContentKeyError::diagnostic() const {
    switch (kind) {
        case Kind::UnknownProject: return "UnknownProject";
        case Kind::KeyNotFound: return "KeyNotFound";
        case Kind::Other: return fmt::format("Other({:?})", detail);
    }
    return {};
}

std::string BlobFetchError::text() const {
    if (kind == Kind::TooLarge) return "blob exceeds the byte cap";
    return "decrypting blob: " + key_error.text();
}

std::string BlobFetchError::diagnostic() const {
    if (kind == Kind::TooLarge) return "TooLarge";
    return "Decrypt(" + key_error.diagnostic() + ")";
}

std::string KeyStoreError::text() const {
    if (kind == Kind::Locked) return "key store is encrypted; a DEK is required";
    return "key store did not decrypt: wrong DEK or corrupted file";
}

std::string detail::diagnostic_of_foreign(const std::error_code& code) {
    return fmt::format("Io({}: {})", code.value(), code.message());
}

// message_ is declared before full_, so it is initialised first and full_ copies it; the parameter
// itself has been moved from by then.
P2pError::P2pError(std::string message) : message_(std::move(message)), full_(message_) {}

P2pError P2pError::context(std::string context, const P2pError& cause) {
    P2pError e(std::move(context));
    e.cause_ = std::make_shared<const P2pError>(cause);
    // cause.what() already holds the whole chain below it, so one join is enough: "dialing" over
    // "timed out" gives "dialing: timed out".
    e.full_ = e.message_ + ": " + cause.what();
    return e;
}

P2pError P2pError::context(std::string context, std::exception_ptr cause) {
    return P2pError::context(std::move(context), P2pError::from(std::move(cause)));
}

P2pError P2pError::from(std::exception_ptr error) {
    try {
        // Rethrowing recovers the stored type, so the pointer must not be null. std::system_error
        // derives from std::exception, so its handler has to stand first or the error code would
        // be lost.
        std::rethrow_exception(std::move(error));
    } catch (const P2pError& e) {
        return e;
    } catch (const net::NetError& e) {
        return P2pError(e.what(), e);
    } catch (const net::TicketError& e) {
        return P2pError(e.what(), e);
    } catch (const base::codec::RecordError& e) {
        return P2pError(e.what(), e);
    } catch (const share::model::ShareError& e) {
        return P2pError(e.what(), e);
    } catch (const std::system_error& e) {
        return P2pError(e.what(), e.code());
    } catch (const std::exception& e) {
        return P2pError(e.what());
    } catch (...) {
        return P2pError("unknown error");
    }
}

std::string P2pError::diagnostic() const {
    // A typed value takes the place of the message. "dialing" over HostUnreachable{"no route"}
    // gives "dialing" <- HostUnreachable("no route"), quotes included.
    std::string out = payload_ ? payload_->diagnostic() : fmt::format("{:?}", message_);
    if (cause_) out += " <- " + cause_->diagnostic();
    return out;
}

std::uint64_t next_task_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough: the atomic add alone makes the numbers distinct, and no other data
    // is published through the counter.
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace norvex::p2p
