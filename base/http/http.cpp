/*
 * Runs HTTP GETs on libcurl in a pull style: nothing moves unless the caller asks for it.
 * Client::get checks the URL, sets up one easy handle inside its own multi handle and steps it
 * until the final headers are in; the Response then steps the same transfer on as its body is
 * read. Curl's callbacks run inside those steps and fill the header list and a bounded buffer.
 * Connections, DNS answers and TLS sessions are shared between the transfers of one Client through
 * its share handle. Curl's own redirect following is off, so get_following_redirects repeats get
 * for each hop and applies its hooks and scheme rules every time. The URL helpers at the end build
 * and compare the strings that go into requests.
 */
#include "base/http/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace norvex::base::http {
namespace {

// Separates failures to reach or keep talking to the server from the others. A certificate that
// fails verification, for example, falls to the default and counts as reachable.
bool is_unreachable(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return true;
        default:
            return false;
    }
}

// Bytes kept in memory ahead of the reader before the transfer is paused.
constexpr std::size_t kHighWater = 256 * 1024;

// curl's global setup has to come before its other calls; call_once also makes a second thread
// wait until the first has finished it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Guards g_routing, which is process-wide and applies to the transfers of every Client.
std::mutex g_routing_mutex;
std::optional<Routing> g_routing;

// Returns a copy, so the lock is not held while a transfer is set up and a later set_routing
// cannot change the strings under it.
std::optional<Routing> current_routing() {
    std::lock_guard lock(g_routing_mutex);
    return g_routing;
}

// Line ends are cut only at the back, where a raw header line has them: " text/html\r\n" becomes
// "text/html".
std::string_view trim_http_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Owns a curl URL handle. Copying is off because two owners would free the same handle.
struct UrlHandle {
    CURLU* u = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(u); }

    // The string is allocated by curl and must go back through curl_free, so it is copied out
    // first. A part the URL does not have gives nullopt.
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Spaces are accepted and encoded ("/a b" becomes "/a%20b"). Schemes curl does not support still
// parse, which lets the callers refuse them with an error that names the scheme.
constexpr unsigned kParseFlags = CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME;

// Parses `url` into `h`; throws BadUrl with the parser's reason.
void parse_into(UrlHandle& h, const std::string& url) {
    CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, url.c_str(), kParseFlags);
    if (rc != CURLUE_OK) {
        throw HttpError(HttpErrorKind::BadUrl,
                        fmt::format("invalid url {}: {}", url, curl_url_strerror(rc)));
    }
}

// A missing scheme becomes an empty string, which the callers' comparison with "http" and "https"
// then refuses.
std::string lower_scheme(const UrlHandle& h) {
    return base::ascii_lower(h.get(CURLUPART_SCHEME).value_or(""));
}

