#pragma once

// The one error type of the peer-to-peer layer and the typed failures its callers act upon.
//
// A P2pError has a message, an optional cause (another P2pError) and an optional typed value.
// Its what() is the message followed by ": " and the cause's what(), so a failure reaches the
// user with the whole road it took ("dialing share host: no addresses known for node …");
// message() alone is the fixed text the operation itself chose. A caller that must act on a
// particular failure looks for its type through the causes with find<T>().

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace norvex::p2p {

class P2pError;

// Dialling a share's host failed; `reason` is the dial error's text.
struct HostUnreachable {
    std::string reason;
    std::string text() const { return "could not reach the host: " + reason; }
    std::string diagnostic() const;
};

struct HostTicketError {
    enum class Kind { Unreadable };
    Kind kind = Kind::Unreadable;
    std::string text() const { return "stored host ticket is unreadable; rejoin the share"; }
    std::string diagnostic() const { return "Unreadable"; }
};

// How a sync with a share's host failed: refused by the host (it closed the connection with
// application code 1), or anything else, which keeps the underlying error.
struct HostError {
    enum class Kind { Refused, Other };
    Kind kind = Kind::Refused;
    std::shared_ptr<const P2pError> other;  // set for Other
    std::string text() const;
    std::string diagnostic() const;
};

struct ContentKeyError {
    enum class Kind { UnknownProject, KeyNotFound, Other };
    Kind kind = Kind::Other;
    std::string detail;  // Other's own text
    std::string text() const;
    std::string diagnostic() const;
};

struct BlobFetchError {
    enum class Kind { Decrypt, TooLarge };
    Kind kind = Kind::TooLarge;
    ContentKeyError key_error;  // set for Decrypt
    std::string text() const;
    std::string diagnostic() const;
};

// A role change would remove the last member of the project's key agreement.
struct LastReader {
    std::string text() const { return "role change would remove the project's last reader"; }
    std::string diagnostic() const { return "LastReader"; }
};

// The key store's two failures: a sealed file and no key-store key, or a key that does not
// open it.
struct KeyStoreError {
    enum class Kind { Locked, WrongDek };
    Kind kind = Kind::Locked;
    std::string text() const;
    std::string diagnostic() const { return kind == Kind::Locked ? "Locked" : "WrongDek"; }
};

namespace detail {
struct PayloadBase {
    virtual ~PayloadBase() = default;
    virtual std::string diagnostic() const = 0;
};
template <typename T>
struct Payload final : PayloadBase {
    explicit Payload(T v) : value(std::move(v)) {}
    T value;
    std::string diagnostic() const override;
};
std::string diagnostic_of_foreign(const std::error_code& code);
}  // namespace detail

class P2pError : public std::exception {
public:
    explicit P2pError(std::string message);
    // A message and a typed value that callers can find again.
    template <typename T>
    P2pError(std::string message, T value)
        : P2pError(std::move(message)) {
        payload_ = std::make_shared<detail::Payload<std::decay_t<T>>>(std::move(value));
    }
    // A typed failure whose own text is the message.
    template <typename T>
    static P2pError of(T value) {
        std::string text = value.text();
        return P2pError(std::move(text), std::move(value));
    }
    // A fixed context in front of a cause. Any exception can be the cause: other errors become
    // P2pErrors that keep their own type as the typed value (NetError, RecordError,
    // TicketError, ShareError, and std::error_code for input/output errors).
    static P2pError context(std::string context, std::exception_ptr cause);
    static P2pError context(std::string context, const P2pError& cause);
    // The exception as a P2pError (a P2pError stays what it is).
    static P2pError from(std::exception_ptr error);

    // The same error with a typed value of its own (replacing any it had).
    template <typename T>
    P2pError with(T value) && {
        payload_ = std::make_shared<detail::Payload<std::decay_t<T>>>(std::move(value));
        return std::move(*this);
    }

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return full_.c_str(); }
    const P2pError* cause() const noexcept { return cause_.get(); }

    // This error's own typed value of type T, if it has one.
    template <typename T>
    const T* payload() const noexcept {
        auto* p = dynamic_cast<const detail::Payload<T>*>(payload_.get());
        return p ? &p->value : nullptr;
    }
    // The first typed value of type T on the way through the causes.
    template <typename T>
    const T* find() const noexcept {
        for (const P2pError* e = this; e != nullptr; e = e->cause()) {
            if (const T* v = e->payload<T>()) return v;
        }
        return nullptr;
    }

    // The structural form: the typed value's variant name with its payload in parentheses
    // where it has one, else the message; then the cause's.
    std::string diagnostic() const;

private:
    std::string message_;
    std::string full_;
    std::shared_ptr<const P2pError> cause_;
    std::shared_ptr<const detail::PayloadBase> payload_;
};

template <typename T>
std::string detail::Payload<T>::diagnostic() const {
    if constexpr (requires(const T& t) { t.diagnostic(); }) {
        return value.diagnostic();
    } else if constexpr (std::is_same_v<T, std::error_code>) {
        return diagnostic_of_foreign(value);
    } else if constexpr (requires(const T& t) { t.what(); }) {
        return value.what();
    } else {
        return "?";
    }
}

// The task number that blocking jobs report when they fail: one counter for the process.
std::uint64_t next_task_id() noexcept;

}  // namespace norvex::p2p
