/*
 * Answers the web view's requests for custom URI schemes. install() registers the schemes with
 * WebKit, which then calls on_request for each request; that turns it into a SchemeRequest and
 * routes it by scheme to the embedded assets, to serve_asset_file or to an added handler.
 * Whichever produces the answer completes a SchemeResponder, which posts back to the main loop,
 * where finish() hands the response to WebKit. The asset scope is shared between threads under
 * scope_mutex_, while handlers_ has no lock and must be filled before install() runs.
 */
#include "app/shell/uri_schemes.hpp"

#include <libsoup/soup.h>

#include <cstdio>

#include "app/shell/byte_range.hpp"
#include "app/shell/shell_impl.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace norvex::app::shell {

namespace {

// The extension is lowercased first, so "A.PDF" gives application/pdf. The returned view points at
// a string literal and so never dangles.
std::string_view mime_for_path(const std::filesystem::path& p) {
    auto ext = base::ascii_lower(p.extension().string());
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".txt") return "text/plain";
    return "application/octet-stream";
}

}  // namespace

// Adding a name twice replaces the earlier handler. A scheme added after install() is not
// registered with WebKit.
void UriSchemes::add(const std::string& scheme, SchemeHandler handler) { handlers_[scheme] = std::move(handler); }

void UriSchemes::install(WebKitWebContext* ctx) {
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // `this` goes to WebKit as a raw pointer with no destroy callback, so this object must outlive
    // the requests made on the context.
    auto serve = [&](const char* scheme) {
        webkit_web_context_register_uri_scheme(ctx, scheme, &UriSchemes::on_request, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
    };
    serve(std::string(appconfig::kAppScheme).c_str());
    serve("asset");
    for (const auto& [name, _] : handlers_) serve(name.c_str());
}

void UriSchemes::set_app_data_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(scope_mutex_);
    app_data_dir_ = dir;
}

// Picked files accumulate for the life of this object; setting the data folder does not clear
// them.
void UriSchemes::allow_picked(const std::filesystem::path& file) {
    std::lock_guard lock(scope_mutex_);
    picked_.emplace_back(file);
}

void UriSchemes::on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<UriSchemes*>(data);
    Shell::Impl& shell = self->shell_;
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    // The origin is the application's fixed one, not a value read from the request's headers.
    req.origin = std::string(appconfig::kAppOrigin);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char *k, *v;
        while (soup_message_headers_iter_next(&it, &k, &v)) req.headers.emplace_back(k, v);
    }
    // The answer may come long after this callback returns, so the request is kept alive here;
    // finish() drops this reference.
    g_object_ref(request);
    const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    // The probe harness sees the registered schemes' answers as the web view gets them; the
    // page itself may not read most of their headers across origins.
    const bool report = shell.probe.active() && self->handlers_.count(scheme) != 0;
    // The URI is copied because `req` is moved into a task or handler below. Completion may happen
    // on a worker thread, hence the hop to the main loop before WebKit's objects are touched.
    SchemeResponder responder([&shell, request, report, uri = req.uri](SchemeResponse resp) {
        shell.post_main([request, resp = std::move(resp), report, uri]() mutable {
            // Must come before finish(), which takes the body whose size is reported.
            if (report) report_answer(uri, resp);
            finish(request, std::move(resp));
        });
    });
    // The two built-in names are tested before handlers_, so an added handler of the same name is
    // not reached.
    if (scheme == appconfig::kAppScheme) {
        shell.pool->post([&shell, uri = req.uri, responder] {
            auto r = appconfig::serve_app_asset(*shell.options.assets, uri, shell.options.policy);
            responder.complete({r.status, std::move(r.headers), std::move(r.body)});
        });
        return;
    }
    if (scheme == "asset") {
        shell.pool->post([self, req = std::move(req), responder]() mutable {
            responder.complete(self->serve_asset_file(req));
        });
        return;
    }
    auto it = self->handlers_.find(scheme);
    if (it == self->handlers_.end()) {
        responder.complete({404, {}, {}});
        return;
    }
    it->second(std::move(req), responder);
}