// Owns a curl string list. Curl keeps only the pointer it is given in an option, so a list must
// live as long as the transfer that uses it; that is why Response::Impl holds them.
struct Slist {
    curl_slist* list = nullptr;
    Slist() = default;
    Slist(const Slist&) = delete;
    Slist& operator=(const Slist&) = delete;
    ~Slist() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // A failed append returns null and leaves the old list intact. `list` is replaced only on
        // success, so the destructor can still free what was there.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) throw std::bad_alloc();
        list = next;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Client::Shared {
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by curl's own enum, so a thread busy with DNS
    // entries does not hold up one that needs a connection.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        global_init();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // The callbacks get this address back, so the object must not move; Client keeps it behind
        // a unique_ptr.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Each Response has a multi handle of its own, so without the share every request would
        // begin with a new connection, lookup and TLS handshake.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Running transfers still point at this share and its mutexes, so every Response must be gone
    // before its Client is destroyed.
    ~Shared() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

struct Response::Impl {
    // All state of one transfer. Curl holds raw pointers to this object and to several members, so
    // it stays at one heap address: moving a Response moves only the unique_ptr.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    UrlHandle url_handle;
    Slist header_lines;
    Slist connect_to;
    // Curl reads the certificates in place from this string, which must not change once it has
    // been handed over.
    std::string ca_pem;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    std::string url;
    std::optional<std::chrono::steady_clock::time_point> deadline;

    Headers headers;
    long status = 0;
    // head_done means the final header block is in, done that the transfer has ended. A transfer
    // that fails early sets done alone, which is how get tells a failure from an answer.
    bool head_done = false;
    bool done = false;
    // Has a meaning only once `done` is set.
    CURLcode result = CURLE_OK;
    bool paused = false;

    // The unread bytes are buf from pos on; what lies before pos was already handed to the reader.
    std::string buf;
    std::size_t pos = 0;

    std::function<bool(const sockaddr*, socklen_t)> allow_address;
    bool address_refused = false;

    // Curl calls this after name resolution, with the very address it is about to connect to, so
    // the check cannot be sidestepped by a name that resolves differently later. A refusal fails
    // this one address; curl may still try the host's next one, so address_refused alone does not
    // mean that the request failed.
    static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto* t = static_cast<Impl*>(user);
        if (purpose == CURLSOCKTYPE_IPCXN && t->allow_address &&
            !t->allow_address(&address->addr, address->addrlen)) {
            t->address_refused = true;
            return CURL_SOCKET_BAD;
        }
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // The easy handle leaves the multi handle before either is cleaned up, as curl requires.
        // Both may be null, since get can throw on a bad URL before it creates them.
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    std::string error_text() const {
        // The buffer holds curl's detailed message when it wrote one; otherwise the general text
        // for the code has to do.
        if (errbuf[0] != '\0') return std::string(errbuf.data());
        return curl_easy_strerror(result);
    }

    // Curl passes one complete header line per call, line end included, and the blank line that
    // closes a block as well.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::string_view line(data, size * n);
        if (line.substr(0, 5) == "HTTP/") {
            // A new header block: an interim (1xx) or proxy answer before the final one.
            self->headers.clear();
        } else if (line == "\r\n" || line == "\n") {
            // A code below 200 is interim, so head_done stays false. With a 103 followed by a 200,
            // the second "HTTP/" line clears the headers of the 103 and only those of the 200
            // remain.
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                self->status = code;
                self->head_done = true;
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                                line.front() != ' ' && line.front() != '\t') {
            // Only the first colon splits, so a URL in a Location value keeps its own. Lines
            // without a colon and folded lines that start with a space or tab are skipped.
            self->headers.push_back({std::string(line.substr(0, colon)),
                                     std::string(trim_http_ws(line.substr(colon + 1)))});
        }
        // Any other count would make curl abort the transfer.
        return size * n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
        auto* self = static_cast<Impl*>(user);
        // Body bytes with no finished header block before them also settle the status, so get does
        // not wait on for a header end.
        if (!self->head_done) {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            self->status = code;
            self->head_done = true;
        }
        // Tested before the append, so the buffer may pass the mark by one chunk: with 262143
        // unread bytes the next chunk is still taken whole, with 262144 the transfer pauses.
        if (self->buf.size() - self->pos >= kHighWater) {
            // Curl hands the same bytes again once the reader has caught up and unpauses.
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->buf.append(data, size * n);
        return size * n;
    }

    // Runs at the start of each step. Bytes that are already buffered can therefore still be read
    // after the deadline has passed.
    void check_deadline() const {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            throw HttpError(HttpErrorKind::Deadline, fmt::format("GET {} passed its deadline", url));
        }
    }

    // Moves the transfer forward by one step, waiting for the network at most until the
    // deadline.
    void step() {
        check_deadline();
        // The flag is cleared before the call because curl may deliver the held bytes from within
        // curl_easy_pause, and on_body may then set it again.
        if (paused) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        int running = 0;
        // Does not block; the header, body and socket callbacks run in here, on the calling
        // thread.
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            // A failure of the multi handle leaves no result for the transfer, so one is made up
            // here, with the text placed where error_text looks first.
            result = CURLE_FAILED_INIT;
            std::snprintf(errbuf.data(), errbuf.size(), "%s", curl_multi_strerror(mc));
            done = true;
            return;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                done = true;
                result = msg->data.result;
            }
        }
        // With bytes to read, an ended transfer or a pause there is nothing to wait for; polling
        // would only delay the caller.
        if (done || paused || (buf.size() > pos)) return;
        int wait_ms = 1000;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so 0.4 ms left would give a wait of 0 and a busy loop; the
            // added 1 prevents that. 5000 ms left waits 1000, and a deadline already passed waits
            // 0, so the next step throws.
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 1000));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
};

