/*
 * Connects the page's remote-backend commands to the functions that do the work. Handlers with
 * arguments read and check them first and throw invalid_argument when one is wrong; they then
 * return a closure that holds copies of those values and later answers the Responder. guarded
 * turns what the work throws into a rejection record, and guarded_on also posts the work to one of
 * the RemoteWorkers pools. Closures that use the connections keep a reference, so these must
 * outlive any queued work.
 */
#include "app/remote/commands.hpp"

#include <limits>
#include <stdexcept>

namespace norvex::app::remote {

namespace {

std::string string_arg(const std::string& command, const Json& args, const std::string& key) {
    const Json& v = CommandDispatcher::require_arg(command, args, key);
    if (!v.is_string()) {
        throw std::invalid_argument(CommandDispatcher::argument_error(command, key, "expected a string"));
    }
    return v.get<std::string>();
}

// No version, a null one or arguments that are no object give an empty result. The number is
// checked as a signed 64-bit value before it is narrowed, since 4294967296 would otherwise become
// 0; 0 itself is accepted.
std::optional<std::uint32_t> version_arg(const Json& args) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("version");
    if (it == args.end() || it->is_null()) return std::nullopt;
    const auto v = base::json_i64(*it);
    if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument(CommandDispatcher::argument_error(
            "remote_pdf", "version", "expected an integer from 0 to 4294967295 or null"));
    }
    return static_cast<std::uint32_t>(*v);
}

// Every failure reaches the page as a RemoteBackendError record.
template <typename F>
std::function<void(const Responder&)> guarded(F work) {
    return [work = std::move(work)](const Responder& r) {
        try {
            r.resolve(work());
        } catch (const RemoteBackendError& e) {
            // Must be caught before std::exception, from which it derives; the general clause
            // would report an Invalid or Remote failure as transport and lose the status.
            r.reject(e.to_json());
        } catch (const std::exception& e) {
            r.reject(RemoteBackendError::transport(e.what()).to_json());
        }
    };
}

// Registered as synchronous: the arguments are read on the caller's thread and the work goes to
// `pool`.
template <typename F>
std::function<void(const Responder&)> guarded_on(base::rt::WorkerPool& pool, F work) {
    // The job gets its own copies of run and r, because the ones held here may be gone before a
    // worker picks it up.
    return [&pool, run = guarded(std::move(work))](const Responder& r) { pool.post([run, r] { run(r); }); };
}

}  // namespace

void add_remote_commands(CommandDispatcher& dispatcher, RemoteConnections& connections, RemoteWorkers& workers) {
    using Kind = CommandDispatcher::Kind;
    dispatcher.add("remote_backends_list", Kind::Async, [](const Json&, const Caller&) {
        return guarded([] {
            Json arr = Json::array();
            for (const auto& b : load_backends()) arr.push_back(backend_json(b));
            return arr;
        });
    });
    dispatcher.add("remote_backend_add", Kind::Async, [](const Json& args, const Caller&) {
        auto label = string_arg("remote_backend_add", args, "label");
        auto address = string_arg("remote_backend_add", args, "address");
        return guarded([label = std::move(label), address = std::move(address)] {
            return backend_json(add_backend(label, address));
        });
    });
    dispatcher.add("remote_backend_remove", Kind::Async, [&connections](const Json& args, const Caller&) {
        auto id = string_arg("remote_backend_remove", args, "id");
        return guarded([&connections, id = std::move(id)] {
            remote_backend_remove(connections, id);
            return Json(nullptr);
        });
    });
    dispatcher.add("api_remote", Kind::Sync, [&connections, &workers](const Json& args, const Caller&) {
        auto id = string_arg("api_remote", args, "backendId");
        const Json& raw = CommandDispatcher::require_arg("api_remote", args, "req");
        // raw refers to JSON owned elsewhere, so the request is read into an object of its own
        // before the closure is built. Doing it here also makes a malformed request an argument
        // error and not a transport failure.
        server::ApiRequest req;
        try {
            req = read_api_request(raw);
        } catch (const std::exception& e) {
            throw std::invalid_argument(CommandDispatcher::argument_error("api_remote", "req", e.what()));
        }
        return guarded_on(workers.calls, [&connections, id = std::move(id), req = std::move(req)] {
            return api_remote(connections, id, req);
        });
    });
    dispatcher.add("remote_member_code", Kind::Async, [&connections](const Json&, const Caller&) {
        return guarded([&connections] { return Json(remote_member_code(connections)); });
    });
    dispatcher.add("remote_pdf", Kind::Sync, [&connections, &workers](const Json& args, const Caller&) {
        auto id = string_arg("remote_pdf", args, "backendId");
        auto source = string_arg("remote_pdf", args, "sourceId");
        auto version = version_arg(args);
        return guarded_on(workers.downloads, [&connections, id = std::move(id), source = std::move(source), version] {
            return Json(remote_pdf(connections, id, source, version));
        });
    });
}

}  // namespace norvex::app::remote
