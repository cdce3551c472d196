/*
 * Looks up a named command, reads its arguments on the calling thread and then runs the work it
 * returned, either at once or on the worker pool. Both steps turn a thrown std::exception into a
 * rejection through the Responder, so handlers report failure by throwing. The registration
 * methods fill the same table and close over what they need: a router, a pool or a callback. The
 * two router commands wake the library and journal listeners after a successful change. Handlers
 * that capture this, and work still queued on a pool, need the dispatcher to stay alive until they
 * have run.
 */
#include "app/commands/dispatcher.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "base/text.hpp"

namespace norvex::app {

// The instance is built on the first call and shared by later callers; C++ makes that first
// construction thread-safe.
Wakeups& wakeups() {
    static Wakeups w;
    return w;
}

CommandDispatcher::CommandDispatcher(base::rt::WorkerPool& pool, Wakeups& w) : pool_(pool), wakeups_(w) {}

void CommandDispatcher::add(std::string name, Kind kind, Prepare prepare) {
    // Adding a name a second time replaces the earlier entry. The table has no lock, so
    // registration has to be finished before calls can come from other threads.
    table_[std::move(name)] = Entry{kind, std::move(prepare)};
}

std::string CommandDispatcher::argument_error(const std::string& command, const std::string& key,
                                              const std::string& why) {
    return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

const Json& CommandDispatcher::require_arg(const std::string& command, const Json& args, const std::string& key) {
    // Both tests come before the lookup, because indexing a const JSON object with a missing key
    // is not a checked operation. The returned reference points into args, so work that runs later
    // must copy what it needs.
    if (!args.is_object() || !args.contains(key))
        throw std::invalid_argument(argument_error(command, key, "command " + command + " missing required key " + key));
    return args[key];
}

bool CommandDispatcher::operator()(const std::string& name, const Json& args, const Caller& caller,
                                   Responder responder) const {
    auto it = table_.find(name);
    // False means only that the name is unknown. A command that was found returns true even when
    // it was rejected, since the responder then carries the outcome.
    if (it == table_.end()) return false;
    std::function<void(const Responder&)> work;
    try {
        // Preparing here, before any hand-over to the pool, means args and caller need to live no
        // longer than this call. The returned work therefore has to own its data.
        work = it->second.prepare(args, caller);
    } catch (const std::exception& e) {
        responder.reject(Json(std::string(e.what())));
        return true;
    }
    // The closure holds its own work and responder because a pool may run it after this function
    // has returned. Catching inside it keeps a std::exception from the work from escaping into a
    // worker thread, where the caller would get no answer.
    auto run = [work = std::move(work), responder] {
        try {
            work(responder);
        } catch (const std::exception& e) {
            responder.reject(Json(std::string(e.what())));
        }
    };
    if (it->second.kind == Kind::Sync)
        run();
    else
        pool_.post(std::move(run));
    return true;
}

void CommandDispatcher::add_api(ApiRouter router) {
    add("api", Kind::Async, [this, router](const Json& args, const Caller&) {
        const Json& raw = require_arg("api", args, "req");
        ApiRequest req;
        try {
            req = read_api_request(raw);
        } catch (const std::exception& e) {
            // The reader's message is wrapped so that the page sees which command and key were
            // wrong; the outer catch in operator() then sends it as the rejection.
            throw std::invalid_argument(argument_error("api", "req", e.what()));
        }
        return [this, router, req = std::move(req)](const Responder& r) {
            server::RouteResult out = router(req);
            if (!out.ok()) {
                const auto& e = out.error();
                // Server errors are logged for every path, and annotation routes log any failure.
                // A 404 on "/api/annotations/7" is logged, while a 404 on a path without that
                // prefix reaches the page without a log line.
                if (e.status >= 500 || req.path.rfind("/api/annotations", 0) == 0)
                    base::logf("[norvex] {} {} -> {}: {}", req.method, req.path, e.status, e.detail);
                Json body = Json::object();
                body["status"] = e.status;
                body["detail"] = e.detail;
                r.reject(std::move(body));
                return;
            }
            // Reached only after a successful result, so a failed change wakes nobody. The
            // listeners are notified before the answer goes out.
            if (!is_read_only_api_request(req)) {
                wakeups_.library_changed.notify();
                wakeups_.journal_changed.notify();
            }
            if (out.written()) {
                r.resolve_written(out.text());
            } else {
                r.resolve(std::move(out.value()));
            }
        };
    });
}

namespace {

// Sends one route result to the page as a rejection with status and detail, or as the resolved
// value. It takes the result by value so that the value can be moved out, and logs a failure only
// from status 500 up.
void answer_route(const Responder& r, const ApiRequest& req, server::RouteResult out) {
    if (!out.ok()) {
        const auto& e = out.error();
        if (e.status >= 500) base::logf("[norvex] {} {} -> {}: {}", req.method, req.path, e.status, e.detail);
        Json body = Json::object();
        body["status"] = e.status;
        body["detail"] = e.detail;
        r.reject(std::move(body));
        return;
    }
    if (out.written()) {
        r.resolve_written(out.text());
    } else {
        r.resolve(std::move(out.value()));
    }
}

}  // namespace

void CommandDispatcher::add_share_api(ApiRouter router, base::rt::WorkerPool& share_pool) {
    // Sync in the table: reading the arguments is cheap, and the work goes to the share pool, so
    // share routes waiting on the network never take the shell's command workers.
    add("share_api", Kind::Sync, [this, router, &share_pool](const Json& args, const Caller&) {
        const Json& raw = require_arg("share_api", args, "req");
        ApiRequest req;
        try {
            req = read_api_request(raw);
        } catch (const std::exception& e) {
            throw std::invalid_argument(argument_error("share_api", "req", e.what()));
        }
        return [this, router, &share_pool, req = std::move(req)](const Responder& r) {
            share_pool.post([this, router, req, r] {
                // Gives the variable a value before the try block; both the router's return and
                // the catch replace it.
                server::RouteResult out(server::RouteError(500, "share route did not answer"));
                try {
                    out = router(req);
                } catch (const std::exception& e) {
                    // The catch in operator() covers only the posting of this task, not its run on
                    // the share pool, so an exception from the router is turned into a 500 result
                    // here.
                    out = server::RouteError(500, e.what());
                }
                // Read before the result is moved into answer_route, as its state must not be
                // relied on afterwards.
                const bool ok = out.ok();
                answer_route(r, req, std::move(out));
                if (ok && share_request_wakes(req)) {
                    wakeups_.library_changed.notify();
                    wakeups_.journal_changed.notify();
                }
            });
        };
    });
}

std::optional<std::string> check_pdf_path(const std::string& path) {
    if (path.empty() || path.front() != '/') return "Refusing to open a non-absolute path";
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be queried gives false and is
    // reported as not found. Links are followed, so a dangling one is missing too.
    if (!std::filesystem::exists(path, ec)) return "PDF file not found on disk";
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.rfind('.');
    // The dot must exist and must not be the first character. "Paper.PDF" has its dot at 5 and
    // passes whatever the case, while ".pdf" and "notes" are refused.
    const bool pdf = dot != std::string::npos && dot != 0 && base::ascii_iequals(name.substr(dot + 1), "pdf");
    if (!pdf) return "Refusing to open a non-PDF file in the system viewer";
    return std::nullopt;
}

void CommandDispatcher::add_open_pdf_in_system(Opener opener) {
    add("open_pdf_in_system", Kind::Sync, [opener](const Json& args, const Caller&) {
        const Json& p = require_arg("open_pdf_in_system", args, "path");
        if (!p.is_string())
            throw std::invalid_argument(argument_error("open_pdf_in_system", "path", "expected a string"));
        return [opener, path = p.get<std::string>()](const Responder& r) {
            // The path is checked when the work runs, directly before the opener is called, and a
            // refusal returns early so that exactly one answer is sent.
            if (auto refusal = check_pdf_path(path)) return r.reject(Json(*refusal));
            if (auto err = opener(path)) return r.reject(Json("System viewer could not open the PDF: " + *err));
            r.resolve(Json());
        };
    });
}

void CommandDispatcher::add_menu_popup_offset(std::function<std::array<int, 2>()> offset) {
    add("menu_popup_offset", Kind::Sync, [offset](const Json&, const Caller&) {
        return [offset](const Responder& r) {
            auto [x, y] = offset();
            r.resolve(Json::array({x, y}));
        };
    });
}

void CommandDispatcher::add_first_frame_drawn(std::function<void()> drawn) {
    add("first_frame_drawn", Kind::Sync, [drawn](const Json&, const Caller&) {
        return [drawn](const Responder& r) {
            // The callback runs before the answer, so if it throws a std::exception the dispatcher
            // rejects the command instead of resolving it.
            drawn();
            r.resolve(Json());
        };
    });
}

}  // namespace norvex::app
