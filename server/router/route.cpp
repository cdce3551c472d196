/*
 * Takes a request from its raw path to an outcome that can be sent. Path and query are decoded,
 * the groups' rows are tried in order against the segments, and the matching row's handler runs
 * with the parameters its pattern picked out. Route, service and standard exceptions thrown by the
 * handler become error results, and the outcome then passes a UTF-8 check. An answer is held as a
 * value or as written text, and the text is parsed only when a caller asks for the value.
 */
#include "server/router/route.hpp"

#include <vector>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "server/router/path.hpp"

namespace norvex::server {

namespace {

// Next "/"-separated word of a pattern; patterns never hold empty words.
std::string_view next_word(std::string_view& rest) {
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    std::string_view word = rest.substr(0, slash);
    // The slash stays at the front of the rest and the next call drops it: for "/api/tags" the
    // first call returns "api" and leaves "/tags".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return word;
}

bool is_param(std::string_view word) {
    return word.size() >= 2 && word.front() == '{' && word.back() == '}';
}

bool is_rest_param(std::string_view word) {
    // "{...}" alone has five characters, so a longer word is needed and the name cannot be empty.
    return is_param(word) && word.size() > 5 && word.substr(word.size() - 4) == "...}";
}

size_t count_words(std::string_view rest) {
    size_t n = 0;
    while (!rest.empty()) {
        // rest is this function's own copy, so counting leaves the caller's position alone.
        next_word(rest);
        ++n;
    }
    return n;
}

RouteError not_found() {
    return RouteError(404, "route not found");
}

}  // namespace

std::optional<std::vector<std::string>> match_path(std::string_view pattern, std::span<const std::string> segments) {
    std::vector<std::string> params;
    size_t i = 0;
    std::string_view rest = pattern;
    while (!rest.empty()) {
        const std::string_view word = next_word(rest);
        if (is_rest_param(word)) {
            const size_t tail = count_words(rest);
            // The parameter needs one segment and each word behind it another. With
            // "/api/trash/{source_id...}/restore" and the segments api, trash, doi:1, x, restore,
            // i is 2, tail is 1, end is 4 and the joined value is "doi:1/x".
            if (segments.size() < i + 1 + tail) return std::nullopt;
            const size_t end = segments.size() - tail;
            std::string joined = segments[i];
            for (size_t k = i + 1; k < end; ++k) {
                joined += '/';
                joined += segments[k];
            }
            params.push_back(std::move(joined));
            i = end;
            continue;
        }
        if (i >= segments.size()) return std::nullopt;
        if (is_param(word)) {
            params.push_back(segments[i]);
        } else if (word != segments[i]) {
            return std::nullopt;
        }
        ++i;
    }
    // Segments left over mean the pattern covers only the front of the path, which is no match.
    if (i != segments.size()) return std::nullopt;
    return params;
}

std::optional<RouteMatch> find_route(std::span<const RouteGroup> groups, std::string_view method,
                                     std::span<const std::string> segments) {
    for (const RouteGroup& group : groups) {
        for (const Route& route : group.routes) {
            if (route.method != method) continue;
            if (auto params = match_path(route.path, segments)) return RouteMatch{&group, &route, std::move(*params)};
        }
    }
    return std::nullopt;
}

const Json& RouteResult::value() const {
    if (!written()) return std::get<0>(v_);
    // Parsed once and kept, while the answer stays in written form. This const call writes a
    // member, so concurrent first calls on one object need a lock.
    if (!read_back_) read_back_ = base::parse_json(text());
    return *read_back_;
}

Json& RouteResult::value() {
    // Switches this object to the value form, so edits by the caller show up in compact(). From
    // then on written() is false and text() throws; copies made earlier keep the written text.
    if (written()) v_ = base::parse_json(text());
    return std::get<0>(v_);
}

std::string RouteResult::compact() const {
    return written() ? std::string(text()) : base::to_compact(std::get<0>(v_));
}

namespace {

// Whether every text and key is UTF-8; without recursion, so a deeply nested value read from a
// file cannot exhaust the stack.
bool texts_are_utf8(const Json& value) {
    // The pointers refer into the caller's value, which must stay unchanged during the walk. The
    // order of visits does not matter, since one bad text settles the result.
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            if (!base::is_valid_utf8(v->get_ref<const std::string&>())) return false;
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (!base::is_valid_utf8(it.key())) return false;
                pending.push_back(&*it);
            }
        } else if (v->is_array()) {
            for (const Json& item : *v) pending.push_back(&item);
        }
    }
    return true;
}

}  // namespace

RouteResult writable_answer(RouteResult result) {
    // A written answer went through the writer, which refuses text that is not UTF-8.
    if (result.written()) return result;
    if (result.ok()) {
        if (!texts_are_utf8(result.value()))
            return RouteError(500, "answer contains invalid UTF-8 characters");
        return result;
    }
    const RouteError& e = result.error();
    // Only the detail is rewritten; the status the handler chose survives.
    if (!base::is_valid_utf8(e.detail)) return RouteError(e.status, base::decode_utf8_lossy(e.detail));
    return result;
}

namespace {

RouteResult run_route(std::span<const RouteGroup> groups, AppState& state, const ApiRequest& request) {
    const std::string_view full = request.path;
    const size_t q = full.find('?');
    const std::vector<std::string> segments = split_path_segments(full.substr(0, q));
    const QueryMap query = q == std::string_view::npos ? QueryMap() : parse_query(full.substr(q + 1));
    const RouteRequest view{request.method, segments, query, request.body, request.origin};

    const std::optional<RouteMatch> match = find_route(groups, view.method, segments);
    if (!match) return not_found();
    try {
        // The call holds references to locals of this function, so a handler must not keep them
        // past its return.
        const RouteCall call{state, view, match->params};
        if (match->route->handler == nullptr) return match->route->written(call);
        return match->route->handler(call);
    } catch (const RouteError& e) {
        // The general clause stands last, so the more specific errors keep their own status
        // instead of becoming a plain 500.
        return e;
    } catch (const core::ServiceError& e) {
        return RouteError::from_service_error(e);
    } catch (const std::exception& e) {
        return RouteError(500, e.what());
    }
}

}  // namespace

RouteResult dispatch_request(std::span<const RouteGroup> groups, AppState& state, const ApiRequest& request) {
    return writable_answer(run_route(groups, state, request));
}

}  // namespace norvex::server
