/*
 * Keeps the list of remote backends in the user settings and turns its entries and errors into
 * JSON. Reads go from load_settings through read_list, which throws on a list it cannot read.
 * Changes go through change_list, which reads the list, lets a callback edit it in memory and
 * writes it back under the settings lock; a throw from the callback abandons the change. Adding
 * and removing rely on this, so the id choice and the cache deletion happen inside the callback.
 */
#include "app/remote/registry.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "p2p/node/tickets.hpp"

namespace norvex::app::remote {

namespace fs = std::filesystem;

Json backend_json(const Backend& b) {
    Json j = Json::object();
    j["id"] = b.id;
    j["label"] = b.label;
    j["node_address"] = b.node_address;
    return j;
}

Json RemoteBackendError::to_json() const {
    Json j = Json::object();
    switch (kind_) {
        case Kind::Unreachable: j["kind"] = "unreachable"; break;
        case Kind::Remote:
            j["kind"] = "remote";
            j["status"] = status_;
            break;
        case Kind::Transport: j["kind"] = "transport"; break;
        case Kind::Invalid: j["kind"] = "invalid"; break;
    }
    j["detail"] = detail_;
    return j;
}

RemoteBackendError node_unreachable_message() {
    return {RemoteBackendError::Kind::Unreachable, 0,
            "can't reach this node \u2014 it may be offline, or this device isn't admitted yet"};
}

// The ranges are spelled out so that the locale plays no part and bytes above 127 fail. With dots
// and slashes refused, an id such as ../x cannot lead out of the cache root.
bool backend_id_is_slug(std::string_view id) {
    if (id.empty()) return false;
    for (char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<Backend> read_backend(const Json& value) {
    if (value.is_object()) {
        const auto id = value.find("id");
        const auto label = value.find("label");
        const auto address = value.find("node_address");
        if (id == value.end() || label == value.end() || address == value.end()) return std::nullopt;
        if (!id->is_string() || !label->is_string() || !address->is_string()) return std::nullopt;
        return Backend{id->get<std::string>(), label->get<std::string>(), address->get<std::string>()};
    }
    if (value.is_array() && value.size() == 3 && value[0].is_string() && value[1].is_string() &&
        value[2].is_string()) {
        return Backend{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
    }
    return std::nullopt;
}

namespace {

// An absent key means no backends yet, but a key holding anything other than an array throws, even
// null. Elements are counted from 0 in the message.
std::vector<Backend> read_list(const Json& overrides) {
    if (!overrides.is_object()) return {};
    const auto it = overrides.find(kBackendsKey);
    if (it == overrides.end()) return {};
    if (!it->is_array()) throw RemoteBackendError::transport("the stored backend list is unreadable: not an array");
    std::vector<Backend> out;
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto b = read_backend((*it)[i]);
        if (!b) {
            throw RemoteBackendError::transport("the stored backend list is unreadable: element " + std::to_string(i) +
                                                " is not a backend");
        }
        out.push_back(std::move(*b));
    }
    return out;
}

Json list_json(const std::vector<Backend>& list) {
    Json arr = Json::array();
    for (const auto& b : list) arr.push_back(backend_json(b));
    return arr;
}

// One change of the stored list under the settings lock. A settings failure is reported as
// transport; a failure inside `change` leaves the file as it was.
template <typename F>
void change_list(F&& change) {
    try {
        core::update_user_settings([&](Json& overrides) {
            auto list = read_list(overrides);
            change(list);
            // Reached only if change returned. Entries are written with just the three known
            // fields, so one stored in array form becomes an object and further members are
            // dropped.
            overrides[kBackendsKey] = list_json(list);
        });
    } catch (const RemoteBackendError&) {
        // Passed on as it is, so that an Invalid raised in change keeps its kind.
        throw;
    } catch (const std::exception& e) {
        throw RemoteBackendError::transport(e.what());
    }
}

}  // namespace

std::vector<Backend> load_backends() {
    core::Settings settings;
    try {
        settings = core::load_settings();
    } catch (const std::exception& e) {
        throw RemoteBackendError::transport(e.what());
    }
    return read_list(settings.user_overrides());
}

// The stored list is read even though it is replaced, so an unreadable one throws here and is not
// overwritten.
void save_backends(const std::vector<Backend>& list) {
    change_list([&](std::vector<Backend>& stored) { stored = list; });
}

fs::path pdf_cache_root() { return core::data_dir() / kPdfCacheFolder; }

Backend add_backend(const std::string& label, const std::string& address) {
    const std::string trimmed(base::trim(address));
    try {
        (void)p2p::NodeTicket::parse(trimmed);
    } catch (const std::exception& e) {
        throw RemoteBackendError::invalid(std::string("not a node address: ") + e.what());
    }
    Backend added;
    change_list([&](std::vector<Backend>& list) {
        // Picked under the lock, so two adds at once cannot get the same id. With b1 and b3
        // stored, n = 1 is taken and n = 2 gives b2; a removed id is thus handed out again.
        for (unsigned n = 1;; ++n) {
            std::string id = fmt::format("b{}", n);
            bool taken = false;
            for (const auto& b : list) taken = taken || b.id == id;
            if (!taken) {
                added = Backend{std::move(id), label, trimmed};
                break;
            }
        }
        list.push_back(added);
    });
    return added;
}

void remove_backend(const std::string& id) {
    change_list([&](std::vector<Backend>& list) {
        const auto before = list.size();
        std::erase_if(list, [&](const Backend& b) { return b.id == id; });
        if (list.size() == before) throw RemoteBackendError::invalid("unknown backend " + id);
        // Only the folder is skipped for such an id: the return leaves the callback, and the list
        // without the entry is still stored.
        if (!backend_id_is_slug(id)) return;
        // Runs before the shortened list is written, so a failure to clear the folder keeps the
        // backend registered and the removal can be repeated. The folder has to go because its id
        // can be given to a later backend.
        const fs::path root = pdf_cache_root();
        std::error_code ec;
        // A link in place of the cache root would carry the deletion somewhere else.
        if (fs::symlink_status(root, ec).type() == fs::file_type::symlink) {
            throw RemoteBackendError::transport("clearing pdf cache: " + root.string() + " is a symbolic link");
        }
        // remove_all removes a link itself, never what it points to.
        fs::remove_all(root / id, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw RemoteBackendError::transport("clearing pdf cache: " + ec.message());
        }
    });
}

}  // namespace norvex::app::remote