// Defined here, like the moves and the destructor, because unique_ptr needs the complete Impl to
// delete it.
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return static_cast<int>(impl_->status); }
const std::string& Response::url() const { return impl_->url; }
const Headers& Response::headers() const { return impl_->headers; }

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const Header& h : impl_->headers) {
        if (base::ascii_iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    // A compressed body is longer once decoded than its declared length says.
    if (auto enc = header("Content-Encoding"); enc && !base::ascii_iequals(*enc, "identity")) {
        return std::nullopt;
    }
    // Curl reports -1 when the length is unknown; the check below keeps that from turning into a
    // huge unsigned number.
    curl_off_t len = -1;
    if (curl_easy_getinfo(impl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK ||
        len < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(len);
}

// Replaces the deadline given in the request options from the next step on; nullopt lifts it.
void Response::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    impl_->deadline = deadline;
}

// Appends at most `max` bytes to `out`, stepping the transfer until there is at least one. For a
// nonzero `max`, 0 means the body ended well. A transport error is thrown only once the buffer is
// empty, so the bytes received before it still reach the caller.
std::size_t Response::read_some(std::string& out, std::size_t max) {
    Impl& t = *impl_;
    while (t.buf.size() == t.pos) {
        if (t.done) {
            if (t.result != CURLE_OK)
                throw HttpError(HttpErrorKind::Transport, t.error_text(), is_unreachable(t.result));
            return 0;
        }
        // Reclaimed only when everything has been read, which saves shifting the rest forward
        // after each small read.
        if (t.pos > 0) {
            t.buf.clear();
            t.pos = 0;
        }
        t.step();
    }
    std::size_t n = std::min(max, t.buf.size() - t.pos);
    out.append(t.buf, t.pos, n);
    t.pos += n;
    return n;
}

// Without a cap it reads to the end in pieces; with one, a body of exactly `cap` bytes is still
// accepted.
std::string Response::read_all(std::optional<std::size_t> cap) {
    std::string out;
    for (;;) {
        // Asks for one byte more than the cap allows, to tell a full body from one too long. With
        // a cap of 100 and 60 bytes read, room is 41; a byte 101 throws, while a body that ends at
        // 100 gets a 0 on the next read.
        std::size_t room = cap ? (*cap - out.size()) + 1 : kHighWater;
        // The largest possible cap wraps room to 0, and a read of 0 bytes would look like the end
        // of the body; hence at least 1.
        if (read_some(out, std::max<std::size_t>(room, 1)) == 0) break;
        if (cap && out.size() > *cap) {
            throw HttpError(HttpErrorKind::TooLarge,
                            fmt::format("body of {} exceeds {} bytes", impl_->url, *cap));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

Client::Client(ClientSettings settings)
    : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {}
Client::~Client() = default;

// Sends one request and returns once the final headers are in, leaving the body to the Response.
// Error statuses and redirects come back as ordinary responses; only a refused URL, host or
// address, a passed deadline or a failed transfer throws. The URL checks come first, before any
// network use.
Response Client::get(const std::string& url, const RequestOptions& options) const {
    auto t = std::make_unique<Response::Impl>();
    t->deadline = options.deadline;
    parse_into(t->url_handle, url);

    std::string scheme = lower_scheme(t->url_handle);
    if (scheme != "http" && scheme != "https") {
        throw HttpError(HttpErrorKind::BadUrl,
                        fmt::format("unsupported scheme {} — only http(s) URLs are allowed",
                                    scheme));
    }
    // Compared in its ASCII form, so an international name is matched by its "xn--" spelling in
    // the allowlist.
    std::optional<std::string> host = t->url_handle.get(CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host || host->empty()) {
        throw HttpError(HttpErrorKind::BadUrl, fmt::format("url has no host: {}", url));
    }
    *host = base::ascii_lower(*host);
    // No list allows every host, while an empty list refuses them all. The host is in lower case
    // by now and the entries are taken as given, so they must be in lower case too.
    if (options.allowed_hosts) {
        const auto& list = *options.allowed_hosts;
        bool ok = std::any_of(list.begin(), list.end(),
                              [&](const std::string& e) { return host_matches(*host, e); });
        if (!ok) {
            throw HttpError(HttpErrorKind::HostNotAllowed,
                            fmt::format("host {} is not in the allowlist {}", *host,
                                        base::debug_list(list)));
        }
    }
    t->url = t->url_handle.get(CURLUPART_URL).value_or(url);

    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    // If only one of the two was created, Impl's destructor frees it.
    if (t->easy == nullptr || t->multi == nullptr) throw std::bad_alloc();
    CURL* e = t->easy;
    // Curl works from the handle that was just checked, not from the text, so the host it contacts
    // is the one the allowlist saw.
    curl_easy_setopt(e, CURLOPT_CURLU, t->url_handle.u);
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    // Keeps curl from using signals for its timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.default_user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    // Total limits the whole transfer, body included. Otherwise a long download may run on as long
    // as bytes keep coming, and only a stall ends it.
    if (options.time_bound == TimeBound::Total) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
    } else {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Curl counts whole seconds here and takes 0 as no limit. 1500 ms becomes 1, and 400 ms,
        // which would round down to 0, is raised to 1.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<std::int64_t>(
                             1, std::chrono::duration_cast<std::chrono::seconds>(
                                    settings_.stall_timeout)
                                    .count())));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
    // The raw pointer stays valid after the return, since moving `t` into the Response does not
    // move the Impl.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    for (const Header& h : options.headers) {
        // An empty value would make curl drop the header; "Name;" sends it empty.
        t->header_lines.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (t->header_lines.list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_lines.list);

    if (std::optional<Routing> routing = current_routing()) {
        // Copied into the transfer first, because the blob is passed without a copy and `routing`
        // is gone at the end of this block.
        t->ca_pem = routing->ca_pem;
        curl_blob blob{t->ca_pem.data(), t->ca_pem.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        for (const std::string& c : routing->connect_to) t->connect_to.add(c);
        if (t->connect_to.list != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to.list);
        // Turns off any proxy, including one from the environment, so that the connect_to entries
        // decide where the connection goes.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }

    if (options.allow_address) {
        t->allow_address = options.allow_address;
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Response::Impl::open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
        // A pooled connection would never reach open_socket and so would skip the address check;
        // this forces a new one, and FORBID_REUSE closes it afterwards instead of pooling it.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }

    // Only registers the handle; the first step starts the traffic.
    curl_multi_add_handle(t->multi, e);
    while (!t->head_done && !t->done) t->step();
    // A refused address counts only when no answer came, as another address of the same host may
    // have been allowed.
    if (!t->head_done && t->address_refused) {
        throw HttpError(HttpErrorKind::AddressRefused,
                        fmt::format("GET {} refused: the host's address is not allowed", url));
    }
    if (!t->head_done) {
        // A failure after the headers does not get here; read_some reports it once the buffered
        // bytes are used up.
        std::string why = t->result == CURLE_OK ? std::string("no answer") : t->error_text();
        throw HttpError(HttpErrorKind::Transport, fmt::format("GET {} failed: {}", url, why),
                        is_unreachable(t->result));
    }
    return Response(std::move(t));
}

// Each hop runs check, prepare, get and inspect in that order, so a hook can stop the chain by
// throwing before or after the request. The first answer outside 300 to 399 is returned with its
// body unread.
Response Client::get_following_redirects(const std::string& url, const RequestOptions& options,
                                         const HopHooks& hooks) const {
    std::string current = url;
    // The first request is not a redirect, so up to kMaxRedirects + 1 requests are sent; if the
    // last one redirects again, the loop ends in the error below.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        if (hooks.check) hooks.check(current);
        RequestOptions hop_options = options;
        if (hooks.prepare) {
            // Asked anew for each URL, so headers meant for one host need not travel to the next.
            // Those in options.headers go along on every hop.
            Headers first = hooks.prepare(current);
            first.insert(first.end(), options.headers.begin(), options.headers.end());
            hop_options.headers = std::move(first);
        }
        Response response = get(current, hop_options);
        if (hooks.inspect) hooks.inspect(current, response);
        int status = response.status();
        if (status < 300 || status > 399) return response;

        std::optional<std::string> location = response.header("Location");
        bool usable = location.has_value() &&
                      std::all_of(location->begin(), location->end(), [](char c) {
                          // Allows tab and printable ASCII only. Control characters and bytes
                          // above 0x7e fail whether char is signed or not.
                          return c == '\t' || (c >= 0x20 && c <= 0x7e);
                      });
        if (!usable) {
            throw HttpError(HttpErrorKind::Redirect,
                            fmt::format("redirect from {} without Location", current));
        }
        std::string next;
        try {
            // Resolved against the current hop, not the first URL, as relative targets refer to
            // the page that sent them.
            next = resolve_reference(current, *location);
        } catch (const HttpError& err) {
            std::string reason = err.what();
            // resolve_reference says "invalid url X: reason"; the message wants the reason.
            if (auto p = reason.rfind(": "); p != std::string::npos) reason = reason.substr(p + 2);
            throw HttpError(HttpErrorKind::Redirect,
                            fmt::format("bad redirect target {}: {}", *location, reason));
        }
        UrlHandle from;
        UrlHandle to;
        parse_into(from, current);
        parse_into(to, next);
        std::string from_scheme = lower_scheme(from);
        std::string to_scheme = lower_scheme(to);
        // get would refuse such a scheme too, but as a BadUrl; checked here, the error is a
        // Redirect one that names both ends.
        if (to_scheme != "http" && to_scheme != "https") {
            throw HttpError(HttpErrorKind::Redirect,
                            fmt::format("redirect from {} to {} refused: unsupported scheme {}",
                                        current, next, to_scheme));
        }
        // Going from http to https is fine. As every hop is compared with the one before, a chain
        // that has reached https stays there.
        if (from_scheme == "https" && to_scheme == "http") {
            throw HttpError(HttpErrorKind::Redirect,
                            fmt::format("redirect from {} to {} refused: it leaves https",
                                        current, next));
        }
        current = std::move(next);
    }
    throw HttpError(HttpErrorKind::Redirect,
                    fmt::format("too many redirects (>{}) starting at {}", kMaxRedirects, url));
}

// ---------------------------------------------------------------------------------------------

void set_routing(std::optional<Routing> routing) {
    // Takes effect for requests started afterwards; running ones hold their own copy.
    std::lock_guard lock(g_routing_mutex);
    g_routing = std::move(routing);
}

// Setting a URL on a handle that already has one makes curl resolve it as a reference: from
// "/x/y", "z" leads to "/x/z" and "/z" to "/z". An absolute URL replaces the base entirely.
std::string resolve_reference(const std::string& base, const std::string& reference) {
    global_init();
    UrlHandle h;
    parse_into(h, base);
    CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, reference.c_str(), kParseFlags);
    if (rc != CURLUE_OK) {
        throw HttpError(HttpErrorKind::BadUrl,
                        fmt::format("invalid url {}: {}", reference, curl_url_strerror(rc)));
    }
    std::optional<std::string> out = h.get(CURLUPART_URL);
    if (!out) {
        throw HttpError(HttpErrorKind::BadUrl, fmt::format("invalid url {}: no URL", reference));
    }
    return *out;
}

// Swaps the host alone; scheme, port, path and query stay as they were.
std::string replace_host(const std::string& url, const std::string& host) {
    global_init();
    UrlHandle h;
    parse_into(h, url);
    CURLUcode rc = curl_url_set(h.u, CURLUPART_HOST, host.c_str(), 0);
    std::optional<std::string> out;
    if (rc == CURLUE_OK) out = h.get(CURLUPART_URL);
    if (rc != CURLUE_OK || !out) {
        throw HttpError(HttpErrorKind::BadUrl,
                        fmt::format("cannot set host {}: {}", host,
                                    rc != CURLUE_OK ? curl_url_strerror(rc) : "no URL"));
    }
    return *out;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The cast comes first because a negative char would give a negative index into kHex. Byte 0xE9
// becomes "%E9".
void append_escaped(std::string& out, char c) {
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

// ASCII only, whatever the locale, so the bytes of a UTF-8 letter get escaped.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Encodes for form data and query strings, where a space is '+' and a real plus must become "%2B":
// "a b&c" gives "a+b%26c".
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

// Adds the pairs before any fragment, since a server never sees what follows '#': "/p?a=1#top"
// with b=2 becomes "/p?a=1&b=2#top". Keys and values must come unencoded, as both are encoded
// here.
std::string append_query(std::string url,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::size_t hash = url.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    bool has_query = url.find('?') != std::string::npos;
    for (const auto& [key, value] : pairs) {
        if (!has_query) {
            url += '?';
            // A URL that already ends in '?' or '&' needs no further separator: "/p?" becomes
            // "/p?b=2".
            has_query = true;
        } else if (url.back() != '?' && url.back() != '&') {
            url += '&';
        }
        url += form_encode(key);
        url += '=';
        url += form_encode(value);
    }
    return url + fragment;
}

// Encodes plain text as a path, keeping each '/' as a separator, so empty segments and a trailing
// slash survive. Text that is already encoded gets encoded again: "%20" becomes "%2520".
std::string encode_path_data(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        std::string_view segment =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                               : slash - start);
        // A segment of just "." or ".." has its dots written as "%2E", so it goes out as data and
        // not as a literal step in the path; "a..b" keeps its dots.
        bool dots_only = segment == "." || segment == "..";
        for (char c : segment) {
            bool keep = is_alnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(c) !=
                                           std::string_view::npos;
            if (keep && !(dots_only && c == '.')) {
                out += c;
            } else {
                append_escaped(out, c);
            }
        }
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// Accepts the entry itself or a subdomain of it. For the entry "example.com", "api.example.com"
// passes because a dot stands right before the match, while "badexample.com" has a 'd' there and
// fails. The comparison is case-sensitive.
bool host_matches(std::string_view host, std::string_view entry) {
    if (host == entry) return true;
    return host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
           host[host.size() - entry.size() - 1] == '.';
}

}  // namespace norvex::base::http