void UriSchemes::report_answer(const std::string& uri, const SchemeResponse& resp) {
    Json headers = Json::array();
    // Headers are written as an array of pairs, not an object, so their order and any repeated
    // names survive.
    for (const auto& [k, v] : resp.headers) headers.push_back(Json::array({k, v}));
    Json line{{"uri", uri}, {"status", resp.status}, {"headers", std::move(headers)}, {"size", resp.body.size()}};
    std::printf("NORVEX-PROBE-SCHEME %s\n", base::to_compact(line).c_str());
    std::fflush(stdout);
}

void UriSchemes::finish(WebKitURISchemeRequest* request, SchemeResponse resp) {
    // The size is taken before the move empties resp.body.
    const std::size_t n = resp.body.size();
    // The body moves to the heap and GBytes borrows its buffer without copying; the free function
    // deletes the string when the last reference goes. Each unref below drops only this function's
    // own reference.
    auto* body = new std::string(std::move(resp.body));
    GBytes* bytes =
        g_bytes_new_with_free_func(body->data(), n, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(n));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : resp.headers) {
        if (base::ascii_iequals(k, "Content-Type")) webkit_uri_scheme_response_set_content_type(r, v.c_str());
        soup_message_headers_append(h, k.c_str(), v.c_str());
    }
    // The response takes ownership of `h`, so it is not freed here.
    webkit_uri_scheme_response_set_http_headers(r, h);
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    // Balances the g_object_ref in on_request.
    g_object_unref(request);
}

SchemeResponse UriSchemes::serve_asset_file(const SchemeRequest& req) {
    SchemeResponse resp;
    // Added before any check, so that error answers carry it too and the page can read their
    // status.
    resp.headers.emplace_back("Access-Control-Allow-Origin", req.origin);
    std::string_view rest = req.uri;
    constexpr std::string_view prefix = "asset://localhost/";
    if (rest.substr(0, prefix.size()) != prefix) return resp.status = 404, resp;
    rest.remove_prefix(prefix.size());
    // The query and fragment are cut before decoding, so an encoded "?" or "#" in a file name
    // survives. For example, "%2Fhome%2Fa%23.pdf?x=1" becomes "/home/a#.pdf".
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::filesystem::path path = base::percent_decode(rest);
    bool allowed;
    {
        // The lock covers only the scope check; the file is read after its release, so a slow disk
        // does not hold up the setters.
        std::lock_guard lock(scope_mutex_);
        // Until the data folder is set every path gets 403, picked files included.
        allowed = !app_data_dir_.empty() && appconfig::asset_path_allowed(path, app_data_dir_, picked_);
    }
    if (!allowed) return resp.status = 403, resp;
    std::string bytes;
    try {
        bytes = base::read_file(path);
    } catch (const std::exception&) {
        return resp.status = 404, resp;
    }
    resp.headers.emplace_back("Content-Type", std::string(mime_for_path(path)));
    resp.headers.emplace_back("Accept-Ranges", "bytes");
    if (const auto* range = req.header("Range")) {
        auto r = parse_byte_range(*range, bytes.size());
        // A range the parser gives no result for is answered with 416 and the file's full size.
        if (!r) {
            resp.status = 416;
            resp.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
            return resp;
        }
        resp.status = 206;
        resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                                       std::to_string(r->second) + "/" +
                                                       std::to_string(bytes.size()));
        // Both ends are inclusive, hence the + 1: for 0 and 99 of a 1000-byte file the header
        // reads "bytes 0-99/1000" and 100 bytes are sent.
        resp.body = bytes.substr(r->first, r->second - r->first + 1);
        return resp;
    }
    resp.body = std::move(bytes);
    return resp;
}

}  // namespace norvex::app::shell
