#include "core/sources/pdf_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/http/http.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/sources/http_policy.hpp"

namespace fs = std::filesystem;

namespace norvex::core {
namespace {

std::atomic<bool> loopback_public{false};
std::atomic<uint64_t> download_counter{0};

bool in_v4(uint32_t a, uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

constexpr uint32_t v4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

bool is_loopback_v4(uint32_t a) { return in_v4(a, v4(127, 0, 0, 0), 8); }

bool public_v4(uint32_t a) {
    if (is_loopback_v4(a)) return loopback_public.load();
    static constexpr std::pair<uint32_t, int> kRefused[] = {
        {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10},  {v4(169, 254, 0, 0), 16},
        {v4(172, 16, 0, 0), 12}, {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
        {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},
        {v4(240, 0, 0, 0), 4},
    };
    return std::none_of(std::begin(kRefused), std::end(kRefused), [a](const auto& r) { return in_v4(a, r.first, r.second); });
}

bool prefix_v6(const uint8_t* a, std::initializer_list<uint8_t> net, int bits) {
    auto n = net.begin();
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        uint8_t want = i < static_cast<int>(net.size()) ? n[i] : 0;
        auto mask = static_cast<uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
        if ((a[i] & mask) != (want & mask)) return false;
    }
    return true;
}

bool public_v6(const uint8_t* a) {
    static const uint8_t kZero[16] = {};
    bool mapped = std::memcmp(a, kZero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF;
    if (mapped) return public_v4(v4(a[12], a[13], a[14], a[15]));
    if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return loopback_public.load();  // ::1
    if (std::memcmp(a, kZero, 16) == 0) return false;                               // ::
    return !(prefix_v6(a, {0xFC}, 7) || prefix_v6(a, {0xFE, 0x80}, 10) || prefix_v6(a, {0xFF}, 8) ||
             prefix_v6(a, {0x20, 0x01, 0x0D, 0xB8}, 32) || prefix_v6(a, {0x01, 0x00}, 64) ||
             prefix_v6(a, {0x00, 0x64, 0xFF, 0x9B}, 96));
}

ServiceError disallowed(const std::string& host) {
    return ServiceError(ServiceError::Validation,
                        fmt::format("URL host '{}' resolves to a disallowed network range.", host));
}

const base::http::Client& download_client() {
    static const base::http::Client client([] {
        base::http::ClientSettings s;
        s.default_user_agent = init_shared_http_client().settings().default_user_agent;
        s.total_timeout = std::chrono::seconds(30);
        return s;
    }());
    return client;
}

std::optional<uint64_t> decimal_length(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// The part file: removed again unless it was renamed into place.
class PartFile {
public:
    explicit PartFile(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            throw ServiceError(ServiceError::Internal, fmt::format("tmp create failed: {}", std::strerror(errno)));
        }
    }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(std::string_view bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ServiceError(ServiceError::Internal, fmt::format("write failed: {}", std::strerror(errno)));
            done += static_cast<std::size_t>(n);
        }
    }
    void commit(const fs::path& dest) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 || ::rename(path_.c_str(), dest.c_str()) != 0) {
            throw ServiceError(ServiceError::Internal, fmt::format("atomic rename failed: {}", std::strerror(errno)));
        }
        kept_ = true;
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

}  // namespace

std::string strip_brackets(std::string host) {
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();
    return host;
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_public_address(const sockaddr* address, socklen_t length) {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return public_v4(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return public_v6(in6->sin6_addr.s6_addr);
    }
    return false;
}

bool is_public_address_text(const std::string& literal) {
    in_addr a4{};
    if (inet_pton(AF_INET, literal.c_str(), &a4) == 1) return public_v4(ntohl(a4.s_addr));
    in6_addr a6{};
    if (inet_pton(AF_INET6, literal.c_str(), &a6) == 1) return public_v6(a6.s6_addr);
    return false;
}

bool url_host_is_public(const ParsedUrl& url) {
    if (!url.host || url.host->empty()) return false;
    std::string host = strip_brackets(*url.host);
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        return is_public_address_text(host);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool all_public = true;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        all_public = all_public && is_public_address(ai->ai_addr, ai->ai_addrlen);
    }
    freeaddrinfo(found);
    return all_public;
}

void treat_loopback_as_public_for_tests(bool on) { loopback_public.store(on); }
bool loopback_treated_as_public() { return loopback_public.load(); }

std::string download_temp_name() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format(".dl-{}-{}-{}.tmp", getpid(), std::max<int64_t>(0, ns.count()), download_counter.fetch_add(1));
}

void download_pdf_to_file(const std::string& link, const fs::path& dest, uint64_t allowance) {
    std::string reason;
    std::optional<ParsedUrl> url = parse_url(link, &reason);
    if (!url) throw ServiceError(ServiceError::BadRequest, fmt::format("Invalid URL: {}", reason));
    std::string current = link;
    int redirects = 0;
    for (;;) {
        if (url->scheme != "http" && url->scheme != "https") {
            throw ServiceError(ServiceError::Validation,
                               fmt::format("Unsafe URL scheme '{}'. Only http/https are allowed.", url->scheme));
        }
        std::string host = url->host.value_or("");
        if (!url_host_is_public(*url)) throw disallowed(host);

        base::http::RequestOptions options;
        options.time_bound = base::http::TimeBound::Total;
        options.allow_address = is_public_address;
        std::optional<base::http::Response> response;
        try {
            response.emplace(download_client().get(current, options));
        } catch (const base::http::HttpError& e) {
            if (e.kind() == base::http::HttpErrorKind::AddressRefused) throw disallowed(host);
            throw ServiceError(ServiceError::Upstream, fmt::format("download failed: {}", e.what()));
        }
        int status = response->status();
        if (status >= 300 && status <= 399) {
            if (++redirects > base::http::kMaxRedirects) throw ServiceError(ServiceError::Upstream, "too many redirects");
            std::optional<std::string> location = response->header("Location");
            if (!location || !visible_ascii(*location)) {
                throw ServiceError(ServiceError::Upstream, "redirect without Location");
            }
            try {
                current = base::http::resolve_reference(current, *location);
            } catch (const base::http::HttpError& e) {
                throw ServiceError(ServiceError::BadRequest, fmt::format("bad redirect target: {}", e.what()));
            }
            url = parse_url(current, &reason);
            if (!url) throw ServiceError(ServiceError::BadRequest, fmt::format("bad redirect target: {}", reason));
            continue;
        }
        if (status < 200 || status > 299) {
            throw ServiceError(ServiceError::Upstream, fmt::format("download failed: HTTP {}", status));
        }
        if (std::optional<std::string> type = response->header("Content-Type"); type && visible_ascii(*type)) {
            std::string value = base::ascii_lower(base::trim(std::string_view(*type).substr(0, type->find(';'))));
            if (!value.empty() && value != "application/pdf" && value != "application/octet-stream") {
                throw ServiceError(ServiceError::Validation,
                                   fmt::format("Unexpected Content-Type '{}'; expected PDF.", value));
            }
        }
        if (std::optional<std::string> length = response->header("Content-Length")) {
            if (std::optional<uint64_t> n = decimal_length(*length); n && *n > allowance) {
                throw ServiceError(ServiceError::Validation,
                                   fmt::format("File too large ({} bytes; {} byte allowance left).", *n, allowance));
            }
        }
        if (!dest.has_parent_path()) throw ServiceError(ServiceError::Internal, "dest has no parent dir");
        PartFile part(dest.parent_path() / download_temp_name());
        uint64_t total = 0;
        for (;;) {
            std::string chunk;
            try {
                if (response->read_some(chunk, 65536) == 0) break;
            } catch (const base::http::HttpError& e) {
                throw ServiceError(ServiceError::Upstream, fmt::format("download read failed: {}", e.what()));
            }
            total += chunk.size();
            if (total > allowance) {
                throw ServiceError(ServiceError::Validation,
                                   fmt::format("Download exceeded the {} byte allowance left under the size limits.",
                                               allowance));
            }
            part.write(chunk);
        }
        part.commit(dest);
        return;
    }
}

}  // namespace norvex::core
