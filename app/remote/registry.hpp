#pragma once

// The remote backends this installation may use instead of its own library: each is another
// installation's node, registered by the ticket its operator hands out. The list lives only in
// the user settings ("remote_backends") and is read afresh by every operation; changes are one
// read-modify-write under the settings' own lock, so concurrent adds and removes lose nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace norvex::app::remote {

using base::Json;

inline constexpr const char* kBackendsKey = "remote_backends";
inline constexpr const char* kPdfCacheFolder = "remote_pdf_cache";

struct Backend {
    std::string id;
    std::string label;
    std::string node_address;
    bool operator==(const Backend&) const = default;
};

Json backend_json(const Backend& b);

// The failure of every remote-backend command; the page receives to_json() as the rejection.
class RemoteBackendError : public std::runtime_error {
public:
    enum class Kind { Unreachable, Remote, Transport, Invalid };

    static RemoteBackendError transport(std::string detail) { return {Kind::Transport, 0, std::move(detail)}; }
    static RemoteBackendError invalid(std::string detail) { return {Kind::Invalid, 0, std::move(detail)}; }
    static RemoteBackendError remote(std::uint16_t status, std::string detail) {
        return {Kind::Remote, status, std::move(detail)};
    }

    Kind kind() const { return kind_; }
    std::uint16_t status() const { return status_; }
    const std::string& detail() const { return detail_; }
    // {"kind", "status" (remote only), "detail"} in that order.
    Json to_json() const;

private:
    friend RemoteBackendError node_unreachable_message();
    RemoteBackendError(Kind kind, std::uint16_t status, std::string detail)
        : std::runtime_error(detail), kind_(kind), status_(status), detail_(std::move(detail)) {}
    Kind kind_;
    std::uint16_t status_;
    std::string detail_;
};

// The one source of the unreachable kind, with its fixed text.
RemoteBackendError node_unreachable_message();

// Not empty, and only ASCII letters, digits, "-" and "_": safe as one directory name.
bool backend_id_is_slug(std::string_view id);

// Reads one stored element: the object form (further members ignored) or [id, label, address].
std::optional<Backend> read_backend(const Json& value);

// The stored list. A value that is not an array, or with an element that does not read, is
// reported (transport) rather than read as empty: an empty reading would let the next change
// write over every backend the user registered.
std::vector<Backend> load_backends();
void save_backends(const std::vector<Backend>& list);

// Registers a node by its ticket (white space around it dropped); the id is the first free
// "b<n>".
Backend add_backend(const std::string& label, const std::string& address);

// Unregisters every backend with this id and deletes its PDF cache folder (slug ids only; a
// symbolic link there is removed, never followed). The caller drops the cached connection.
void remove_backend(const std::string& id);

// data_dir()/remote_pdf_cache
std::filesystem::path pdf_cache_root();

}  // namespace norvex::app::remote
